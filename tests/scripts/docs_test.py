#!/usr/bin/env python3
"""The guides against the tree, so that they cannot drift from it unseen:
- the folder table of docs/architecture.md names every module and only folders that exist, and its row
  of `src/app/` names every source file there;
- its layer box names the modules below core that the table does, and the build order agrees with the
  table's layers (below core before `core`, the subsystems after it, `app` last);
- every repository path the guides (each Markdown file of docs/, and README.md) write in backticks
  exists: a full path (`src/base/json.h`) from the top, a source file named within its module
  (`native/bridge.h`) under src/;
- every source file a comment in src/ or frontend/ names (`(record_keeping_shell.h)`) exists;
- in docs/architecture.md and docs/adding-a-feature.md, read against the code: every C++ name
  (`snip::CardPresenter`, `add_rows`, `kProgramWindows`) and command (`invoke("rename_pet", ...)`) they
  cite is in the tree; each claim "`X` is included|taken|held [outside `a/` and `b/`] only by `m` and `n`"
  (or "by no module") is what the includes, the headers' parameters and the members show, and a backend
  a module outside app/ includes has such a claim; words the tree can refute are checked against it: a
  wiring mistake "a compile error" while app/ looks state up, counts of look-ups and registrations, fakes
  "only at the platform", an "owner" of a thing more than one module holds, parameter structs "named for
  what they are" while some are called Hooks, Plugs, Parts or Services (each must be named), a
  namespace "in one folder" (each in more must be placed: "`app::` in `src/app/` and `src/core/`"), a
  list of the capabilities, the count and list of page skeletons;
- docs/architecture.md stays about 1,500 words.

In the folder table's first column, a path that begins with a top folder (`src/todo/`) stands on its
own; a shorter one (`runtime/`) is a folder inside the last full path of the same cell. Inline code is
checked outside fenced blocks; a path with a placeholder (`<page>`) is skipped, one with `*` must match
a file. A guide that walks through an example folder that does not exist says so in a comment:
`<!-- docs_test: example src/notes/ tests/notes/ -->`.
"""
import functools
import pathlib
import re
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = tuple(sorted(f"docs/{path.name}" for path in (ROOT / "docs").glob("*.md"))) + ("README.md",)
# The two guides a newcomer reads, whose claims about the code are read against it.
READ_AGAINST_THE_CODE = ("docs/architecture.md", "docs/adding-a-feature.md")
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



# ---- Names: every symbol and command name a guide writes in inline code exists in the tree ----

SEARCHED = ("src", "tests", "tools", "bench", "frontend", "cmake", "scripts")
SEARCHED_FILES = ("CMakeLists.txt", "Makefile")
TEXT_SUFFIXES = {".h", ".cpp", ".js", ".mjs", ".html", ".css", ".py", ".cmake", ".json", ".txt", ""}


def tree_texts(root):
    """The tree's source texts, by path (cached per root)."""
    cache = tree_texts.__dict__.setdefault("cache", {})
    if root not in cache:
        texts = {}
        for top in SEARCHED:
            for path in (root / top).rglob("*"):
                if path.is_file() and path.suffix in TEXT_SUFFIXES and "node_modules" not in path.parts:
                    texts[path] = path.read_text(encoding="utf-8", errors="replace")
        for name in SEARCHED_FILES:
            if (root / name).is_file():
                texts[root / name] = (root / name).read_text(encoding="utf-8", errors="replace")
        cache[root] = texts
    return cache[root]


def word_index(root):
    """Each word of the tree's texts, with the files that hold it (cached per root)."""
    cache = word_index.__dict__.setdefault("cache", {})
    if root not in cache:
        index = {}
        for path, body in tree_texts(root).items():
            for word in set(re.findall(r"\w+", body)):
                index.setdefault(word, []).append(path)
        cache[root] = index
    return cache[root]


