#!/usr/bin/env python3
"""The guides against the tree, so that they cannot drift from it unseen:
- the folder table of docs/architecture.md names every module and only folders that exist, and its row
  of `src/app/` names every source file there;
- its layer box names the modules below core that the table does, and the build order agrees with the
  table's layers (below core before `core`, the subsystems after it, `app` last);
- every repository path the guides (each Markdown file of docs/, and README.md) write in backticks
  exists: a full path (`src/base/json.h`) from the top, a source file named within its module
  (`native/bridge.h`) under src/;
- every source file a comment in src/ or frontend/ names (`(record_keeping_shell.h)`) exists.

In the folder table's first column, a path that begins with a top folder (`src/todo/`) stands on its
own; a shorter one (`runtime/`) is a folder inside the last full path of the same cell. Inline code is
checked outside fenced blocks; a path with a placeholder (`<page>`) is skipped, one with `*` must match
a file. A guide that walks through an example folder that does not exist says so in a comment:
`<!-- docs_test: example src/notes/ tests/notes/ -->`.
"""
import pathlib
import re
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = tuple(sorted(f"docs/{path.name}" for path in (ROOT / "docs").glob("*.md"))) + ("README.md",)
TOP = ("src/", "frontend/", "tests/", "docs/", "scripts/", "apps/", "resources/", "tools/", "bench/", "cmake/")
CHECKED = ("src/", "frontend/", "tests/", "docs/", "scripts/")
SOURCE = (".h", ".cpp")
# The files a comment may name: source files, pages and scripts.
NAMED_IN_COMMENTS = r"[\w./-]*\w\.(?:h|cpp|js|mjs|html|css|md|py)\b"
# Libraries a comment names by their own name, not files of this tree.
LIBRARIES = {"pdf.js"}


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


def folder_rows(text):
    """The table's rows as (folders, layer, job): the folders as full paths ending in "/"."""
    section = re.search(r"^## Folders\n(.*?)(?=^## )", text, re.S | re.M)
    rows = []
    for line in (section.group(1).splitlines() if section else []):
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [cell.strip() for cell in line.split("|")[1:-1]]
        if len(cells) < 3:
            continue
        rows.append((folder_table(f"## Folders\n| {cells[0]} |\n## End\n"), cells[1], cells[2]))
    return rows


def layer_box(text):
    """The layer box under "## Layers": each line's layer name and, after a colon, the modules it lists."""
    section = re.search(r"^## Layers\n.*?^```\n(.*?)^```", text, re.S | re.M)
    box = {}
    for line in (section.group(1).splitlines() if section else []):
        match = re.match(r"(\(below core\)|\S+)\s+(.*)$", line)
        if match:
            listed = match.group(2).split(":", 1)
            box[match.group(1).strip("()")] = [word.strip() for word in listed[1].split(",")] if len(listed) == 2 else []
    return box


def module_name(folder):
    return folder.removeprefix("src/").rstrip("/")


def build_order(root):
    """QUIMBLY_MODULES of the top CMakeLists.txt, the backends' variable left out."""
    cmake = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    listed = re.search(r"set\(QUIMBLY_MODULES (.*?)\)", cmake, re.S).group(1)
    return [word for word in listed.split() if not word.startswith("${")]


def layer_faults(root, text):
    """Where the layer box, the folder table and the build order disagree, as sentences."""
    faults = []
    rows = folder_rows(text)
    below = {module_name(folder) for folders, layer, _ in rows if layer == "below core" for folder in folders}
    boxed = set(layer_box(text).get("below core", []))
    faults += [f"the layer box lists {name} below core, the table does not" for name in sorted(boxed - below)]
    faults += [f"the table puts {name} below core, the layer box does not list it" for name in sorted(below - boxed)]
    order = build_order(root)
    place = {name: i for i, name in enumerate(order)}
    for folders, layer, _ in rows:
        for folder in folders:
            name = module_name(folder)
            if name not in place or "core" not in place:
                continue
            if layer == "below core" and place[name] > place["core"]:
                faults.append(f"{name} is below core in the table but built after core")
            if layer == "subsystem" and place[name] < place["core"]:
                faults.append(f"{name} is a subsystem in the table but built before core")
            if layer == "app" and name != order[-1]:
                faults.append(f"{name} is the app in the table but not built last")
    return faults


def app_files_unnamed(root, text):
    """The source files of src/app/ (by name, without ending) that the table's row of src/app/ does not name."""
    row = next((job for folders, _, job in folder_rows(text) if "src/app/" in folders), "")
    named = set(re.findall(r"`([\w.]+)`", row))
    stems = {path.stem for path in (root / "src/app").iterdir() if path.suffix in SOURCE}
    return sorted(stem for stem in stems if stem not in named and f"{stem}.cpp" not in named and f"{stem}.h" not in named)


def inline_paths(text):
    """The repository paths written in inline code outside fenced blocks, without line numbers or anchors."""
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    paths = []
    for code in re.findall(r"`([^`\n]+)`", prose):
        if not code.startswith(CHECKED) or " " in code:
            continue
        paths.append(re.sub(r"(:\d+(-\d+)?|#.*)$", "", code).rstrip(".,;"))
    return paths


def module_paths(root, text):
    """The source files written in inline code by their path within src/ (`native/bridge.h`), as full paths."""
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    folders = {path.name for path in (root / "src").iterdir() if path.is_dir()}
    paths = []
    for code in re.findall(r"`([^`\n]+)`", prose):
        code = re.sub(r"(:\d+(-\d+)?|#.*)$", "", code).rstrip(".,;")
        if " " in code or code.startswith(TOP) or "/" not in code or not code.endswith(SOURCE):
            continue
        if code.split("/")[0] in folders:
            paths.append("src/" + code)
    return paths


