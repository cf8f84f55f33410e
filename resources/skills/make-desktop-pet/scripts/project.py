#!/usr/bin/env python3
"""A pet project: the working folder in which a pet is drawn, and what the other scripts share.

Usage:
    python3 project.py new PROJECT --id ID --name NAME [--description TEXT]

`new` makes the project folder:

    PROJECT/
      package/pet.json      the description Quimbly reads (the package is what gets delivered)
      states.json           every state to draw: row, cells, frame times (see register_states.py)
      frames/<state>/       one 192 x 208 RGBA PNG per frame: 01.png, 02.png, ...
      frames/sleep/         optional: the 16 frames of the sleep strip

Draw the frames, then run hatch.py (frames -> package/spritesheet.png), quality.py (the checks
Quimbly makes), preview_atlas.py (look at it playing) and deliver.py (hand it to Quimbly).

The other scripts import this file for the atlas contract (references/runtime-contract.json), the
data directory and PNG reading and writing. Only the Python standard library is used.
"""

import argparse
import json
import os
import re
import struct
import sys
import zlib

# Quimbly's data directory ($QUIMBLY_DATA, else the Linux data folder): deliver.py finds it, and both
# scripts must agree on where the library and the inbox are.
from deliver import data_dir  # noqa: F401  (the other scripts reach it as project.data_dir)

SKILL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONTRACT_PATH = os.path.join(SKILL_DIR, "references", "runtime-contract.json")

CELL_WIDTH = 192
CELL_HEIGHT = 208
COLUMNS = 8
ATLAS_WIDTH = CELL_WIDTH * COLUMNS
HEIGHT_BY_VERSION = {1: 9 * CELL_HEIGHT, 2: 11 * CELL_HEIGHT}
USED_CELLS = (6, 8, 8, 4, 5, 8, 6, 6, 6, 8, 8)
LOOK_ROW = 9
LOOK_DIRECTIONS = 16
SLEEP_FRAMES = 16
MAX_SHEET_BYTES = 32 * 1024 * 1024
MAX_STRIP_BYTES = 4 * 1024 * 1024
MAX_PET_JSON_BYTES = 128 * 1024
ID_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,80}$")


class ProjectError(Exception):
    """A problem to report to the user; the scripts print it and exit with status 1."""


def load_contract():
    with open(CONTRACT_PATH, encoding="utf-8") as handle:
        return json.load(handle)


def states(contract=None):
    """The states a version-2 pet draws, in atlas order: the contract's animations, then `look`."""
    contract = contract or load_contract()
    out = []
    for name, animation in sorted(contract["animations"].items(), key=lambda item: item[1]["row"]):
        out.append({
            "name": name,
            "label": animation["label"],
            "row": animation["row"],
            "frames": len(animation["durations"]),
            "durations": animation["durations"],
        })
    out.append({
        "name": "look",
        "label": "look towards the pointer",
        "row": LOOK_ROW,
        "frames": LOOK_DIRECTIONS,
        "durations": None,
    })
    return out


def cell_of(state, frame):
    """(row, column) of the 0-based frame of a state; the look directions run on over two rows."""
    return state["row"] + frame // COLUMNS, frame % COLUMNS


def frame_name(frame):
    return "%02d.png" % (frame + 1)


def read_json(path, limit=MAX_PET_JSON_BYTES):
    if os.path.islink(path) or not os.path.isfile(path):
        raise ProjectError("not a regular file: %s" % path)
    if os.path.getsize(path) > limit:
        raise ProjectError("%s is larger than %d bytes" % (path, limit))
    with open(path, encoding="utf-8") as handle:
        try:
            return json.load(handle)
        except ValueError as error:
            raise ProjectError("%s is not valid JSON: %s" % (path, error))


def write_json(path, value):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False, indent=2)
        handle.write("\n")
    os.replace(temporary, path)


def package_of(path):
    """The package folder for a project folder (its package/) or a package folder itself."""
    inner = os.path.join(path, "package")
    if os.path.isfile(os.path.join(inner, "pet.json")):
        return inner
    return path


# Pictures -----------------------------------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def picture_size(data):
    """("png" | "webp", width, height) from the header, or a ProjectError."""
    if data[:8] == PNG_SIGNATURE and len(data) >= 24 and data[12:16] == b"IHDR":
        width, height = struct.unpack(">II", data[16:24])
        return "png", width, height
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP" and len(data) >= 30:
        chunk = data[12:16]
        if chunk == b"VP8X":
            width = 1 + int.from_bytes(data[24:27], "little")
            height = 1 + int.from_bytes(data[27:30], "little")
            return "webp", width, height
        if chunk == b"VP8L" and data[20] == 0x2F:
            bits = int.from_bytes(data[21:25], "little")
            return "webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
        if chunk == b"VP8 " and data[23:26] == b"\x9d\x01\x2a":
            width, height = struct.unpack("<HH", data[26:30])
            return "webp", width & 0x3FFF, height & 0x3FFF
    raise ProjectError("the picture must be PNG or WebP")


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """(width, height, RGBA bytearray) of an 8-bit, non-interlaced PNG of any colour type."""
    try:
        return _decode_png(path)
    except (zlib.error, struct.error, IndexError, TypeError, ValueError) as error:
        raise ProjectError("%s: the PNG data is damaged (%s)" % (path, error))


