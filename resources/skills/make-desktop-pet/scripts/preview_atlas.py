#!/usr/bin/env python3
"""Preview an atlas: write a web page that plays every row of it at Quimbly's frame times.

Usage:
    python3 preview_atlas.py PACKAGE_OR_PROJECT [--out PAGE.html]

Writes preview.html next to the package folder (or PAGE.html) and prints its path; open it in a browser. Each
animation of the atlas contract plays with its own frame durations, the look directions are shown as
a still row of 16 and the sleep strip, when the pet has one, plays too. The page refers to the
pictures by their relative paths, so keep it where it was written. It stays outside the package
folder, since deliver.py copies whatever the package folder holds.
"""

import argparse
import html
import json
import os
import sys

import project


def player(name, label, image, row, durations):
    """A cell that plays one row of the picture at the given frame times (the page's script)."""
    return ('<section><h2>%s <small>%s</small></h2><div class="cell play" data-row="%d" data-durations="%s" '
            'style="background-image:url(%s)"></div></section>'
            % (html.escape(name), html.escape(label), row, html.escape(json.dumps(durations)), html.escape(image)))


def still_row(name, label, image, row):
    """The eight cells of one row side by side."""
    cells = "".join('<div class="cell" style="background-image:url(%s);background-position:-%dpx -%dpx"></div>'
                    % (html.escape(image), column * project.CELL_WIDTH, row * project.CELL_HEIGHT)
                    for column in range(project.COLUMNS))
    return '<section><h2>%s <small>%s</small></h2>%s</section>' % (html.escape(name), html.escape(label), cells)


PAGE = """<!doctype html>
<meta charset="utf-8">
<title>%(title)s</title>
<style>
body { font-family: sans-serif; background: #e9e4dc; }
section { display: inline-block; margin: 8px; vertical-align: top; }
.cell { width: 192px; height: 208px; display: inline-block; background-repeat: no-repeat;
        background-color: #fff; outline: 1px solid #ccc; }
</style>
<h1>%(title)s</h1>
%(blocks)s
<script>
for (const cell of document.querySelectorAll(".play")) {
  const durations = JSON.parse(cell.dataset.durations);
  const row = Number(cell.dataset.row);
  const columns = durations.length;
  let frame = 0;
  const step = () => {
    const column = frame %% columns;
    cell.style.backgroundPosition = `-${column * 192}px -${row * 208}px`;
    frame += 1;
    setTimeout(step, durations[column]);
  };
  step();
}
</script>
"""


def page(package, pet, out):
    contract = project.load_contract()
    base = os.path.relpath(package, os.path.dirname(os.path.abspath(out)))
    sheet = os.path.join(base, pet.get("spritesheetPath", "spritesheet.webp")).replace(os.sep, "/")
    blocks = []
    for state in project.states(contract):
        if state["durations"] is None:
            if pet.get("spriteVersionNumber", 1) == 2:
                for half in range(2):
                    blocks.append(still_row("look %d-%d" % (half * 8 + 1, half * 8 + 8), state["label"], sheet,
                                            state["row"] + half))
            continue
        blocks.append(player(state["name"], state["label"], sheet, state["row"], state["durations"]))
    if pet.get("sleepStrip"):
        strip = os.path.join(base, pet["sleepStrip"]).replace(os.sep, "/")
        blocks.append(player("sleep", "", strip, 0, [250] * project.SLEEP_FRAMES))
    return PAGE % {"title": html.escape(pet.get("displayName", "pet")), "blocks": "\n".join(blocks)}


def main(argv):
    parser = argparse.ArgumentParser(description="Write a preview page for a pet's atlas.")
    parser.add_argument("package")
    parser.add_argument("--out")
    options = parser.parse_args(argv)
    package = project.package_of(options.package)
    try:
        pet = project.read_json(os.path.join(package, "pet.json"))
    except project.ProjectError as error:
        print(error, file=sys.stderr)
        return 1
    out = options.out or os.path.join(os.path.dirname(os.path.abspath(package)), "preview.html")
    with open(out, "w", encoding="utf-8") as handle:
        handle.write(page(package, pet, out))
    print("preview: %s" % os.path.abspath(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
