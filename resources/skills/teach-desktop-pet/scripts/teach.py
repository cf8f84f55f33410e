#!/usr/bin/env python3
"""Build a teaching package: new actions for a pet in Quimbly's library, and when the pet plays them.

Usage:
    python3 teach.py new PACKAGE --pet PET_ID --summary "One sentence for the user."
    python3 teach.py action PACKAGE NAME --label LABEL --strip STRIP.png --durations 120,120,200 [--loop FIRST,LAST]
    python3 teach.py plan PACKAGE NAME [--double-click] [--random WEIGHT] [--daily HH:MM [--weekdays]]
    python3 teach.py remove PACKAGE [--action NAME ...] [--rule RULE_ID ...]
    python3 teach.py check PACKAGE

`new` writes PACKAGE/teaching.json. `action` copies the strip into the package as NAME.png (or .webp)
and adds the action; `plan` adds the rules that play it (on a double click, now and then at random,
once a day); `remove` asks Quimbly to forget learned actions or rules; `check` runs the checks of
references/teaching-contract.json that can be made without Quimbly. Every command checks what it
adds and refuses what Quimbly would refuse. Deliver the folder with scripts/deliver.py.

A strip is one row of frames of 192 x 208 pixels (width 192 x frames, height 208), PNG or WebP, at
most 4 MiB, one duration per frame. Only the Python standard library is used.
Exit status: 0 done, 1 refused, 2 bad use.
"""

import argparse
import json
import os
import re
import shutil
import struct
import sys

SKILL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONTRACT_PATH = os.path.join(SKILL_DIR, "references", "teaching-contract.json")
MANIFEST = "teaching.json"
PROTECTED_NAMES = ("idle", "sleep", "running-left", "running-right")
PLAN_WEEKDAYS = [1, 2, 3, 4, 5]


class Refused(Exception):
    pass


def contract():
    with open(CONTRACT_PATH, encoding="utf-8") as handle:
        return json.load(handle)


