#!/usr/bin/env python3
"""The guides against the tree: the folder table of docs/architecture.md names every module and only
folders that exist, and every repository path the guides write in backticks exists.

In the folder table's first column, a path that begins with a top folder (`src/todo/`) stands on its
own; a shorter one (`runtime/`) is a folder inside the last full path of the same cell. Inline code is
checked outside fenced blocks; a path with a placeholder (`<page>`) is skipped, one with `*` must match
a file. A guide that walks through an example folder that does not exist says so in a comment:
`<!-- docs_test: example src/notes/ tests/notes/ -->`.
"""
import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = ("docs/architecture.md", "docs/adding-a-feature.md")
TOP = ("src/", "frontend/", "tests/", "docs/", "scripts/", "apps/", "resources/", "tools/", "bench/", "cmake/")
CHECKED = ("src/", "frontend/", "tests/", "docs/", "scripts/")


def modules(root):
    """Every module folder: the folders of src/ holding a module.cmake, as `src/<folder>/`."""
    return {f"{path.parent.relative_to(root).as_posix()}/" for path in (root / "src").rglob("module.cmake")}


def folder_table(text):
    """The folders the table under "## Folders" names, each as a full path ending in "/"."""
    section = re.search(r"^## Folders\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        return None
    named = set()
    for line in section.group(1).splitlines():
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cell = line.split("|")[1]
        base = None
        for path in re.findall(r"`([^`]+)`", cell):
            if path.startswith(TOP):
                base = path
            elif base is None:
                continue  # a header cell or a word, not a path
            else:
                path = base + path
            named.add(path if path.endswith("/") else path + "/")
    return named


def inline_paths(text):
    """The repository paths written in inline code outside fenced blocks, without line numbers or anchors."""
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    paths = []
    for code in re.findall(r"`([^`\n]+)`", prose):
        if not code.startswith(CHECKED) or " " in code:
            continue
        paths.append(re.sub(r"(:\d+(-\d+)?|#.*)$", "", code).rstrip(".,;"))
    return paths


def examples(text):
    return [word for block in re.findall(r"<!-- docs_test: example (.*?)-->", text) for word in block.split()]


def missing_paths(root, text):
    exempt = examples(text)
    missing = []
    for path in inline_paths(text):
        if "<" in path or any(path.startswith(example) for example in exempt):
            continue
        found = any(root.glob(path)) if "*" in path else (root / path).exists()
        if not found:
            missing.append(path)
    return missing


class Guides(unittest.TestCase):
    def test_the_folder_table_names_every_module_and_only_folders_that_exist(self):
        table = folder_table((ROOT / "docs/architecture.md").read_text(encoding="utf-8"))
        self.assertIsNotNone(table, "docs/architecture.md has no '## Folders' section")
        self.assertEqual(sorted(modules(ROOT) - table), [], "modules the folder table does not name")
        self.assertEqual(sorted(p for p in table if not (ROOT / p).is_dir()), [],
                         "folders the table names that do not exist")

    def test_every_path_the_guides_name_exists(self):
        for guide in GUIDES:
            with self.subTest(guide=guide):
                self.assertEqual(missing_paths(ROOT, (ROOT / guide).read_text(encoding="utf-8")), [])

    def test_the_checks_find_what_they_look_for(self):
        # The readers themselves, on a text of known faults: a relative folder and a missing path.
        text = ("## Folders\n| folder | job |\n|---|---|\n| `src/todo/`, `runtime/` | x |\n| `src/nowhere/` | y |\n"
                "## Next\nSee `src/base/json.h:12`, `src/base/nothing.h` and `frontend/<page>.html`.\n"
                "```\n`src/in/a/block.h`\n```\n")
        self.assertEqual(folder_table(text), {"src/todo/", "src/todo/runtime/", "src/nowhere/"})
        self.assertEqual(missing_paths(ROOT, text), ["src/nowhere/", "src/base/nothing.h"])


if __name__ == "__main__":
    unittest.main()
