#!/usr/bin/env python3
"""Check a pet package the way Quimbly checks it when it is delivered, before you deliver it.

Usage:
    python3 quality.py PACKAGE_OR_PROJECT

Checks pet.json (size, id, name, version, behavior, paths), that the package holds no symbolic link,
the atlas (PNG or WebP, at most 32 MiB, 1536 x 2288 for version 2 or 1536 x 1872 for version 1, every
used cell showing at least one pixel that is not fully transparent) and the sleep strip (16 frames of
192 x 208, at most 4 MiB, no empty frame). Empty cells are found in PNG pictures only; for a WebP
picture the size is checked and Quimbly checks the cells when the package is delivered.

Prints one line per problem, with rows and frames counted from 1 as Quimbly's own messages count them.
Exit status: 0 no problem, 1 problems found, 2 bad use.
"""

import os
import sys

import project


def relative_ok(path):
    if not isinstance(path, str) or not path or path.startswith("/") or "\\" in path or "\x00" in path:
        return False
    return all(part not in ("", ".", "..") for part in path.split("/"))


def check_links(package):
    problems = []
    for root, dirs, files in os.walk(package):
        for entry in dirs + files:
            path = os.path.join(root, entry)
            if os.path.islink(path):
                problems.append("symbolic link (copy the file instead): %s" % os.path.relpath(path, package))
    return problems


def check_pet(pet):
    problems = []
    if not isinstance(pet, dict):
        return ["pet.json must hold a JSON object"]
    pet_id = pet.get("id", "imported-pet")
    if not isinstance(pet_id, str) or not project.ID_PATTERN.match(pet_id):
        problems.append("id must be 1 to 80 letters, digits, '-' or '_'")
    name = pet.get("displayName", "")
    if not isinstance(name, str) or not name.strip():
        problems.append("displayName must not be empty")
    elif len(name.strip()) > 40:
        problems.append("displayName is cut to its first 40 characters")
    if pet.get("spriteVersionNumber", 1) not in (1, 2):
        problems.append("spriteVersionNumber must be 1 or 2")
    if pet.get("behavior") is not None and not isinstance(pet.get("behavior"), dict):
        problems.append("behavior must be an object")
    for key in ("spritesheetPath", "sleepStrip"):
        if key in pet and pet[key] is not None and not relative_ok(pet[key]):
            problems.append("%s must be a path inside the package (no '..', not absolute)" % key)
    return problems


def check_cells(rgba, width, rows, used):
    problems = []
    for row in range(rows):
        for column in range(used[row]):
            if project.cell_is_empty(rgba, width, column * project.CELL_WIDTH, row * project.CELL_HEIGHT):
                problems.append("Row %d, frame %d is empty" % (row + 1, column + 1))
    return problems


def check_sheet(path, version):
    size = os.path.getsize(path)
    if size == 0 or size > project.MAX_SHEET_BYTES:
        return ["the atlas must be 1 byte to 32 MiB, it is %d bytes" % size]
    with open(path, "rb") as handle:
        kind, width, height = project.picture_size(handle.read(32))
    expected = project.HEIGHT_BY_VERSION[2 if version == 2 else 1]
    if (width, height) != (project.ATLAS_WIDTH, expected):
        return ["a version %d atlas must be 1536 x %d, it is %d x %d" % (version, expected, width, height)]
    if kind != "png":
        return []
    try:
        width, height, rgba = project.read_png(path)
    except project.Unsupported as error:
        print("note: cells not checked: %s" % error, file=sys.stderr)
        return []
    return check_cells(rgba, width, height // project.CELL_HEIGHT, project.USED_CELLS)


def check_strip(path):
    size = os.path.getsize(path)
    if size == 0 or size > project.MAX_STRIP_BYTES:
        return ["the sleep strip must be 1 byte to 4 MiB, it is %d bytes" % size]
    with open(path, "rb") as handle:
        kind, width, height = project.picture_size(handle.read(32))
    if (width, height) != (project.CELL_WIDTH * project.SLEEP_FRAMES, project.CELL_HEIGHT):
        return ["the sleep strip must be 3072 x 208 (16 frames), it is %d x %d" % (width, height)]
    if kind != "png":
        return []
    try:
        width, _, rgba = project.read_png(path)
    except project.Unsupported as error:
        print("note: frames not checked: %s" % error, file=sys.stderr)
        return []
    return ["sleep strip: frame %d is empty" % (frame + 1) for frame in range(project.SLEEP_FRAMES)
            if project.cell_is_empty(rgba, width, frame * project.CELL_WIDTH, 0)]


def check_package(package):
    problems = check_links(package)
    pet = project.read_json(os.path.join(package, "pet.json"))
    problems += check_pet(pet)
    if problems:
        return problems
    sheet = os.path.join(package, pet.get("spritesheetPath", "spritesheet.webp"))
    if not os.path.isfile(sheet):
        problems.append("the atlas is missing: %s" % pet.get("spritesheetPath", "spritesheet.webp"))
    else:
        problems += check_sheet(sheet, pet.get("spriteVersionNumber", 1))
    if pet.get("sleepStrip"):
        strip = os.path.join(package, pet["sleepStrip"])
        if not os.path.isfile(strip):
            problems.append("the sleep strip is missing: %s" % pet["sleepStrip"])
        else:
            problems += check_strip(strip)
    return problems


def main(argv):
    if len(argv) != 1 or argv[0].startswith("-"):
        print("usage: python3 quality.py PACKAGE_OR_PROJECT", file=sys.stderr)
        return 2
    package = project.package_of(argv[0])
    try:
        problems = check_package(package)
    except (project.ProjectError, OSError) as error:
        problems = [str(error)]
    for problem in problems:
        print(problem)
    if not problems:
        print("ready to deliver: %s" % os.path.abspath(package))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