def examples(text):
    return [word for block in re.findall(r"<!-- docs_test: example (.*?)-->", text) for word in block.split()]


def missing_paths(root, text):
    exempt = examples(text)
    missing = []
    for path in inline_paths(text) + module_paths(root, text):
        if "<" in path or any(path.startswith(example) for example in exempt):
            continue
        found = any(root.glob(path)) if "*" in path else (root / path).exists()
        if not found:
            missing.append(path)
    return missing


def comments(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    if path.suffix in SOURCE or path.suffix in (".js", ".mjs"):
        return re.findall(r"//[^\n]*", text) + re.findall(r"/\*.*?\*/", text, re.S)
    if path.suffix == ".css":
        return re.findall(r"/\*.*?\*/", text, re.S)
    return re.findall(r"<!--.*?-->", text, re.S)


def missing_in_comments(root, files):
    """Files named in the comments of `files` that exist nowhere, as "<file>: <name>". A name with a folder
    is looked for under the commenting file's folder and each folder above it, then under src/ and
    frontend/; a bare name anywhere in the tree, or in a system header the file includes."""
    known = {path.name for path in root.rglob("*") if path.is_file() and not (set(path.relative_to(root).parts) & {".git", "build"})}
    missing = []
    for path in files:
        text = path.read_text(encoding="utf-8", errors="replace")
        included = set(re.findall(r"#include <([^>]+)>", text))
        for comment in comments(path):
            for name in re.findall(NAMED_IN_COMMENTS, comment):
                if name.startswith("/") or name in LIBRARIES or any(header.endswith(name) for header in included):
                    continue
                if "/" in name:
                    bases = [*path.parents, root / "src", root / "frontend"]
                    found = any((base / name).exists() for base in bases)
                else:
                    found = name in known
                if not found:
                    missing.append(f"{path.relative_to(root).as_posix()}: {name}")
    return missing


def commented_files(root):
    return [path for pattern in ("src/**/*.h", "src/**/*.cpp", "frontend/**/*.js", "frontend/**/*.css", "frontend/*.html")
            for path in sorted(root.glob(pattern))]


class Guides(unittest.TestCase):
    def test_the_folder_table_names_every_module_and_only_folders_that_exist(self):
        table = folder_table((ROOT / "docs/architecture.md").read_text(encoding="utf-8"))
        self.assertIsNotNone(table, "docs/architecture.md has no '## Folders' section")
        self.assertEqual(sorted(modules(ROOT) - table), [], "modules the folder table does not name")
        self.assertEqual(sorted(p for p in table if not (ROOT / p).is_dir()), [],
                         "folders the table names that do not exist")

    def test_the_app_row_names_every_file_of_the_app(self):
        text = (ROOT / "docs/architecture.md").read_text(encoding="utf-8")
        self.assertEqual(app_files_unnamed(ROOT, text), [], "files of src/app/ the folder table's row does not name")

    def test_the_layer_box_the_table_and_the_build_order_agree(self):
        text = (ROOT / "docs/architecture.md").read_text(encoding="utf-8")
        self.assertIn("below core", layer_box(text), "the layer box has no '(below core)' line")
        self.assertEqual(layer_faults(ROOT, text), [])

    def test_every_file_a_comment_names_exists(self):
        self.assertEqual(missing_in_comments(ROOT, commented_files(ROOT)), [])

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
        # A source file named within its module, and the prose around paths left alone.
        self.assertEqual(missing_paths(ROOT, "`base/json.h`, `base/gone.h`, `brain/shared-v1`, `a/b c.h`"),
                         ["src/base/gone.h"])

    def test_the_layer_checks_find_what_they_look_for(self):
        # A box that lists a module the table does not put below core, and misses one it does; a table
        # that puts a module after core below it, and the top not last.
        text = ("## Layers\n\n```\napp          the top\ncore         the framework\n"
                "(below core) a few: native, wardrobe\nbase         JSON\n```\n"
                "## Folders\n| folder | layer | job |\n|---|---|---|\n"
                "| `src/native/`, `src/history/` | below core | x |\n| `src/todo/` | below core | y |\n"
                "| `src/base/` | app | z |\n| `src/app/` | app | `main` |\n## Next\n")
        self.assertEqual(layer_box(text)["below core"], ["native", "wardrobe"])
        self.assertEqual(layer_faults(ROOT, text), [
            "the layer box lists wardrobe below core, the table does not",
            "the table puts history below core, the layer box does not list it",
            "the table puts todo below core, the layer box does not list it",
            "todo is below core in the table but built after core",
            "base is the app in the table but not built last",
        ])
        self.assertIn("app_setup", app_files_unnamed(ROOT, text))
        self.assertNotIn("main", app_files_unnamed(ROOT, text))

    def test_the_comment_check_finds_what_it_looks_for(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            (root / "src/platform/sim").mkdir(parents=True)
            (root / "src/platform/shell.h").write_text("// Both keep their books alike (record_keeping_shell.h).\n")
            (root / "src/platform/record_keeping_shell.h").write_text("// See sim/shell.h and gone.h.\n")
            (root / "src/platform/sim/shell.h").write_text(
                "#include <gdk/gdkx.h>\n// Served as quimbly://app/pet.html; gdkx.h, pdf.js and sim/none.cpp.\n")
            files = commented_files(root)
            self.assertEqual(missing_in_comments(root, files),
                             ["src/platform/record_keeping_shell.h: gone.h", "src/platform/sim/shell.h: sim/none.cpp"])


if __name__ == "__main__":
    unittest.main()