class Unsupported(ProjectError):
    """A PNG this reader does not decode (16-bit, low bit depths, interlaced); Quimbly may still read it."""


def _decode_png(path):
    with open(path, "rb") as handle:
        data = handle.read()
    if data[:8] != PNG_SIGNATURE:
        raise ProjectError("%s is not a PNG" % path)
    position, header, palette, alpha, idat = 8, None, None, None, []
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            alpha = body
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ProjectError("%s has no PNG header" % path)
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise Unsupported("%s: only 8-bit, non-interlaced PNG is read here; save it as 8-bit RGBA" % path)
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) < height * (stride + 1):
        raise ProjectError("%s: the picture data is cut short" % path)
    pixels = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                corner = previous[i - channels] if i >= channels else 0
                line[i] = (line[i] + _paeth(left, previous[i], corner)) & 0xFF
        elif kind != 0:
            raise ProjectError("%s: unknown PNG filter %d" % (path, kind))
        pixels[y * stride:(y + 1) * stride] = line
        previous = line
    if colour == 6:
        return width, height, pixels
    rgba = bytearray(width * height * 4)
    for i in range(width * height):
        if colour == 2:
            r, g, b = pixels[3 * i:3 * i + 3]
            a = 255
        elif colour == 0:
            r = g = b = pixels[i]
            a = 255
        elif colour == 4:
            r = g = b = pixels[2 * i]
            a = pixels[2 * i + 1]
        else:
            index = pixels[i]
            r, g, b = palette[3 * index:3 * index + 3]
            a = alpha[index] if alpha and index < len(alpha) else 255
        rgba[4 * i:4 * i + 4] = bytes((r, g, b, a))
    return width, height, rgba


def write_png(path, width, height, rgba):
    """Writes 8-bit RGBA pixels as a PNG."""
    stride = width * 4
    raw = b"".join(b"\x00" + bytes(rgba[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as handle:
        handle.write(PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def blank(width, height):
    return bytearray(width * height * 4)


def copy_cell(source, source_width, sx, sy, target, target_width, tx, ty):
    """Copies one 192 x 208 cell between RGBA buffers."""
    row = CELL_WIDTH * 4
    for y in range(CELL_HEIGHT):
        s = ((sy + y) * source_width + sx) * 4
        t = ((ty + y) * target_width + tx) * 4
        target[t:t + row] = source[s:s + row]


def cell_is_empty(rgba, width, x, y):
    """True when every pixel of the cell at (x, y) is fully transparent."""
    for line in range(y, y + CELL_HEIGHT):
        start = (line * width + x) * 4 + 3
        if any(rgba[start:start + CELL_WIDTH * 4:4]):
            return False
    return True


# The `new` command ---------------------------------------------------------------------------------

def new_project(folder, pet_id, name, description):
    if not ID_PATTERN.match(pet_id):
        raise ProjectError("the id must be 1 to 80 letters, digits, '-' or '_'")
    if not name.strip():
        raise ProjectError("the name must not be empty")
    if os.path.exists(os.path.join(folder, "package", "pet.json")):
        raise ProjectError("%s is already a pet project" % folder)
    os.makedirs(os.path.join(folder, "package"), exist_ok=True)
    write_json(os.path.join(folder, "package", "pet.json"), {
        "id": pet_id,
        "displayName": name.strip(),
        "description": description,
        "spriteVersionNumber": 2,
        "spritesheetPath": "spritesheet.png",
        "revision": "1.0.0",
    })
    register(folder)


def register(folder):
    """Writes states.json and makes the frame folders (what register_states.py runs)."""
    listed = []
    for state in states():
        os.makedirs(os.path.join(folder, "frames", state["name"]), exist_ok=True)
        cells = [cell_of(state, frame) for frame in range(state["frames"])]
        listed.append(dict(state, files=["frames/%s/%s" % (state["name"], frame_name(f)) for f in range(state["frames"])],
                           cells=[[row, column] for row, column in cells]))
    os.makedirs(os.path.join(folder, "frames", "sleep"), exist_ok=True)
    listed.append({"name": "sleep", "label": "sleep strip (optional)", "row": None, "frames": SLEEP_FRAMES,
                   "durations": None, "files": ["frames/sleep/%s" % frame_name(f) for f in range(SLEEP_FRAMES)],
                   "cells": None})
    write_json(os.path.join(folder, "states.json"), {"cellWidth": CELL_WIDTH, "cellHeight": CELL_HEIGHT, "states": listed})
    return listed


def main(argv):
    parser = argparse.ArgumentParser(description="Start a pet project.")
    commands = parser.add_subparsers(dest="command", required=True)
    new = commands.add_parser("new", help="make a project folder")
    new.add_argument("project")
    new.add_argument("--id", required=True)
    new.add_argument("--name", required=True)
    new.add_argument("--description", default="")
    options = parser.parse_args(argv)
    try:
        new_project(options.project, options.id, options.name, options.description)
    except ProjectError as error:
        print(error, file=sys.stderr)
        return 1
    print("project: %s" % os.path.abspath(options.project))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
