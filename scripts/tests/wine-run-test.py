#!/usr/bin/env python3
"""Tests of scripts/wine-run: how it starts a Windows program, with a stand-in for wine."""

import os
import subprocess
import tempfile
import unittest

WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine-run")

# Linux's personality flag that turns address randomisation off (ADDR_NO_RANDOMIZE).
ADDR_NO_RANDOMIZE = 0x0040000

# Prints what wine would start with: its personality and its debug channels.
STAND_IN = """#!/bin/sh
echo "personality $(cat /proc/self/personality)"
echo "WINEDEBUG $WINEDEBUG"
echo "args $*"
"""


class WineRunTest(unittest.TestCase):
    def test_a_program_starts_without_address_randomisation_and_with_wines_errors_on(self):
        # Wine's loader sits at a fixed address; with randomisation its heap may cover the page
        # wine must map at 0x7ffe0000, and the program ends before main without a word.
        with tempfile.TemporaryDirectory() as folder:
            stand_in = os.path.join(folder, "wine64")
            with open(stand_in, "w") as out:
                out.write(STAND_IN)
            os.chmod(stand_in, 0o755)
            prefix = os.path.join(folder, "prefix")
            os.makedirs(prefix)
            # A prefix that exists already: no wineboot.
            open(os.path.join(prefix, "system.reg"), "w").close()
            result = subprocess.run(
                [WINE_RUN, "--prefix", prefix, "program.exe", "--flag"],
                env=dict(os.environ, ORVANE_WINE64=stand_in), capture_output=True, text=True,
                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
        self.assertTrue(int(lines["personality"], 16) & ADDR_NO_RANDOMIZE, result.stdout)
        self.assertIn("err+all", lines["WINEDEBUG"].split(","), result.stdout)
        self.assertEqual(lines["args"], "program.exe --flag")


if __name__ == "__main__":
    unittest.main()
