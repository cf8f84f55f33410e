#!/usr/bin/env python3
"""Set how a pet behaves on the desktop: the "behavior" object of its pet.json.

Usage:
    python3 behavior.py PACKAGE_OR_PROJECT [--show] [--defaults] [--min-seconds S] [--max-seconds S]
                        [--weight ACTION=WEIGHT ...] [--click open-quimbly|none] [--gaze on|off]
                        [--enabled on|off]

Without changes it prints the current behaviour. Changes start from the pet's behaviour, or from the
contract's "defaultBehavior" (references/runtime-contract.json) when it has none or --defaults is
given, and are written back into pet.json.

The keys Quimbly's pet window reads:
  enabled            whether the pet plays actions by itself
  minSeconds/maxSeconds   the pause between two such actions, chosen at random between the two
  weights            action name -> how often it is chosen; only the atlas's animations (not idle,
                     running-left or running-right); 0 never
  clickAction        "open-quimbly" opens Quimbly's window on a click, null does nothing
  doubleClickAction  null (teach-desktop-pet gives double clicks their own actions)
  gaze               whether a version-2 pet looks towards the pointer (rows 9 and 10)
  interactionVersion 2

Exit status: 0 done, 1 a value refused, 2 bad use.
"""

import argparse
import json
import os
import sys

import project

NOT_WEIGHTED = ("idle", "running-left", "running-right")


def parse_switch(text):
    if text not in ("on", "off"):
        raise project.ProjectError("use on or off, not %s" % text)
    return text == "on"


def change(behavior, options, animations):
    if options.enabled is not None:
        behavior["enabled"] = parse_switch(options.enabled)
    if options.gaze is not None:
        behavior["gaze"] = parse_switch(options.gaze)
    if options.click is not None:
        behavior["clickAction"] = None if options.click == "none" else options.click
    for key, value in (("minSeconds", options.min_seconds), ("maxSeconds", options.max_seconds)):
        if value is not None:
            if value < 1 or value > 86400:
                raise project.ProjectError("%s must be 1 to 86400 seconds" % key)
            behavior[key] = int(value) if float(value).is_integer() else value
    if behavior.get("minSeconds", 0) > behavior.get("maxSeconds", 0):
        raise project.ProjectError("minSeconds must not be more than maxSeconds")
    weights = dict(behavior.get("weights") or {})
    for item in options.weight or []:
        name, _, value = item.partition("=")
        if name not in animations or name in NOT_WEIGHTED:
            raise project.ProjectError("no weighted action %s; use one of: %s"
                                       % (name, ", ".join(a for a in animations if a not in NOT_WEIGHTED)))
        try:
            number = float(value)
        except ValueError:
            raise project.ProjectError("the weight of %s must be a number" % name)
        if number < 0 or number > 100:
            raise project.ProjectError("the weight of %s must be 0 to 100" % name)
        weights[name] = int(number) if number.is_integer() else number
    behavior["weights"] = weights
    return behavior


def main(argv):
    parser = argparse.ArgumentParser(description="Set a pet's behaviour.")
    parser.add_argument("package")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--defaults", action="store_true")
    parser.add_argument("--min-seconds", type=float)
    parser.add_argument("--max-seconds", type=float)
    parser.add_argument("--weight", action="append")
    parser.add_argument("--click", choices=("open-quimbly", "none"))
    parser.add_argument("--gaze")
    parser.add_argument("--enabled")
    options = parser.parse_args(argv)
    path = os.path.join(project.package_of(options.package), "pet.json")
    contract = project.load_contract()
    try:
        pet = project.read_json(path)
        changing = options.defaults or any(value is not None for value in (
            options.min_seconds, options.max_seconds, options.weight, options.click, options.gaze, options.enabled))
        if changing:
            current = pet.get("behavior") if isinstance(pet.get("behavior"), dict) and not options.defaults else None
            behavior = json.loads(json.dumps(current or contract["defaultBehavior"]))
            pet["behavior"] = change(behavior, options, contract["animations"])
            project.write_json(path, pet)
    except project.ProjectError as error:
        print(error, file=sys.stderr)
        return 1
    print(json.dumps(pet.get("behavior"), ensure_ascii=False, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
