#!/usr/bin/env python3
"""Deliver a finished package to Quimbly through its inbox, and wait for the answer.

Usage:
    python3 deliver.py PACKAGE_FOLDER [--name NAME] [--wait SECONDS] [--data DATA_DIR]

PACKAGE_FOLDER holds the package at its top level: pet.json (a pet), outfit.json (an outfit for a pet
already in the library) or teaching.json (new actions), with the pictures they name beside them.

How the inbox works:
  1. The package is copied into <data>/inbox/.tmp-<name>/ (Quimbly never reads a ".tmp-" folder).
  2. That folder is renamed to <data>/inbox/<name>/ in one step, so Quimbly only ever sees it whole.
  3. Quimbly looks at the inbox every 5 seconds. It answers with
       <data>/inbox/.done-<name>.json        taken in (the receipt, a JSON object), or
       <data>/inbox/.failed-<name>/error.txt  refused (the reason, as text).
     This script waits for either, prints it, and removes the receipt it has read.
     When Quimbly is not running, the delivery stays queued and is taken in at its next start.

Quimbly refuses symbolic links anywhere in a package: copy real files into it.

The data directory is $QUIMBLY_DATA when set, else the Linux data folder:
$XDG_DATA_HOME/app.quimbly.desktop, or ~/.local/share/app.quimbly.desktop.

Exit status: 0 taken in, 1 refused, 2 bad use, 3 still queued when the wait ended.
Only the Python standard library is used.
"""

import argparse
import json
import os
import re
import shutil
import sys
import time

IDENTIFIER = "app.quimbly.desktop"
MARKERS = ("tool.json", "pet.json", "teaching.json", "outfit.json")


def data_dir():
    override = os.environ.get("QUIMBLY_DATA")
    if override:
        return os.path.abspath(override)
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, IDENTIFIER)


def delivery_name(folder, wanted):
    stem = wanted or os.path.basename(os.path.normpath(folder))
    stem = re.sub(r"[^A-Za-z0-9_-]+", "-", stem).strip("-") or "package"
    return "%s-%d" % (stem[:48], int(time.time() * 1000))


def check_package(folder):
    if not os.path.isdir(folder) or os.path.islink(folder):
        return "not a folder: %s" % folder
    if not any(os.path.isfile(os.path.join(folder, marker)) for marker in MARKERS):
        return "no pet.json, outfit.json or teaching.json in %s" % folder
    for root, dirs, files in os.walk(folder):
        for entry in dirs + files:
            path = os.path.join(root, entry)
            if os.path.islink(path):
                return "symbolic links are refused, copy the file instead: %s" % path
    return None


def deliver(folder, name, inbox):
    os.makedirs(inbox, exist_ok=True)
    staging = os.path.join(inbox, ".tmp-" + name)
    target = os.path.join(inbox, name)
    shutil.copytree(folder, staging, ignore=shutil.ignore_patterns("__pycache__", "*.pyc", ".DS_Store"))
    os.rename(staging, target)
    return target


def wait_for_answer(inbox, name, seconds):
    done = os.path.join(inbox, ".done-%s.json" % name)
    failed = os.path.join(inbox, ".failed-%s" % name, "error.txt")
    deadline = time.monotonic() + seconds
    while True:
        if os.path.isfile(done):
            with open(done, encoding="utf-8") as receipt:
                arrival = json.load(receipt)
            os.remove(done)
            return 0, json.dumps(arrival, ensure_ascii=False)
        if os.path.isfile(failed):
            with open(failed, encoding="utf-8") as reason:
                return 1, reason.read()
        if time.monotonic() >= deadline:
            return 3, "queued: Quimbly takes it in at its next look at the inbox"
        time.sleep(0.5)


def main(argv):
    parser = argparse.ArgumentParser(description="Deliver a package to Quimbly's inbox.")
    parser.add_argument("package", help="the package folder")
    parser.add_argument("--name", help="a name for the delivery (letters, digits, - and _)")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds to wait for the answer (0: do not wait)")
    parser.add_argument("--data", help="Quimbly's data directory (default: $QUIMBLY_DATA or the Linux data folder)")
    options = parser.parse_args(argv)

    problem = check_package(options.package)
    if problem:
        print(problem, file=sys.stderr)
        return 2
    root = os.path.abspath(options.data) if options.data else data_dir()
    inbox = os.path.join(root, "inbox")
    name = delivery_name(options.package, options.name)
    deliver(options.package, name, inbox)
    print("delivered: %s" % os.path.join(inbox, name))
    if options.wait <= 0:
        return 3
    status, text = wait_for_answer(inbox, name, options.wait)
    print(("taken in: " if status == 0 else "refused: " if status == 1 else "") + text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