def prose(text):
    """The text outside fenced blocks, HTML comments left out."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"<!--.*?-->", "", text, flags=re.S)


SYMBOL = re.compile(r"[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*")


def symbols(text):
    """The C++ names a guide writes in inline code: a qualified name (`snip::CardPresenter`,
    `app_setup::start`), a constant (`kProgramWindows`), a name with an underscore (`add_rows`) or a
    name of two capitals or more (`BrainCalls`); template arguments, a call's `()` and a trailing `&`
    dropped. Plain words (`Result`, `main`) are not taken for names."""
    found = []
    for code in re.findall(r"`([^`\n]+)`", prose(text)):
        name = re.sub(r"<[^<>]*>", "", code).removesuffix("&").removesuffix("()").rstrip(".,;")
        if not SYMBOL.fullmatch(name) or name.isupper() and "_" not in name:
            continue
        last = name.split("::")[-1]
        if "::" in name or "_" in last or re.fullmatch(r"k[A-Z]\w+", last) or len(re.findall(r"[A-Z]", last)) >= 2:
            if not name.endswith("::"):
                found.append(name)
    return found


def declares(text, qualifier):
    return re.search(rf"\bnamespace [\w:]*\b{qualifier}\b|\b(?:class|struct|enum(?: class)?)\s+{qualifier}\b|"
                     rf"\b{qualifier}::", text) is not None


def missing_symbols(root, text):
    """The names `symbols` finds that no file of the tree has: a qualified name's last part must be in a
    file that also declares (or qualifies by) each part before it."""
    exempt = examples(text)
    texts = tree_texts(root)
    missing = []
    for name in dict.fromkeys(symbols(text)):
        if any(name.startswith(example) for example in exempt):
            continue
        *qualifiers, last = name.split("::")
        holding = word_index(root).get(last.lstrip("~"), [])
        if not any(all(declares(texts[path], q) for q in qualifiers) for path in holding):
            missing.append(name)
    return missing


def commands_named(text):
    """The command names a guide writes as a page's call in inline code: `invoke("rename_pet", ...)`."""
    return re.findall(r"invoke\(\"(\w+)\"", " ".join(re.findall(r"`([^`\n]+)`", prose(text))))


def missing_commands(root, text):
    exempt = examples(text)
    rows = "\n".join(body for path, body in tree_texts(root).items() if path.suffix == ".cpp" and "src" in path.parts)
    return [name for name in commands_named(text) if name not in exempt and f'"{name}"' not in rows]


# ---- Who includes, takes or holds what: "`X` is included outside `app/` only by `a` and `b`" ----

@functools.cache
def module_folders(root):
    return sorted((module_name(folder) for folder in modules(root)), key=len, reverse=True)


@functools.cache
def module_of(root, path):
    """The module a source file of src/ belongs to: the deepest module folder holding it."""
    relative = path.relative_to(root / "src").as_posix()
    return next((name for name in module_folders(root) if relative.startswith(name + "/")), None)


def sources(root, headers_only=False):
    suffixes = (".h",) if headers_only else SOURCE
    return {path: body for path, body in tree_texts(root).items()
            if path.suffix in suffixes and (root / "src") in path.parents}


def includers(root, target):
    """The modules whose sources include `target`: a header (`pasteboard/pasteboard.h`) or a module
    (`platform/http`, any header directly in its folder)."""
    found = set()
    for path, body in sources(root).items():
        for header in re.findall(r'#include "([^"]+)"', body):
            if header == target or (header.rsplit("/", 1)[0] == target and not target.endswith(".h")):
                found.add(module_of(root, path))
    target_module = target.rsplit("/", 1)[0] if target.endswith(".h") else target
    return found - {target_module}


def takers(root, target):
    """The modules whose headers take `target` (`Shell&`, `App&`) as a parameter or member."""
    pattern = re.compile(rf"(?<![\w:])(?:[\w]+::)*{re.escape(target)}")
    return {module_of(root, path) for path, body in sources(root, headers_only=True).items() if pattern.search(body)}


