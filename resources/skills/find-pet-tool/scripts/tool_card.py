#!/usr/bin/env python3
"""Propose a lookup tool to Quimbly through its inbox, and read what became of the proposal.

Usage:
    python3 tool_card.py list
    python3 tool_card.py propose ID --reason "One short sentence." [--wait SECONDS] [--data DATA_DIR]
    python3 tool_card.py status TICKET [--data DATA_DIR]

`list` prints the catalogue (catalog.json beside this folder): only these tools can be proposed.
`propose` delivers a tool card: the folder <data>/inbox/tool-<32 hex digits>/ (the ticket) holding
only tool.json, {"id": ..., "reason": ...}, written as .tmp-<ticket>/ and renamed in one step. It
waits for Quimbly's answer:
  .done-<ticket>.json          received: the card waits for the user in Quimbly's settings
  .failed-<ticket>/error.txt   refused, with the reason
  .decision-<ticket>.json      the user's decision: "enabled" or "discarded"
`status` reads these receipts again later (the decision comes when the user gets to it).

The reason must be one short plain sentence in Chinese or English: letters and spaces with
ordinary punctuation, no digits, links or account names, at most 100 characters, a full stop only
at the end. The data directory is $QUIMBLY_DATA when set, else $XDG_DATA_HOME/app.quimbly.desktop
(by default ~/.local/share/app.quimbly.desktop). Only the Python standard library is used.

Exit status: 0 received or enabled, 1 refused or discarded, 2 bad use, 3 no answer yet.
"""

import argparse
import json
import os
import re
import sys
import time
import unicodedata
import uuid

IDENTIFIER = "app.quimbly.desktop"
CATALOG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "catalog.json")
TICKET = re.compile(r"^tool-[0-9a-f]{32}$")
PUNCTUATION = set(" ，。、！？,.!?'-ー・")


def data_dir():
    override = os.environ.get("QUIMBLY_DATA")
    if override:
        return os.path.abspath(override)
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, IDENTIFIER)


def catalog():
    with open(CATALOG, encoding="utf-8") as handle:
        return json.load(handle)


def plain_reason(reason):
    text = reason.strip()
    if not 1 <= len(text) <= 100:
        return False
    if any(not (unicodedata.category(c).startswith("L") or c in PUNCTUATION) for c in text):
        return False
    return "." not in text.rstrip(".!?")


def read_receipts(inbox, ticket):
    """(status, text) from the receipts of a ticket, the decision first; None when there is none."""
    decision = os.path.join(inbox, ".decision-%s.json" % ticket)
    done = os.path.join(inbox, ".done-%s.json" % ticket)
    failed = os.path.join(inbox, ".failed-%s" % ticket, "error.txt")
    if os.path.isfile(decision):
        with open(decision, encoding="utf-8") as handle:
            answer = json.load(handle)
        return (0 if answer.get("status") == "enabled" else 1), "decided: %s" % json.dumps(answer, ensure_ascii=False)
    if os.path.isfile(failed):
        with open(failed, encoding="utf-8") as handle:
            return 1, "refused: %s" % handle.read()
    if os.path.isfile(done):
        with open(done, encoding="utf-8") as handle:
            answer = json.load(handle)
        return 0, "received: %s (the user decides in Quimbly's settings)" % json.dumps(answer, ensure_ascii=False)
    return None


def propose(inbox, card_id, reason):
    ticket = "tool-" + uuid.uuid4().hex
    staging = os.path.join(inbox, ".tmp-" + ticket)
    os.makedirs(staging)
    with open(os.path.join(staging, "tool.json"), "w", encoding="utf-8") as handle:
        json.dump({"id": card_id, "reason": reason.strip()}, handle, ensure_ascii=False)
    os.rename(staging, os.path.join(inbox, ticket))
    return ticket


def main(argv):
    parser = argparse.ArgumentParser(description="Propose a lookup tool to Quimbly.")
    parser.add_argument("--data", help="Quimbly's data directory")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list")
    offer = commands.add_parser("propose")
    offer.add_argument("id")
    offer.add_argument("--reason", required=True)
    offer.add_argument("--wait", type=float, default=30.0)
    look = commands.add_parser("status")
    look.add_argument("ticket")
    options = parser.parse_args(argv)
    inbox = os.path.join(os.path.abspath(options.data) if options.data else data_dir(), "inbox")
    rows = catalog()

    if options.command == "list":
        for row in rows:
            key = " (needs the user's key for the service)" if row["auth"] == "bearer" else ""
            # A service whose address Quimbly does not know yet cannot be used, even once accepted.
            reach = "" if row.get("url") else " (not connectable yet)"
            print("%-12s %s: %s %s%s%s" % (row["id"], row["name"], row["use"], row["data"], key, reach))
        return 0
    if options.command == "status":
        if not TICKET.match(options.ticket):
            print("a ticket is tool- and 32 hexadecimal digits", file=sys.stderr)
            return 2
        answer = read_receipts(inbox, options.ticket)
        print(answer[1] if answer else "no answer yet: %s" % options.ticket)
        return answer[0] if answer else 3

    if options.id not in {row["id"] for row in rows}:
        print("not in the catalogue: %s (see: tool_card.py list)" % options.id, file=sys.stderr)
        return 2
    if not plain_reason(options.reason):
        print("the reason must be one short plain sentence: letters, spaces and punctuation, no digits or links",
              file=sys.stderr)
        return 2
    os.makedirs(inbox, exist_ok=True)
    ticket = propose(inbox, options.id, options.reason)
    print("ticket: %s" % ticket)
    deadline = time.monotonic() + max(options.wait, 0)
    while True:
        answer = read_receipts(inbox, ticket)
        if answer:
            print(answer[1])
            return answer[0]
        if time.monotonic() >= deadline:
            print("no answer yet; ask again later: tool_card.py status %s" % ticket)
            return 3
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