def load(package):
    path = os.path.join(package, MANIFEST)
    if not os.path.isfile(path) or os.path.islink(path):
        raise Refused("no teaching.json in %s (start with: teach.py new)" % package)
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def save(package, manifest):
    path = os.path.join(package, MANIFEST)
    with open(path + ".tmp", "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, ensure_ascii=False, indent=2)
        handle.write("\n")
    os.replace(path + ".tmp", path)


def strip_size(data):
    """("png" | "webp", width, height) from the picture's header."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        width, height = struct.unpack(">II", data[16:24])
        return "png", width, height
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        chunk = data[12:16]
        if chunk == b"VP8X":
            return "webp", 1 + int.from_bytes(data[24:27], "little"), 1 + int.from_bytes(data[27:30], "little")
        if chunk == b"VP8L":
            bits = int.from_bytes(data[21:25], "little")
            return "webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
        if chunk == b"VP8 ":
            width, height = struct.unpack("<HH", data[26:30])
            return "webp", width & 0x3FFF, height & 0x3FFF
    raise Refused("the action image must be PNG or WebP")


def check_name(name, terms):
    if not re.match(terms["idPattern"], name):
        raise Refused("the action name %s must be 1 to 40 of a-z, 0-9 and '-', not beginning with '-'" % name)
    if name in terms["baseActions"] or name in PROTECTED_NAMES:
        raise Refused("%s is one of the pet's own actions; choose a new name" % name)


def check_label(label, what, limits):
    if not label.strip() or len(label) > limits["maxLabel"]:
        raise Refused("%s needs a label of 1 to %d characters" % (what, limits["maxLabel"]))


def check_action(name, action, terms, package=None):
    limits = terms["limits"]
    check_name(name, terms)
    check_label(action.get("label", ""), "the action " + name, limits)
    durations = action.get("durations", [])
    if not 1 <= len(durations) <= limits["maxFrames"]:
        raise Refused("the action %s must have 1 to %d frames" % (name, limits["maxFrames"]))
    for duration in durations:
        if not isinstance(duration, int) or not limits["minFrameMs"] <= duration <= limits["maxFrameMs"]:
            raise Refused("each frame of %s must last %d to %d ms" % (name, limits["minFrameMs"], limits["maxFrameMs"]))
    loop = action.get("loopFrames")
    if loop is not None and not (len(loop) == 2 and 2 <= loop[0] < loop[1] < len(durations)):
        raise Refused("the loop of %s needs at least two frames, with one frame before it and one after it" % name)
    if package is not None:
        check_strip(os.path.join(package, action["image"]), len(durations), terms)


def check_strip(path, frames, terms):
    if os.path.islink(path) or not os.path.isfile(path):
        raise Refused("the strip %s must be a regular file in the package" % path)
    if os.path.getsize(path) > terms["limits"]["maxImageBytes"]:
        raise Refused("the strip %s is larger than 4 MiB" % path)
    with open(path, "rb") as handle:
        kind, width, height = strip_size(handle.read(32))
    if (width, height) != (frames * terms["cellWidth"], terms["cellHeight"]):
        raise Refused("a strip of %d frames must be %d x %d, %s is %d x %d"
                      % (frames, frames * terms["cellWidth"], terms["cellHeight"], path, width, height))
    return kind


def clock_ok(at):
    match = re.fullmatch(r"(\d\d):(\d\d)", at)
    return bool(match) and int(match.group(1)) < 24 and int(match.group(2)) < 60


def rule_id(stem, name, rules):
    taken = {rule["id"] for rule in rules}
    wanted = "%s-%s" % (stem, name)
    if len(wanted) <= 40 and wanted not in taken:
        return wanted
    number = 2
    while "%s-%d" % (stem, number) in taken:
        number += 1
    return "%s-%d" % (stem, number)


def plan_rules(manifest, name, options, terms):
    action = manifest["actions"].get(name)
    if action is None:
        raise Refused("add the action %s before its plan" % name)
    whens = []
    if options.double_click:
        whens.append(("double", {"type": "event", "event": "double-click"}))
    if options.random is not None:
        if not 0 < options.random <= 100:
            raise Refused("the random weight must be more than 0 and at most 100")
        whens.append(("random", {"type": "random", "weight": float(options.random)}))
    if options.daily is not None:
        if not clock_ok(options.daily):
            raise Refused("the daily time must be HH:MM, 00:00 to 23:59")
        when = {"type": "clock", "at": options.daily}
        if options.weekdays:
            when["days"] = PLAN_WEEKDAYS
        whens.append(("daily", when))
    if not whens:
        raise Refused("say when: --double-click, --random WEIGHT or --daily HH:MM")
    for stem, when in whens:
        manifest["rules"].append({"id": rule_id(stem, name, manifest["rules"]), "label": action["label"],
                                  "enabled": True, "when": when, "do": [{"play": name}]})
    if len(manifest["rules"]) > terms["limits"]["maxRules"]:
        raise Refused("a package holds at most %d rules" % terms["limits"]["maxRules"])


def check_manifest(package, manifest, terms):
    if manifest.get("kind") != "pet-teaching" or manifest.get("schemaVersion") != 1:
        raise Refused('teaching.json needs "kind": "pet-teaching" and "schemaVersion": 1')
    summary = manifest.get("summary", "")
    if not summary.strip() or len(summary) > terms["limits"]["maxSummary"]:
        raise Refused("the summary must be one sentence of 1 to %d characters" % terms["limits"]["maxSummary"])
    actions = manifest.get("actions", {})
    rules = manifest.get("rules", [])
    removals = manifest.get("remove", {})
    if not (actions or rules or removals.get("actions") or removals.get("rules")):
        raise Refused("the package changes nothing: add an action, a plan or a removal")
    if len(actions) > terms["limits"]["maxActions"] or len(rules) > terms["limits"]["maxRules"]:
        raise Refused("at most %d actions and %d rules" % (terms["limits"]["maxActions"], terms["limits"]["maxRules"]))
    for name in sorted(actions):
        check_action(name, actions[name], terms, package)
    seen = set()
    for rule in rules:
        if rule["id"] in seen or not re.match(terms["idPattern"], rule["id"]):
            raise Refused("the rule id %s is used twice or is not valid" % rule["id"])
        seen.add(rule["id"])
        steps = rule.get("do", [])
        if len(steps) != 1 or set(steps[0]) != {"play"} or steps[0]["play"] not in actions:
            raise Refused("the rule %s must play one action of this package (use teach.py plan)" % rule["id"])


def main(argv):
    parser = argparse.ArgumentParser(description="Build a teaching package.")
    commands = parser.add_subparsers(dest="command", required=True)
    new = commands.add_parser("new")
    new.add_argument("package")
    new.add_argument("--pet", required=True)
    new.add_argument("--summary", required=True)
    action = commands.add_parser("action")
    action.add_argument("package")
    action.add_argument("name")
    action.add_argument("--label", required=True)
    action.add_argument("--strip", required=True)
    action.add_argument("--durations", required=True)
    action.add_argument("--loop")
    plan = commands.add_parser("plan")
    plan.add_argument("package")
    plan.add_argument("name")
    plan.add_argument("--double-click", action="store_true")
    plan.add_argument("--random", type=float)
    plan.add_argument("--daily")
    plan.add_argument("--weekdays", action="store_true")
    remove = commands.add_parser("remove")
    remove.add_argument("package")
    remove.add_argument("--action", action="append", default=[])
    remove.add_argument("--rule", action="append", default=[])
    check = commands.add_parser("check")
    check.add_argument("package")
    options = parser.parse_args(argv)
    terms = contract()
    try:
        if options.command == "new":
            if len(options.summary) > terms["limits"]["maxSummary"] or not options.summary.strip():
                raise Refused("the summary must be one sentence of 1 to %d characters" % terms["limits"]["maxSummary"])
            if os.path.exists(os.path.join(options.package, MANIFEST)):
                raise Refused("%s already holds a teaching.json" % options.package)
            os.makedirs(options.package, exist_ok=True)
            save(options.package, {"kind": "pet-teaching", "schemaVersion": 1, "petId": options.pet,
                                   "summary": options.summary, "actions": {}, "rules": []})
        elif options.command == "check":
            check_manifest(options.package, load(options.package), terms)
        else:
            manifest = load(options.package)
            manifest.setdefault("actions", {})
            manifest.setdefault("rules", [])
            if options.command == "action":
                try:
                    durations = [int(value) for value in options.durations.split(",")]
                    loop = [int(value) for value in options.loop.split(",")] if options.loop else None
                except ValueError:
                    raise Refused("durations and the loop are whole numbers separated by commas")
                entry = {"label": options.label, "image": "", "durations": durations}
                if loop is not None:
                    entry["loopFrames"] = loop
                check_action(options.name, entry, terms)
                kind = check_strip(options.strip, len(durations), terms)
                if options.name not in manifest["actions"] and len(manifest["actions"]) >= terms["limits"]["maxActions"]:
                    raise Refused("a package holds at most %d actions" % terms["limits"]["maxActions"])
                entry["image"] = "%s.%s" % (options.name, kind)
                shutil.copyfile(options.strip, os.path.join(options.package, entry["image"]))
                manifest["actions"][options.name] = entry
            elif options.command == "plan":
                plan_rules(manifest, options.name, options, terms)
            else:
                removals = manifest.setdefault("remove", {"actions": [], "rules": []})
                removals["actions"] = sorted(set(removals.get("actions", []) + options.action))
                removals["rules"] = sorted(set(removals.get("rules", []) + options.rule))
            save(options.package, manifest)
    except (Refused, OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        print(error, file=sys.stderr)
        return 1
    print("%s: %s" % (options.command, os.path.join(os.path.abspath(options.package), MANIFEST)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
