#!/usr/bin/env python3
"""scripts/skip-reasons: every skipped test of a ctest report is listed with the reason it gave."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "skip-reasons"

# A report as ctest writes it: a GoogleTest skip with a two-line message, a test skipped by its exit
# code that printed its reason, one skipped with no output, and a test that ran.
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="0" disabled="0" skipped="3">
  <testcase name="gtk.Shell.OpensWindow" classname="gtk" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>Running main() from gmock_main.cc
[ RUN      ] Shell.OpensWindow
/src/tests/platform/gtk/shell_test.cpp:40: Skipped
Xvfb is not installed:
run scripts/bootstrap
[  SKIPPED ] Shell.OpensWindow (0 ms)
</system-out>
  </testcase>
  <testcase name="e2e.pet_page" classname="e2e" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>SKIP: chromium is missing
</system-out>
  </testcase>
  <testcase name="quiet" classname="quiet" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
  </testcase>
  <testcase name="base.Json.Reads" classname="base" status="run">
    <system-out>[       OK ] Json.Reads (0 ms)</system-out>
  </testcase>
</testsuite>
"""


class SkipReasons(unittest.TestCase):
    def run_script(self, report):
        with tempfile.TemporaryDirectory() as build:
            if report is not None:
                (pathlib.Path(build) / "Testing").mkdir()
                (pathlib.Path(build) / "Testing" / "junit.xml").write_text(report, encoding="utf-8")
            done = subprocess.run([sys.executable, str(SCRIPT), build], capture_output=True, text=True,
                                  timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_lists_each_skipped_test_with_its_reason(self):
        self.assertEqual(self.run_script(REPORT).splitlines(), [
            "Skipped tests (3), and why:",
            "  gtk.Shell.OpensWindow: Xvfb is not installed: run scripts/bootstrap",
            "  e2e.pet_page: SKIP: chromium is missing",
            "  quiet: SKIP_RETURN_CODE=77",
        ])

    def test_prints_nothing_without_skips_or_without_a_report(self):
        ran_only = REPORT.split("<testcase name=\"gtk")[0] + "</testsuite>"
        self.assertEqual(self.run_script(ran_only), "")
        self.assertEqual(self.run_script(None), "")


if __name__ == "__main__":
    unittest.main()