def holders(root, target):
    """The modules whose headers keep `target` (`pasteboard::Pasteboard`) as a member: a `std::shared_ptr`,
    a `std::unique_ptr` or a reference, named in full or, within its own namespace, by its own name."""
    space, name = target.rsplit("::", 1)
    held = r"(?:std::(?:shared|unique)_ptr<{0}>|{0}&)\s+\w+_;"
    full = re.compile(held.format(rf"(?:quimbly::)?{re.escape(target)}"))
    short = re.compile(held.format(rf"(?<![\w:]){re.escape(name)}"))
    found = set()
    for path, body in sources(root, headers_only=True).items():
        inside = re.search(rf"^namespace quimbly::{re.escape(space)}(?:::\w+)*\s*\{{", body, re.M)
        if full.search(body) or (inside and short.search(body)):
            found.add(module_of(root, path))
    return found


RELATION = re.compile(r"`([^`]+)` is (included|taken|held)((?: outside (?:`[\w/]+/`(?:,| and| or)? ?)+)?)"
                      r"(?: and the tests)? (?:only by ((?:`[\w/]+`(?:,? and |, |)?)+)|by no module)")


def relations(text):
    """The claims "`X` is included|taken|held [outside `a/` and `b/`] only by `m`, `n` and `o`" (or "by
    no module"), as (target, verb, the folders left out, the modules named)."""
    flat = re.sub(r"\s+", " ", prose(text))
    return [(m.group(1), m.group(2), {f.rstrip("/") for f in re.findall(r"`([\w/]+)`", m.group(3))},
             set(re.findall(r"`([\w/]+)`", m.group(4) or ""))) for m in RELATION.finditer(flat)]


def relation_faults(root, text):
    faults = []
    find = {"included": includers, "taken": takers, "held": holders}
    for target, verb, outside, named in relations(text):
        actual = {m for m in find[verb](root, target) if m and not any(m == o or m.startswith(o + "/") for o in outside)}
        if actual != named:
            faults.append(f"`{target}` is {verb} by {sorted(actual)}, the guide says {sorted(named)}")
    return faults


def backends(root):
    return sorted(name for name in module_folders(root) if name.startswith("platform/"))


def unclaimed_backend_users(root, guides):
    """The backends a module other than `app` includes, with no claim of the guides saying who includes them."""
    claimed = {target for text in guides for target, verb, _, _ in relations(text) if verb == "included"}
    return [f"{backend} is included by {sorted(users)}" for backend in backends(root)
            if (users := includers(root, backend) - {"app"}) and backend not in claimed]


# ---- Refutable words: what a guide may only say while the tree bears it out ----

def app_lookups(root):
    """The registry's look-ups in app/ (`app.state<T>()`): wiring the compiler does not check."""
    return sum(len(re.findall(r"\bstate<[^<>]+(?:<[^<>]*>)?>\(\)", body))
               for path, body in sources(root).items() if module_of(root, path) == "app")


def app_registrations(root):
    return sum(len(re.findall(r"\bmanage(?:<[^<>]+>)?\(", body))
               for path, body in sources(root).items() if module_of(root, path) == "app")


def faked_interfaces(root):
    """The classes of src/ that test doubles in tests/ derive from, by the module that declares them."""
    declared = {}
    for path, body in sources(root, headers_only=True).items():
        for name in re.findall(r"^\s*class (\w+)(?: final)?\s*(?::[^{;]*)?\{", body, re.M):
            if re.search(r"virtual[^;]*=\s*0;", body):
                declared.setdefault(name, set()).add(module_of(root, path))
    faked = {}
    for path, body in tree_texts(root).items():
        if (root / "tests") not in path.parents or path.suffix not in SOURCE:
            continue
        for base in re.findall(r"(?:class|struct) \w+(?: final)?\s*:\s*(?:public |private )?([\w:]+)", body):
            short = base.split("::")[-1]
            if short in declared and not short.endswith(("Test", "Fixture")):
                for module in declared[short]:
                    faked.setdefault(module, set()).add(short)
    return faked


