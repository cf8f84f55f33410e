#!/usr/bin/env python3
"""Take out or put back one row of an atlas: by default the work row, where the pet works at a laptop.

Usage:
    python3 work_row.py extract ATLAS.png OUT_FOLDER [--row N]
    python3 work_row.py place ATLAS.png FRAME.png ... [--row N] [--out NEW_ATLAS.png]

The work row is row 7 ("running", labelled 专心工作, focused work: the pet types on a laptop, 6 frames;
see references/work-row-laptop.md). `extract` writes the row's used cells as 01.png, 02.png, ... (each
192 x 208) so they can be redrawn; `place` puts frames back into the row from the left, clears the
rest of the row's used cells it was not given, and writes the atlas (in place, or to --out). The atlas
must be an 8-bit PNG of 1536 x 2288 (or 1536 x 1872 for a version-1 pet).

Exit status: 0 done, 1 refused (sizes, too many frames, an empty frame), 2 bad use.
"""

import argparse
import os
import sys

import project

WORK_ROW = 7


def open_atlas(path):
    width, height, rgba = project.read_png(path)
    if width != project.ATLAS_WIDTH or height not in project.HEIGHT_BY_VERSION.values():
        raise project.ProjectError("%s is %d x %d, not an atlas of 1536 x 2288 or 1536 x 1872" % (path, width, height))
    return width, height, rgba


def check_row(row, height):
    if row < 0 or row >= height // project.CELL_HEIGHT:
        raise project.ProjectError("the atlas has no row %d" % row)


def extract(atlas, folder, row):
    width, height, rgba = open_atlas(atlas)
    check_row(row, height)
    os.makedirs(folder, exist_ok=True)
    written = []
    for column in range(project.USED_CELLS[row]):
        frame = project.blank(project.CELL_WIDTH, project.CELL_HEIGHT)
        project.copy_cell(rgba, width, column * project.CELL_WIDTH, row * project.CELL_HEIGHT, frame, project.CELL_WIDTH, 0, 0)
        path = os.path.join(folder, project.frame_name(column))
        project.write_png(path, project.CELL_WIDTH, project.CELL_HEIGHT, frame)
        written.append(path)
    return written


def place(atlas, frames, row, out):
    width, height, rgba = open_atlas(atlas)
    check_row(row, height)
    used = project.USED_CELLS[row]
    if not frames or len(frames) > used:
        raise project.ProjectError("row %d takes 1 to %d frames, not %d" % (row, used, len(frames)))
    if len(frames) < used:
        print("note: only %d of the row's %d cells are given; Quimbly refuses an empty cell" % (len(frames), used),
              file=sys.stderr)
    empty = project.blank(project.CELL_WIDTH, project.CELL_HEIGHT)
    for column in range(used):
        frame = empty
        if column < len(frames):
            frame_width, frame_height, frame = project.read_png(frames[column])
            if (frame_width, frame_height) != (project.CELL_WIDTH, project.CELL_HEIGHT):
                raise project.ProjectError("%s is %d x %d, a frame must be 192 x 208" % (frames[column], frame_width, frame_height))
        project.copy_cell(frame, project.CELL_WIDTH, 0, 0, rgba, width, column * project.CELL_WIDTH, row * project.CELL_HEIGHT)
    project.write_png(out or atlas, width, height, rgba)


def main(argv):
    parser = argparse.ArgumentParser(description="Take out or put back one row of an atlas.")
    commands = parser.add_subparsers(dest="command", required=True)
    take = commands.add_parser("extract")
    take.add_argument("atlas")
    take.add_argument("folder")
    take.add_argument("--row", type=int, default=WORK_ROW)
    put = commands.add_parser("place")
    put.add_argument("atlas")
    put.add_argument("frames", nargs="+")
    put.add_argument("--row", type=int, default=WORK_ROW)
    put.add_argument("--out")
    options = parser.parse_args(argv)
    try:
        if options.command == "extract":
            for path in extract(options.atlas, options.folder, options.row):
                print(path)
        else:
            place(options.atlas, options.frames, options.row, options.out)
            print("placed %d frames in row %d: %s" % (len(options.frames), options.row, os.path.abspath(options.out or options.atlas)))
    except project.ProjectError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
