#!/usr/bin/env python3
"""Hatch a pet: put the drawn frames of a pet project together into its atlas and sleep strip.

Usage:
    python3 hatch.py PROJECT

Reads PROJECT/frames/<state>/01.png ... (each exactly 192 x 208, 8-bit PNG; see states.json) and writes
PROJECT/package/spritesheet.png, the 1536 x 2288 version-2 atlas: each state's frames in its row from
the left, the look directions 1-8 in row 9 and 9-16 in row 10, unused cells transparent. When all 16
frames of PROJECT/frames/sleep/ are there it also writes PROJECT/package/sleep.png (3072 x 208) and
names it in pet.json as "sleepStrip"; pet.json's "spritesheetPath" is set to "spritesheet.png".

Every frame must be there and show something: an empty cell is refused by Quimbly. Afterwards run
quality.py and preview_atlas.py.

Exit status: 0 hatched, 1 a frame missing, of the wrong size or empty, 2 bad use.
"""

import os
import sys

import project


def load_frame(path):
    width, height, rgba = project.read_png(path)
    if (width, height) != (project.CELL_WIDTH, project.CELL_HEIGHT):
        raise project.ProjectError("%s is %d x %d, a frame must be 192 x 208" % (path, width, height))
    if project.cell_is_empty(rgba, width, 0, 0):
        raise project.ProjectError("%s is fully transparent" % path)
    return rgba


def hatch(folder):
    package = os.path.join(folder, "package")
    pet_path = os.path.join(package, "pet.json")
    pet = project.read_json(pet_path)
    height = project.HEIGHT_BY_VERSION[2]
    atlas = project.blank(project.ATLAS_WIDTH, height)
    problems = []
    for state in project.states():
        for frame in range(state["frames"]):
            path = os.path.join(folder, "frames", state["name"], project.frame_name(frame))
            if not os.path.isfile(path):
                problems.append("missing: %s" % path)
                continue
            try:
                rgba = load_frame(path)
            except project.ProjectError as error:
                problems.append(str(error))
                continue
            row, column = project.cell_of(state, frame)
            project.copy_cell(rgba, project.CELL_WIDTH, 0, 0, atlas, project.ATLAS_WIDTH,
                              column * project.CELL_WIDTH, row * project.CELL_HEIGHT)
    if problems:
        raise project.ProjectError("\n".join(problems))
    project.write_png(os.path.join(package, "spritesheet.png"), project.ATLAS_WIDTH, height, atlas)
    pet["spritesheetPath"] = "spritesheet.png"
    pet["spriteVersionNumber"] = 2

    sleep_paths = [os.path.join(folder, "frames", "sleep", project.frame_name(f)) for f in range(project.SLEEP_FRAMES)]
    if all(os.path.isfile(path) for path in sleep_paths):
        width = project.CELL_WIDTH * project.SLEEP_FRAMES
        strip = project.blank(width, project.CELL_HEIGHT)
        for frame, path in enumerate(sleep_paths):
            project.copy_cell(load_frame(path), project.CELL_WIDTH, 0, 0, strip, width, frame * project.CELL_WIDTH, 0)
        project.write_png(os.path.join(package, "sleep.png"), width, project.CELL_HEIGHT, strip)
        pet["sleepStrip"] = "sleep.png"
    project.write_json(pet_path, pet)
    return package


def main(argv):
    if len(argv) != 1 or argv[0].startswith("-"):
        print("usage: python3 hatch.py PROJECT", file=sys.stderr)
        return 2
    try:
        package = hatch(argv[0])
    except project.ProjectError as error:
        print(error, file=sys.stderr)
        return 1
    print("hatched: %s" % os.path.abspath(package))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