def classes_named(root, word):
    """The classes of src/ whose name is `word` (any case), qualified by their innermost namespace."""
    found = set()
    for path, body in sources(root, headers_only=True).items():
        for match in re.finditer(rf"^(?:class|struct) ({word})\b[^;]*$", body, re.M | re.I):
            spaces = re.findall(r"^namespace quimbly::([\w:]+)", body[:match.start()], re.M)
            if spaces:
                found.add(f"{spaces[-1]}::{match.group(1)}")
    return sorted(found)


def sentences(text):
    """The sentences of the prose: paragraphs, table rows and list items each apart, then split at a full stop."""
    blocks = re.split(r"\n\s*\n|\n(?=\||\s*[-*] |\s*\d+\. )", prose(text))
    return [s for block in blocks for s in re.split(r"(?<=[.:;])\s+(?=[A-Z*`])", re.sub(r"\s+", " ", block))]


def parameter_structs(root):
    """The structs still named for a kind of thing rather than what they are (`Hooks`, `Plugs`, `Parts`,
    `Services`), each as `<namespace or class>::<name>`."""
    found = set()
    for path, body in sources(root, headers_only=True).items():
        for match in re.finditer(r"^(\s*)struct (\w*(?:Hooks|Plugs|Parts|Services))\s*\{", body, re.M):
            before = body[:match.start()]
            outer = re.findall(r"^(?:class|struct) (\w+)[^;]*$", before, re.M) if match.group(1) else []
            scope = outer[-1] if outer else re.findall(r"^namespace ([\w:]+)", before, re.M)[-1].split("::")[-1]
            found.add(f"{scope}::{match.group(2)}")
    return sorted(found)


def namespace_homes(root):
    """Each namespace of src/ with code in it, and the module folders that hold that code (forward
    declarations left out), reduced to the outermost."""
    homes = {}
    for path, body in sources(root).items():
        for match in re.finditer(r"^namespace quimbly::([\w:]+)\s*\{(.*?)^\}", body, re.M | re.S):
            code = re.sub(r"//[^\n]*|^\s*(?:class|struct)\s+\w+;\s*$", "", match.group(2), flags=re.M).strip()
            if code:
                homes.setdefault(match.group(1), set()).add(module_of(root, path))
    return {name: {m for m in found if not any(m.startswith(o + "/") for o in found)} for name, found in homes.items()}


def namespace_faults(root, text):
    """A namespace the guide places ("`snip::` in `src/screen/`", "`app::` in `src/app/` and
    `src/core/`") must have its code in exactly those folders; when a guide says a namespace lives in
    one folder, each namespace in more than one must be placed so."""
    flat = re.sub(r"\s+", " ", prose(text))
    homes = namespace_homes(root)
    placed = {}
    for match in re.finditer(r"`(\w+)::` in ((?:`src/[\w/]+/`(?: and |, )?)+)", flat):
        placed[match.group(1)] = {f.removeprefix("src/").rstrip("/") for f in re.findall(r"`(src/[\w/]+/)`", match.group(2))}
    faults = [f"`{name}::` is in {sorted(homes.get(name, set()))}, the guide says {sorted(folders)}"
              for name, folders in placed.items() if homes.get(name, set()) != folders]
    if re.search(r"namespace lives in one folder", flat):
        faults += [f"`{name.split('::')[0]}::` is in {sorted(found)}, and the guide does not say so"
                   for name, found in sorted(homes.items())
                   if len(found) > 1 and "::" not in name and placed.get(name) != found]
    return faults


def capability_fields(root):
    header = root / "src/app/capabilities.h"
    if not header.exists():
        return None
    text = re.sub(r"//[^\n]*", "", header.read_text(encoding="utf-8"))
    body = re.search(r"struct Capabilities \{(.*?)^\};", text, re.S | re.M)
    if body:
        return re.findall(r"std::function<.*?>\s+(\w+);", body.group(1), re.S)
    # Each capability a method of `Offered`.
    body = re.search(r"class Offered \{(.*?)^ private:", text, re.S | re.M)
    if body:
        return re.findall(r"(\w+)\([^;{}]*\)\s*(?:const)?\s*;", body.group(1))
    raise AssertionError("src/app/capabilities.h lists its capabilities in no form this check reads")


