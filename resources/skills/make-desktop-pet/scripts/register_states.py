#!/usr/bin/env python3
"""Register the states a pet project must draw, and show which frames are still missing.

Usage:
    python3 register_states.py PROJECT

Writes PROJECT/states.json from the atlas contract (references/runtime-contract.json): for every state
its row, its cells, its frame times and the frame files hatch.py reads; makes the missing
PROJECT/frames/<state>/ folders; then lists each state with the frames found and missing.

The states of a version-2 pet: the nine animations of rows 0 to 8 (idle, running-right, running-left,
waving, jumping, failed, waiting, running, review), `look` (16 look directions over rows 9 and 10)
and the optional 16-frame sleep strip.

Exit status: 0 when every frame of the atlas is there, 1 when some are missing (the sleep strip does
not count), 2 bad use.
"""

import os
import sys

import project


def main(argv):
    if len(argv) != 1 or argv[0].startswith("-"):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    folder = argv[0]
    if not os.path.isdir(folder):
        print("not a folder: %s" % folder, file=sys.stderr)
        return 2
    missing_total = 0
    for state in project.register(folder):
        found = [path for path in state["files"] if os.path.isfile(os.path.join(folder, path))]
        missing = [os.path.basename(path) for path in state["files"] if path not in found]
        where = "row %d" % state["row"] if state["row"] is not None else "sleep.png"
        line = "%-14s %-10s %2d/%2d" % (state["name"], where, len(found), state["frames"])
        if missing:
            line += "  missing: " + " ".join(missing)
            if state["name"] != "sleep":
                missing_total += len(missing)
        print(line)
    print("states: %s" % os.path.join(os.path.abspath(folder), "states.json"))
    return 1 if missing_total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
