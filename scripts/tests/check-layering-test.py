#!/usr/bin/env python3
"""Tests of scripts/check-layering on small fixture trees written to a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layering")

# Two modules, low below high, with tests and a shared testing/ folder; the order names the
# modules that tests below add (kit/top, plugin, plugin/ui), JUCE from plugin on.
ORDER = """\
order: kit/low kit/high kit/top plugin plugin/ui
juce: plugin
"""
MANIFEST = ORDER + """\
kit/low: 
kit/low/tests: testing
kit/high: kit/low
kit/high/tests: testing
testing: kit/low
testing/tests: 
"""

CLEAN_TREE = {
    "kit/low/Low.h": '#include "kit/low/detail/LowInternals.h"\n',
    "kit/low/detail/LowInternals.h": "",
    "kit/low/tests/LowTest.cpp": '#include "kit/low/Low.h"\n#include "testing/Helper.h"\n',
    "kit/high/High.h": '#include "kit/low/Low.h"\n#include <vector>\n',
    "kit/high/High.cpp": '#include "kit/high/High.h"\n',
    "testing/Helper.h": '#include "kit/low/Low.h"\n',
    "bench/HighBench.cpp": '#include "kit/high/High.h"\n#include "testing/Helper.h"\n',
}


def run_checker(files, manifest=MANIFEST):
    with tempfile.TemporaryDirectory() as top:
        for relative, text in files.items():
            path = os.path.join(top, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        manifest_path = os.path.join(top, "manifest.txt")
        with open(manifest_path, "w", encoding="utf-8") as out:
            out.write(manifest)
        result = subprocess.run([sys.executable, CHECKER, top, manifest_path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True)
        return result.returncode, result.stdout


def with_file(relative, text):
    files = dict(CLEAN_TREE)
    files[relative] = files.get(relative, "") + text
    return files


class CheckLayeringTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_checker(CLEAN_TREE)
        self.assertEqual(code, 0, out)

    def test_refused_lines(self):
        cases = [
            ("upward include", "kit/low/Low.cpp", '#include "kit/high/High.h"\n',
             "kit/low/Low.cpp:1: kit/low may not include kit/high/High.h"),
            ("another module's detail header", "kit/high/High.cpp",
             '#include "kit/low/detail/LowInternals.h"\n',
             "kit/high/High.cpp:2: kit/high may not include kit/low/detail/LowInternals.h"),
            ("testing outside tests", "kit/high/High.cpp", '#include "testing/Helper.h"\n',
             "kit/high/High.cpp:2: kit/high may not include testing/Helper.h"),
            ("undeclared module in tests", "kit/low/tests/LowTest.cpp",
             '#include "kit/high/High.h"\n',
             "kit/low/tests/LowTest.cpp:3: kit/low may not include kit/high/High.h"),
            ("module unknown to the build", "kit/high/High.h", '  # include "plugin/Thing.h"\n',
             "kit/high/High.h:3: kit/high may not include plugin/Thing.h"),
            ("another module's test helper", "kit/high/tests/HighTest.cpp",
             '#include "kit/low/tests/LowHelper.h"\n',
             "kit/high/tests/HighTest.cpp:1: kit/high may not include kit/low/tests/LowHelper.h"),
            ("detail header from a top-level program", "bench/HighBench.cpp",
             '#include "kit/low/detail/LowInternals.h"\n',
             "bench/HighBench.cpp:3: bench may not include kit/low/detail/LowInternals.h"),
        ]
        for name, relative, text, expected in cases:
            with self.subTest(name):
                code, out = run_checker(with_file(relative, text))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_transitive_module_must_be_declared(self):
        # top declares high only; using low (which high uses) needs low named too.
        manifest = MANIFEST + "kit/top: kit/high\nkit/top/tests: \n"
        code, out = run_checker(with_file("kit/top/Top.cpp", '#include "kit/low/Low.h"\n'),
                                manifest)
        self.assertEqual(code, 1, out)
        self.assertIn("kit/top/Top.cpp:1: kit/top may not include kit/low/Low.h", out)

    def test_nested_module_is_its_own(self):
        # plugin/ui sits inside plugin but is a module of its own, above it.
        manifest = (MANIFEST + "plugin: kit/high\nplugin/tests: \n"
                    + "plugin/ui: plugin\nplugin/ui/tests: \n")
        files = with_file("plugin/ui/Editor.cpp", '#include "plugin/Core.h"\n')
        files["plugin/Core.h"] = '#include "kit/high/High.h"\n'
        code, out = run_checker(files, manifest)
        self.assertEqual(code, 0, out)
        files["plugin/Core.cpp"] = '#include "plugin/ui/Editor.h"\n'
        code, out = run_checker(files, manifest)
        self.assertEqual(code, 1, out)
        self.assertIn("plugin/Core.cpp:1: plugin may not include plugin/ui/Editor.h", out)


    def test_refused_declarations(self):
        # Each case adds manifest lines (a later line for a module replaces its earlier one).
        cases = [
            ("module declares a higher one", "kit/low: kit/high\n",
             "kit/low may not declare kit/high (not below it in the module order)"),
            ("module declares itself", "kit/high: kit/high kit/low\n",
             "kit/high may not declare kit/high (not below it in the module order)"),
            ("module outside the order", "kit/extra: kit/low\nkit/extra/tests: \n",
             "kit/extra is not in the module order"),
            ("module declares a test helper", "kit/high: kit/low testing\n",
             "kit/high may not declare testing (a test helper)"),
            ("tests declare a module above", "kit/low/tests: testing kit/high\n",
             "kit/low's tests may not declare kit/high (not below kit/low in the module order)"),
            ("tests declare a helper that stands above",
             "testing/high: kit/high\nkit/low/tests: testing testing/high\n",
             "kit/low's tests may not declare testing/high (it stands with kit/high, above "
             "kit/low)"),
            ("tests declare a helper above through another helper",
             "testing/high: kit/high\ntesting/mixed: testing kit/low testing/high\n"
             "kit/low/tests: testing testing/mixed\n",
             "kit/low's tests may not declare testing/mixed (it stands with kit/high, above "
             "kit/low)"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                code, out = run_checker(CLEAN_TREE, MANIFEST + lines)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn("1 refused declarations, 0 refused include lines", out)

    def test_helpers_stand_with_the_highest_module_they_use(self):
        # kit/high's tests may use a helper on kit/high; a helper on nothing stands lowest.
        manifest = (MANIFEST + "testing/high: kit/high testing\ntesting/plain: \n"
                    + "kit/high/tests: testing/high testing/plain\n"
                    + "kit/low/tests: testing testing/plain\n")
        files = dict(CLEAN_TREE)
        files["testing/high/HighHelper.h"] = '#include "kit/high/High.h"\n'
        files["testing/plain/Plain.h"] = ""
        files["kit/high/tests/HighTest.cpp"] = ('#include "testing/high/HighHelper.h"\n'
                                                '#include "testing/plain/Plain.h"\n')
        code, out = run_checker(files, manifest)
        self.assertEqual(code, 0, out)

    def test_juce_includes(self):
        plugin = "plugin: kit/high\nplugin/tests: \nplugin/ui: plugin\nplugin/ui/tests: \n"
        helper = "testing/plugin: plugin\ntesting/plugin/tests: \n"
        juce = "#include <juce_core/juce_core.h>\n"
        cases = [
            ("a module below the plug-in", "kit/high/High.cpp", juce, "",
             "kit/high/High.cpp:2: kit/high may not include <juce_core/juce_core.h> "
             "(JUCE is for plugin and above)"),
            ("a module's tests below the plug-in", "kit/low/tests/LowTest.cpp",
             "  #  include <juce_events/juce_events.h>\n", "",
             "kit/low/tests/LowTest.cpp:3: kit/low may not include <juce_events/juce_events.h>"),
            ("a test helper on a module below the plug-in", "testing/Helper.h", juce, "",
             "testing/Helper.h:2: testing may not include <juce_core/juce_core.h>"),
            ("a module outside the order", "kit/extra/Extra.h", juce,
             "kit/extra: kit/low\nkit/extra/tests: \n",
             "kit/extra/Extra.h:1: kit/extra may not include <juce_core/juce_core.h>"),
        ]
        for name, relative, text, lines, expected in cases:
            with self.subTest(name):
                code, out = run_checker(with_file(relative, text),
                                        MANIFEST + plugin + helper + lines)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
        accepted = dict(CLEAN_TREE)
        for relative in ("plugin/Core.h", "plugin/ui/Editor.cpp", "plugin/tests/CoreTest.cpp",
                         "testing/plugin/Loop.h", "bench/HighBench.cpp"):
            accepted[relative] = accepted.get(relative, "") + juce
        code, out = run_checker(accepted, MANIFEST + plugin + helper)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
