#!/usr/bin/env python3
"""Redraw an action a pet has already learned: take out its strip, and package the redrawn one.

Usage:
    python3 action_edit.py show --pet PET_ID
    python3 action_edit.py extract --pet PET_ID --action NAME OUT_FOLDER
    python3 action_edit.py package --pet PET_ID --action NAME --strip NEW_STRIP.png --summary "..." PACKAGE [--label LABEL]

`show` lists the pet's learned actions and rules. `extract` copies the action's current strip to
OUT_FOLDER/NAME.png (or .webp) and writes OUT_FOLDER/NAME.json with its label, frame count, frame
times and loop: the redrawn strip must keep them exactly. `package` writes an edit package into
PACKAGE: teaching.json naming the action in "replaceActions", with "baseVersion" set to the pet's
current teaching revision and the action's timing unchanged, and the new strip beside it.
Deliver it with scripts/deliver.py.

What the pet knows is read (never written) from <data>/pets/<id>/custom/action-library.json; the
data directory is $QUIMBLY_DATA when set, else $XDG_DATA_HOME/app.quimbly.desktop (by default
~/.local/share/app.quimbly.desktop). If the pet learns something else before the package is
delivered, Quimbly refuses it as out of date: run `package` again.

Only learned actions can be redrawn; the pet's own rows (idle, waving, ...) and "sleep" cannot.
Exit status: 0 done, 1 refused, 2 bad use.
"""

import argparse
import json
import os
import re
import shutil
import sys

import teach

IDENTIFIER = "app.quimbly.desktop"
PET_ID = re.compile(r"^[A-Za-z0-9_-]{1,80}$")


def data_dir():
    override = os.environ.get("QUIMBLY_DATA")
    if override:
        return os.path.abspath(override)
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, IDENTIFIER)


def custom_dir(pet_id):
    if not PET_ID.match(pet_id):
        raise teach.Refused("not a pet id: %s" % pet_id)
    pet = os.path.join(data_dir(), "pets", pet_id)
    if not os.path.isfile(os.path.join(pet, "pet.json")):
        raise teach.Refused("no pet %s in Quimbly's library (%s)" % (pet_id, os.path.join(data_dir(), "pets")))
    return os.path.join(pet, "custom")


def archive(pet_id):
    """(revision, layer) of the pet; a pet that has learned nothing yet has revision 0 and no actions."""
    path = os.path.join(custom_dir(pet_id), "action-library.json")
    if not os.path.isfile(path):
        return 0, {"actions": {}, "rules": []}
    with open(path, encoding="utf-8") as handle:
        collection = json.load(handle)
    return collection["revision"], collection["layer"]


def learned(pet_id, name):
    revision, layer = archive(pet_id)
    if name in teach.PROTECTED_NAMES or name in teach.contract()["baseActions"]:
        raise teach.Refused("%s is one of the pet's own actions and cannot be redrawn" % name)
    action = layer.get("actions", {}).get(name)
    if action is None:
        known = ", ".join(sorted(layer.get("actions", {}))) or "none"
        raise teach.Refused("the pet has no learned action %s (learned: %s)" % (name, known))
    return revision, action


def show(pet_id):
    revision, layer = archive(pet_id)
    print("revision %d" % revision)
    for name, action in sorted(layer.get("actions", {}).items()):
        loop = " loop %s" % action["loopFrames"] if "loopFrames" in action else ""
        print("action %-24s %-20s %2d frames %s%s" % (name, action["label"], len(action["durations"]),
                                                     ",".join(str(d) for d in action["durations"]), loop))
    for rule in layer.get("rules", []):
        print("rule   %-24s %s" % (rule["id"], json.dumps(rule["when"], ensure_ascii=False)))


def extract(pet_id, name, folder):
    _, action = learned(pet_id, name)
    source = os.path.join(custom_dir(pet_id), action["image"])
    extension = os.path.splitext(action["image"])[1] or ".png"
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(source, os.path.join(folder, name + extension))
    timing = {"label": action["label"], "frames": len(action["durations"]), "durations": action["durations"]}
    if "loopFrames" in action:
        timing["loopFrames"] = action["loopFrames"]
    with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as handle:
        json.dump(timing, handle, ensure_ascii=False, indent=2)
        handle.write("\n")
    return os.path.join(folder, name + extension)


def package(pet_id, name, strip, summary, folder, label):
    revision, action = learned(pet_id, name)
    terms = teach.contract()
    if not summary.strip() or len(summary) > terms["limits"]["maxSummary"]:
        raise teach.Refused("the summary must be one sentence of 1 to %d characters" % terms["limits"]["maxSummary"])
    redrawn = {"label": label or action["label"], "image": "", "durations": list(action["durations"])}
    if "loopFrames" in action:
        redrawn["loopFrames"] = list(action["loopFrames"])
    teach.check_label(redrawn["label"], "the action " + name, terms["limits"])
    kind = teach.check_strip(strip, len(redrawn["durations"]), terms)
    redrawn["image"] = "%s.%s" % (name, kind)
    if os.path.exists(os.path.join(folder, teach.MANIFEST)):
        raise teach.Refused("%s already holds a teaching.json" % folder)
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(strip, os.path.join(folder, redrawn["image"]))
    teach.save(folder, {"kind": "pet-teaching", "schemaVersion": 1, "petId": pet_id, "summary": summary,
                        "replaceActions": [name], "baseVersion": revision, "actions": {name: redrawn}})


def main(argv):
    parser = argparse.ArgumentParser(description="Redraw a learned action.")
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("show")
    listing.add_argument("--pet", required=True)
    take = commands.add_parser("extract")
    take.add_argument("--pet", required=True)
    take.add_argument("--action", required=True)
    take.add_argument("folder")
    make = commands.add_parser("package")
    make.add_argument("--pet", required=True)
    make.add_argument("--action", required=True)
    make.add_argument("--strip", required=True)
    make.add_argument("--summary", required=True)
    make.add_argument("--label")
    make.add_argument("folder")
    options = parser.parse_args(argv)
    try:
        if options.command == "show":
            show(options.pet)
        elif options.command == "extract":
            print("strip: %s" % extract(options.pet, options.action, options.folder))
        else:
            package(options.pet, options.action, options.strip, options.summary, options.folder, options.label)
            print("edit package: %s" % os.path.abspath(options.folder))
    except (teach.Refused, OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
