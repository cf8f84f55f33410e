#!/usr/bin/env python3
"""Dress a pet from Quimbly's library in a new outfit: start the outfit package and check it.

Usage:
    python3 dress.py show --pet PET_ID
    python3 dress.py start --pet PET_ID --outfit OUTFIT_ID --name NAME PACKAGE
                     [--time HH:MM-HH:MM] [--days sat,sun] [--dates MM-DD:MM-DD]
    python3 dress.py check PACKAGE

`show` prints the pet's atlas (version, size, file), its gaze point and the outfits it already wears.
`start` makes PACKAGE/outfit.json and PACKAGE/outfits/, and copies the pet's own atlas to
PACKAGE/outfits/<outfit>.<png|webp> as the canvas to draw the outfit over, cell for cell, keeping
the pet's size and foot line (replace the file with the drawn one, PNG or WebP; keep the name
outfits/<outfit>.png or .webp). --time, --days and --dates add the rule for when the outfit is worn.
`check` runs the checks Quimbly runs on delivery that can be made here: the ids and paths of
outfit.json, the pet being in the library, the outfit atlas's format, byte size and pixel size
against the pet's atlas, the optional sleep strip (outfits/<outfit>-sleep.png or .webp, 3072 x 208,
16 frames) and that the package is not still the untouched canvas.

The pet is read (never written) from <data>/pets/<id>/pet.json; the data directory is
$QUIMBLY_DATA when set, else $XDG_DATA_HOME/app.quimbly.desktop (by default
~/.local/share/app.quimbly.desktop). Deliver the package with scripts/deliver.py.
Only the Python standard library is used. Exit status: 0 done, 1 refused, 2 bad use.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import sys

IDENTIFIER = "app.quimbly.desktop"
PET_ID = re.compile(r"^[A-Za-z0-9_-]{1,80}$")
OUTFIT_ID = re.compile(r"^[a-z0-9][a-z0-9_-]{0,31}$")
CLOCK = re.compile(r"^([01]\d|2[0-3]):[0-5]\d$")
MONTH_DAY = re.compile(r"^(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$")
DAYS = ("sun", "mon", "tue", "wed", "thu", "fri", "sat")
ATLAS_WIDTH = 1536
HEIGHT_BY_VERSION = {1: 1872, 2: 2288}
MAX_SHEET_BYTES = 32 * 1024 * 1024
MAX_STRIP_BYTES = 4 * 1024 * 1024
MAX_OUTFITS = 16


class Refused(Exception):
    pass


def data_dir():
    override = os.environ.get("QUIMBLY_DATA")
    if override:
        return os.path.abspath(override)
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, IDENTIFIER)


def picture_size(path):
    """("png" | "webp", width, height) from the file's header."""
    with open(path, "rb") as handle:
        data = handle.read(32)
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
    raise Refused("%s must be a PNG or WebP picture" % path)


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def read_pet(pet_id):
    if not PET_ID.match(pet_id or ""):
        raise Refused("not a pet id: %r" % pet_id)
    folder = os.path.join(data_dir(), "pets", pet_id)
    path = os.path.join(folder, "pet.json")
    if not os.path.isfile(path):
        raise Refused("no pet %s in Quimbly's library (%s)" % (pet_id, os.path.join(data_dir(), "pets")))
    with open(path, encoding="utf-8") as handle:
        return folder, json.load(handle)


def pet_atlas(folder, pet):
    return os.path.join(folder, pet.get("spritesheetPath") or "spritesheet.webp")


def schedule_rule(outfit_id, options):
    when = {}
    if options.time:
        start, _, end = options.time.partition("-")
        if not (CLOCK.match(start) and CLOCK.match(end)) or start == end:
            raise Refused("--time is HH:MM-HH:MM with two different times")
        when["time"] = {"from": start, "to": end}
    if options.days:
        days = [day.strip().lower() for day in options.days.split(",")]
        if any(day not in DAYS for day in days):
            raise Refused("--days takes %s" % ",".join(DAYS))
        when["days"] = days
    if options.dates:
        start, _, end = options.dates.partition(":")
        if not (MONTH_DAY.match(start) and MONTH_DAY.match(end)):
            raise Refused("--dates is MM-DD:MM-DD")
        when["dates"] = {"from": start, "to": end}
    return {"outfit": outfit_id, "when": when} if when else None


def show(pet_id):
    folder, pet = read_pet(pet_id)
    atlas = pet_atlas(folder, pet)
    kind, width, height = picture_size(atlas)
    print("pet %s (%s), atlas version %s: %s, %s %d x %d"
          % (pet_id, pet.get("displayName", ""), pet.get("spriteVersionNumber", 1), atlas, kind, width, height))
    if pet.get("gazeAnchor"):
        print("gaze point: %s" % json.dumps(pet["gazeAnchor"]))
    for outfit in (pet.get("wardrobe") or {}).get("outfits", []):
        print("outfit %s: %s" % (outfit.get("id"), outfit.get("displayName", "")))


