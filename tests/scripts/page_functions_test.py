#!/usr/bin/env python3
"""scripts/page-functions: every function of the pages is measured from its first line to its closing
brace, braces in strings, templates, comments and regular expressions counting for nothing; and no page
function in frontend/ is longer than 150 lines."""
import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "page-functions"


def load():
    loader = importlib.machinery.SourceFileLoader("page_functions", str(SCRIPT))
    spec = importlib.util.spec_from_loader("page_functions", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


page_functions = load()

# Each kind of function the pages write, with braces where a naive count would be thrown off.
SOURCE = r"""import { el } from "./dom.js";
const PATTERN = /[{]\/}/g; // a "}" in a regular expression
export function outer(container, { notify }) {
  const text = `a ${"}"} b ${inner({ x: 1 })} c`;
  /* a { in a comment */
  const arrow = (a, b) => {
    return a + "{" + b;
  };
  const one = x => {
    return x / 2 / 3;
  };
  container.addEventListener("click", async () => {
    if (text) {
      notify('}');
    }
  });
  function inner(value) {
    return { value };
  }
  return arrow;
}
const parts = {
  draw(node) {
    return node;
  },
  redraw: function (node) {
    return node;
  },
};
class Panel {
  show() {
    for (const x of []) {}
  }
}
"""

EXPECTED = [
    ("outer", 3, 21),
    ("arrow", 6, 8),
    ("one", 9, 11),
    ("(anonymous)", 12, 16),
    ("inner", 17, 19),
    ("draw", 23, 25),
    ("redraw", 26, 28),
    ("show", 31, 33),
]


class Measuring(unittest.TestCase):
    def test_every_kind_of_function_is_found_with_its_lines(self):
        self.assertEqual(page_functions.functions(SOURCE), EXPECTED)

    def test_the_script_lists_the_longer_ones_and_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "page.js"
            path.write_text(SOURCE, encoding="utf-8")
            over = subprocess.run([sys.executable, str(SCRIPT), "--over", "4", str(path)], capture_output=True, text=True)
            self.assertEqual(over.returncode, 1)
            listed = [line.split()[-1] for line in over.stdout.splitlines()]
            self.assertEqual(listed, ["outer", "(anonymous)"])  # 19 and 5 lines, the longest first
            within = subprocess.run([sys.executable, str(SCRIPT), "--over", "19", str(path)], capture_output=True, text=True)
            self.assertEqual((within.returncode, within.stdout), (0, ""))


class ThePages(unittest.TestCase):
    def test_no_page_function_is_longer_than_the_limit(self):
        files = page_functions.page_files()
        self.assertTrue(files, "no page JavaScript found under frontend/")
        over = []
        for path in files:
            for name, first, last in page_functions.functions(path.read_text(encoding="utf-8")):
                if last - first + 1 > page_functions.LIMIT:
                    over.append(f"{path.name}:{first} {name}, {last - first + 1} lines")
        self.assertEqual(over, [], f"page functions over {page_functions.LIMIT} lines: split each into named parts")


if __name__ == "__main__":
    unittest.main()
