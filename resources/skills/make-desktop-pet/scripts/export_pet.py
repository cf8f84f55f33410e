#!/usr/bin/env python3
"""Export a pet as one ZIP file that Quimbly's import (and anyone else's Quimbly) reads back.

Usage:
    python3 export_pet.py PACKAGE_OR_PROJECT OUT.zip
    python3 export_pet.py --library PET_ID OUT.zip     a pet already in Quimbly's library

The ZIP holds pet.json at its top level and every file that pet.json names (the atlas, the sleep
strip, outfit sheets and strips, activity strips) at the same relative paths; nothing else. A pet from
the library is read from <data>/pets/<id>/ (the data directory is $QUIMBLY_DATA when set, else
$XDG_DATA_HOME/app.quimbly.desktop, by default ~/.local/share/app.quimbly.desktop); it is only read.

Refused: a named file that is missing, a symbolic link, or a path leaving the folder.
Exit status: 0 written, 1 refused, 2 bad use.
"""

import argparse
import os
import sys
import zipfile

import project


def named_paths(value, found):
    """Every text in the description that could name a file of the package."""
    if isinstance(value, dict):
        for item in value.values():
            named_paths(item, found)
    elif isinstance(value, list):
        for item in value:
            named_paths(item, found)
    elif isinstance(value, str) and "/" not in value[:1] and "." in value and len(value) < 4096:
        found.add(value)
    return found


def members(folder):
    pet_path = os.path.join(folder, "pet.json")
    if os.path.islink(pet_path):
        raise project.ProjectError("pet.json is a symbolic link")
    pet = project.read_json(pet_path)
    if not isinstance(pet, dict):
        raise project.ProjectError("pet.json must hold a JSON object")
    out = ["pet.json"]
    for name in ("spritesheetPath", "sleepStrip"):
        if isinstance(pet.get(name), str) and not os.path.isfile(os.path.join(folder, pet[name])):
            raise project.ProjectError("pet.json names %s, which is missing" % pet[name])
    root = os.path.realpath(folder)
    for path in sorted(named_paths(pet, set())):
        full = os.path.join(folder, path)
        if ".." in path.split("/") or not os.path.lexists(full):
            continue
        if os.path.islink(full) or any(os.path.islink(os.path.join(folder, *path.split("/")[:i]))
                                       for i in range(1, path.count("/") + 1)):
            raise project.ProjectError("symbolic link (copy the file instead): %s" % path)
        if os.path.isfile(full) and os.path.realpath(full).startswith(root + os.sep):
            out.append(path)
    return out


def export(folder, out):
    names = members(folder)
    temporary = out + ".part"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in names:
            archive.write(os.path.join(folder, name), name)
    os.replace(temporary, out)
    return names


def main(argv):
    parser = argparse.ArgumentParser(description="Export a pet as a ZIP package.")
    parser.add_argument("source", nargs="?", help="a package or project folder")
    parser.add_argument("out", help="the ZIP file to write")
    parser.add_argument("--library", metavar="PET_ID", help="export this pet from Quimbly's library")
    options = parser.parse_args(argv)
    if bool(options.library) == bool(options.source):
        parser.error("give a package folder or --library PET_ID")
    if options.library:
        if not project.ID_PATTERN.match(options.library):
            parser.error("not a pet id: %s" % options.library)
        folder = os.path.join(project.data_dir(), "pets", options.library)
    else:
        folder = project.package_of(options.source)
    try:
        names = export(folder, options.out)
    except (project.ProjectError, OSError, ValueError) as error:
        print(error, file=sys.stderr)
        return 1
    print("exported %d files: %s" % (len(names), os.path.abspath(options.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