def start(pet_id, outfit_id, name, package, rule_options):
    folder, pet = read_pet(pet_id)
    if not OUTFIT_ID.match(outfit_id) or outfit_id in ("auto", "default"):
        raise Refused("the outfit id must be 1 to 32 of a-z, 0-9, '_' and '-', beginning with a letter or digit, "
                      "and not auto or default")
    if not name.strip() or len(name.strip()) > 40:
        raise Refused("the outfit name must be 1 to 40 characters")
    rule = schedule_rule(outfit_id, rule_options)
    if os.path.exists(os.path.join(package, "outfit.json")):
        raise Refused("%s already holds an outfit.json" % package)
    kind, _, _ = picture_size(pet_atlas(folder, pet))
    os.makedirs(os.path.join(package, "outfits"), exist_ok=True)
    sheet = "outfits/%s.%s" % (outfit_id, kind)
    shutil.copyfile(pet_atlas(folder, pet), os.path.join(package, sheet))
    manifest = {"petId": pet_id, "outfit": {"id": outfit_id, "displayName": name.strip(), "spritesheetPath": sheet}}
    if rule:
        manifest["scheduleRule"] = rule
    with open(os.path.join(package, "outfit.json"), "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, ensure_ascii=False, indent=2)
        handle.write("\n")
    return os.path.join(package, sheet)


def check(package):
    problems = []
    for root, dirs, files in os.walk(package):
        for entry in dirs + files:
            if os.path.islink(os.path.join(root, entry)):
                problems.append("symbolic link (copy the file instead): %s" % os.path.join(root, entry))
    with open(os.path.join(package, "outfit.json"), encoding="utf-8") as handle:
        manifest = json.load(handle)
    folder, pet = read_pet(manifest.get("petId"))
    outfit = manifest.get("outfit") or {}
    outfit_id = outfit.get("id", "")
    if not OUTFIT_ID.match(outfit_id) or outfit_id in ("auto", "default"):
        return problems + ["outfit.id is not a valid outfit id: %r" % outfit_id]
    if not (outfit.get("displayName") or "").strip() or len(outfit["displayName"].strip()) > 40:
        problems.append("outfit.displayName must be 1 to 40 characters")
    wardrobe = (pet.get("wardrobe") or {}).get("outfits", [])
    if outfit_id not in {item.get("id") for item in wardrobe} and len(wardrobe) >= MAX_OUTFITS:
        problems.append("the pet already wears %d outfits, the most it can" % MAX_OUTFITS)
    sheet = (outfit.get("spritesheetPath") or "").strip()
    if sheet not in ("outfits/%s.png" % outfit_id, "outfits/%s.webp" % outfit_id):
        problems.append("outfit.spritesheetPath must be outfits/%s.png or outfits/%s.webp" % (outfit_id, outfit_id))
    elif not os.path.isfile(os.path.join(package, sheet)):
        problems.append("the outfit atlas is missing: %s" % sheet)
    else:
        path = os.path.join(package, sheet)
        size = os.path.getsize(path)
        _, width, height = picture_size(path)
        _, pet_width, pet_height = picture_size(pet_atlas(folder, pet))
        expected = (ATLAS_WIDTH, HEIGHT_BY_VERSION.get(pet.get("spriteVersionNumber", 1), 1872))
        if size == 0 or size > MAX_SHEET_BYTES:
            problems.append("the outfit atlas must be 1 byte to 32 MiB")
        if (width, height) != expected or (width, height) != (pet_width, pet_height):
            problems.append("the outfit atlas must be %d x %d like the pet's own, it is %d x %d"
                            % (expected[0], expected[1], width, height))
        if digest(path) == digest(pet_atlas(folder, pet)):
            problems.append("the outfit atlas is still the pet's own atlas: draw the outfit over it")
    strip = outfit.get("sleepStrip")
    if strip is not None:
        if strip not in ("outfits/%s-sleep.png" % outfit_id, "outfits/%s-sleep.webp" % outfit_id):
            problems.append("outfit.sleepStrip must be outfits/%s-sleep.png or .webp" % outfit_id)
        elif not os.path.isfile(os.path.join(package, strip)):
            problems.append("the sleep strip is missing: %s" % strip)
        else:
            path = os.path.join(package, strip)
            if os.path.getsize(path) > MAX_STRIP_BYTES:
                problems.append("the sleep strip must be at most 4 MiB")
            if picture_size(path)[1:] != (3072, 208):
                problems.append("the sleep strip must be 3072 x 208 (16 frames of 192 x 208)")
    rule = manifest.get("scheduleRule")
    if rule is not None and rule.get("outfit") != outfit_id:
        problems.append("scheduleRule.outfit must be %s" % outfit_id)
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description="Dress a pet in a new outfit.")
    commands = parser.add_subparsers(dest="command", required=True)
    look = commands.add_parser("show")
    look.add_argument("--pet", required=True)
    begin = commands.add_parser("start")
    begin.add_argument("package")
    begin.add_argument("--pet", required=True)
    begin.add_argument("--outfit", required=True)
    begin.add_argument("--name", required=True)
    begin.add_argument("--time")
    begin.add_argument("--days")
    begin.add_argument("--dates")
    test = commands.add_parser("check")
    test.add_argument("package")
    options = parser.parse_args(argv)
    try:
        if options.command == "show":
            show(options.pet)
        elif options.command == "start":
            canvas = start(options.pet, options.outfit, options.name, options.package, options)
            print("canvas: %s (draw the outfit over it, then run: dress.py check %s)" % (canvas, options.package))
        else:
            problems = check(options.package)
            for problem in problems:
                print(problem)
            if problems:
                return 1
            print("ready to deliver: %s" % os.path.abspath(options.package))
    except (Refused, OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