def capability_faults(root, text):
    """A list in parentheses in a sentence about the capabilities must count as many as
    `capabilities::Capabilities` has fields, and each name in code must be one of them."""
    fields = capability_fields(root)
    if fields is None:
        return []
    faults = []
    for sentence in sentences(text):
        if not re.search(r"[Cc]apabilit|offers others", re.sub(r"`[^`]*`", "", sentence)):
            continue
        for listed in re.findall(r"\(([^()]*)\)", sentence):
            items = [item for item in re.split(r", (?:and )?| and ", listed) if item.strip()]
            if len(items) < 2:
                continue
            named = [code for item in items for code in re.findall(r"`(\w+)`", item)]
            if len(items) != len(fields) or any(name not in fields for name in named):
                faults.append(f"({listed}): {len(items)} capabilities, the code has {len(fields)}: {', '.join(fields)}")
    return faults


# About ten minutes of reading with adding-a-feature.md.
ARCHITECTURE_WORDS = 1600


def words(text):
    """The words of a text: its tokens holding a letter or digit (a table's bars left out)."""
    return len([token for token in text.split() if re.search(r"\w", token)])


NUMBERS = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9, "ten": 10,
           "eleven": 11, "twelve": 12}


def refuted(root, text):
    """The guide's words the tree refutes, as sentences."""
    flat = re.sub(r"\s+", " ", prose(text))
    faults = []
    lookups, registrations = app_lookups(root), app_registrations(root)
    if re.search(r"wiring mistake[^.]*compile error", flat) and lookups:
        faults.append(f"a wiring mistake is said to be a compile error, but app/ makes {lookups} look-ups in the registry")
    for said in re.findall(r"(\d+) (?:state )?look-ups", flat):
        if int(said) != lookups:
            faults.append(f"the guide counts {said} look-ups in app/, the code makes {lookups}")
    for said in re.findall(r"(\d+) registrations", flat):
        if int(said) != registrations:
            faults.append(f"the guide counts {said} registrations in app/, the code makes {registrations}")
    faked = faked_interfaces(root)
    if re.search(r"fakes? only at the platform", flat, re.I):
        beyond = sorted(f"{module}: {', '.join(sorted(names))}" for module, names in faked.items()
                        if module != "platform" and not module.startswith("platform/"))
        if beyond:
            faults.append(f"fakes are said to stand only at the platform, but tests fake {'; '.join(beyond)}")
    for match in re.finditer(r"(?:owns|one owner of) the (\w+)", flat):
        for name in classes_named(root, match.group(1)):
            if len(found := holders(root, name)) > 1:
                faults.append(f"'{match.group(0)}': {name} is held by {sorted(found)}")
    structs = parameter_structs(root)
    if re.search(r"not `(?:Hooks|Plugs|Parts|Services)`|named for what (?:it is|they are)", flat):
        faults += [f"{name} is a parameter struct the guide does not name" for name in structs
                   if not re.search(rf"`[\w:]*{re.escape(name)}`", flat)]
    for match in re.finditer(r"\b(\w+) skeletons \(([^()]*)\)", flat):
        listed = set(re.findall(r"`(\w+)`", match.group(2)))
        pages = {path.stem for path in (root / "frontend").glob("*.html")}
        if listed != pages or NUMBERS.get(match.group(1).lower(), -1) != len(pages):
            faults.append(f"{match.group(0)}: the pages are {sorted(pages)}")
    return faults + namespace_faults(root, text) + capability_faults(root, text)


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

    def test_every_name_the_guides_use_exists(self):
        for guide in READ_AGAINST_THE_CODE:
            with self.subTest(guide=guide):
                text = (ROOT / guide).read_text(encoding="utf-8")
                self.assertEqual(missing_symbols(ROOT, text), [], "names no file of the tree has")
                self.assertEqual(missing_commands(ROOT, text), [], "commands no row has")

    def test_who_includes_takes_or_holds_what_is_as_the_guides_say(self):
        guides = [(ROOT / guide).read_text(encoding="utf-8") for guide in READ_AGAINST_THE_CODE]
        for guide, text in zip(READ_AGAINST_THE_CODE, guides):
            with self.subTest(guide=guide):
                self.assertEqual(relation_faults(ROOT, text), [])
        self.assertEqual(unclaimed_backend_users(ROOT, guides), [],
                         "backends used outside app/ that no guide's 'is included ... only by' names")

    def test_no_word_of_the_guides_is_refuted_by_the_tree(self):
        for guide in READ_AGAINST_THE_CODE:
            with self.subTest(guide=guide):
                self.assertEqual(refuted(ROOT, (ROOT / guide).read_text(encoding="utf-8")), [])


    def test_the_architecture_guide_reads_in_a_few_minutes(self):
        self.assertLessEqual(words((ROOT / "docs/architecture.md").read_text(encoding="utf-8")), ARCHITECTURE_WORDS)

    def test_the_claim_readers_find_what_they_look_for(self):
        # A small tree: a backend two modules include, a header held by two, a catch-all struct, a
        # namespace in two folders, three capabilities and two pages.
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            files = {
                "src/platform/module.cmake": "", "src/platform/http/module.cmake": "", "src/a/module.cmake": "",
                "src/b/module.cmake": "", "src/app/module.cmake": "",
                "src/platform/http/server.h": "namespace quimbly::platform::http {\nclass Server {};\n}\n",
                "src/a/a.h": '#include "platform/http/server.h"\n#include "b/board.h"\nnamespace quimbly::a {\n'
                             "struct Hooks {\n  int x;\n};\nclass User {\n  std::shared_ptr<b::Board> board_;\n};\n}\n",
                "src/b/board.h": "namespace quimbly::b {\nclass Board {\n virtual void f() = 0;\n};\n"
                                 "class Keeper {\n  std::unique_ptr<Board> board_;\n};\n}\nnamespace quimbly::a {\nint y;\n}\n",
                "src/app/capabilities.h": "struct Capabilities {\n  std::function<void()> speak;\n  std::function<int()> voice;\n"
                                          "  std::function<int(int)> catalog;\n};\n",
                "src/app/main.cpp": '#include "platform/http/server.h"\nint main() { state<X>(); manage(x); }\n',
                "frontend/pet.html": "", "frontend/chat.html": "",
                "tests/b/board_test.cpp": "class FakeBoard : public b::Board {};\n",
            }
            for name, body in files.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(body)
            text = ("`platform/http` is included outside `app/` only by `a`. `b::Board` is held only by `a`. "
                    "`App&` is taken by no module. See `b::Keeper`, `b::Nothing`, `invoke(\"gone\", {})`.\n\n"
                    "A wiring mistake is a compile error. There are 2 state look-ups. Fakes only at the platform. "
                    "The keeper owns the board. Each parameter is named for what it is (`a::Hooks` aside). "
                    "A namespace lives in one folder (`b::` in `src/b/`). The capabilities (`speak`, `voice`). "
                    "Three skeletons (`pet`, `chat`, `clock`).\n")
            self.assertEqual(missing_symbols(root, text), ["b::Nothing"])
            self.assertEqual(missing_commands(root, text), ["gone"])
            self.assertEqual(relation_faults(root, text), ["`b::Board` is held by ['a', 'b'], the guide says ['a']"])
            self.assertEqual(unclaimed_backend_users(root, ["no claims"]), ["platform/http is included by ['a']"])
            self.assertEqual(refuted(root, text), [
                "a wiring mistake is said to be a compile error, but app/ makes 1 look-ups in the registry",
                "the guide counts 2 look-ups in app/, the code makes 1",
                "fakes are said to stand only at the platform, but tests fake b: Board",
                "'owns the board': b::Board is held by ['a', 'b']",
                "Three skeletons (`pet`, `chat`, `clock`): the pages are ['chat', 'pet']",
                "`a::` is in ['a', 'b'], and the guide does not say so",
                "(`speak`, `voice`): 2 capabilities, the code has 3: speak, voice, catalog",
            ])
            self.assertEqual(words("| `src/a/` | a job |\n|---|---|"), 3)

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
