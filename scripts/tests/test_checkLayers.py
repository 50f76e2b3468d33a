"""The library-graph check on small scratch trees: a clean layering passes, an include of a
higher or undeclared layer fails naming the file, the include and both libraries, and a cycle
fails naming the cycle."""

import io
import os
import shutil
import tempfile
import unittest

import checkLayers

# A clean three-layer tree: platform at the bottom, base above it, misc/text (a sub-folder that
# is its own library) above base, and access on top. It uses every way of naming a header.
CLEAN_TREE = {
    "lib/platform/CMakeLists.txt": "gza_library(platform)\n",
    "lib/platform/syscall.h": "#include <unistd.h>\n",
    "lib/platform/syscall.cpp": '#include "syscall.h"\n#include "platform/syscall.h"\n',
    "lib/base/CMakeLists.txt": "# the bottom layer\ngza_library(base DEPS platform)\n",
    "lib/base/log.h": '#include "platform/syscall.h"\n',
    "lib/base/log.cpp": '#include "base/log.h"\n#include <string>\n',
    "lib/misc/CMakeLists.txt": "gza_library(misc DEPS base\n  PUBLIC_LIBS ZLIB::ZLIB)\n",
    "lib/misc/crc.cpp": '#include "misc/crc.h"\n',
    "lib/misc/crc.h": "",
    "lib/misc/text/CMakeLists.txt": "gza_library(miscText DEPS base platform TEST_LIBS gza_misc)\n",
    "lib/misc/text/msg.h": '#include "../../base/log.h"\n',
    "lib/misc/text/msg.cpp": '#include "msg.h"\n#include "platform/syscall.h"\n',
    # Tests may include anything: they are not part of the graph.
    "lib/base/tests/log_test.cpp": '#include "misc/text/msg.h"\n#include "access/session.h"\n',
    "access/CMakeLists.txt": "gza_library(access DEPS miscText misc base)\n",
    "access/session.h": '#include "misc/text/msg.h"\n',
    "access/session.cpp": '#include "access/session.h"\n#include "misc/crc.h"\n',
    # A sub-folder without a CMakeLists.txt of its own belongs to the library above it.
    "access/export/api.cpp": '#include "access/session.h"\n#include "GrixZylAccess.h"\n',
    "include/GrixZylAccess.h": "",
    # Outside the graph's roots.
    "tools/helper.cpp": '#include "access/session.h"\n',
}


class ScratchTree:
    def __init__(self, files):
        self.top = tempfile.mkdtemp(prefix="checkLayers-")
        for path, text in files.items():
            full = os.path.join(self.top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def check(self):
        out = io.StringIO()
        status = checkLayers.check(self.top, out)
        return status, out.getvalue()

    def remove(self):
        shutil.rmtree(self.top)


def with_changes(**changes):
    files = dict(CLEAN_TREE)
    for path, text in changes.items():
        files[path.replace("__", "/")] = text
    return files


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files):
        tree = ScratchTree(files)
        self.addCleanup(tree.remove)
        return tree.check()

    def test_clean_tree_passes(self):
        status, out = self.run_check(CLEAN_TREE)
        self.assertEqual(status, 0, out)
        self.assertIn("5 libraries, 0 undeclared includes, 0 cycles: ok", out)
        for line in ("layer  0: platform", "layer  1: base", "layer  2: misc miscText",
                     "layer  3: access"):
            self.assertIn("checkLayers: " + line + "\n", out)

    def test_markdown_table_gives_each_library_its_layer_and_lines(self):
        tree = ScratchTree(CLEAN_TREE)
        self.addCleanup(tree.remove)
        out = io.StringIO()
        self.assertEqual(checkLayers.markdown_table(tree.top, out), 0)
        lines = out.getvalue().splitlines()
        self.assertEqual(lines[0], "| layer | library | folder | lines |")
        self.assertIn("| 0 | `platform` | lib/platform | 3 |", lines)
        self.assertIn("| 3 | `access` | access | 3 |", lines)
        self.assertEqual(len(lines), 2 + 5)

    def test_a_disk_format_reaching_into_the_operations_layer_fails(self):
        # The disk library's shape: a base, a format above it, the operations on top.
        disk = {
            "lib/ruvedod/base/CMakeLists.txt": "gza_library(ruvedodBase)\n",
            "lib/ruvedod/base/ruveDodError.h": "",
            "lib/ruvedod/formats/flat/CMakeLists.txt": "gza_library(ruvedodFlat DEPS ruvedodBase)\n",
            "lib/ruvedod/formats/flat/flat.cpp": '#include "ruvedod/base/ruveDodError.h"\n',
            "lib/ruvedod/ops/CMakeLists.txt": "gza_library(ruvedod DEPS ruvedodFlat ruvedodBase)\n",
            "lib/ruvedod/ops/ruveDodOpen.h": "",
            "lib/ruvedod/ops/ruveDodOpen.cpp":
                '#include "ruvedod/ops/ruveDodOpen.h"\n#include "ruvedod/base/ruveDodError.h"\n',
        }
        files = dict(CLEAN_TREE, **disk)
        status, out = self.run_check(files)
        self.assertEqual(status, 0, out)
        self.assertIn("layer  0: platform ruvedodBase", out)
        self.assertIn("layer  1: base ruvedodFlat\n", out)
        self.assertIn("layer  2: misc miscText ruvedod\n", out)

        upward = dict(files)
        upward["lib/ruvedod/formats/flat/flat.cpp"] += '#include "ruvedod/ops/ruveDodOpen.h"\n'
        status, out = self.run_check(upward)
        self.assertEqual(status, 1, out)
        self.assertIn('lib/ruvedod/formats/flat/flat.cpp:2: includes "ruvedod/ops/ruveDodOpen.h" '
                      "of library ruvedod", out)

        # Declaring the operations layer does not make it lawful: the graph goes round.
        upward["lib/ruvedod/formats/flat/CMakeLists.txt"] = (
            "gza_library(ruvedodFlat DEPS ruvedodBase ruvedod)\n")
        status, out = self.run_check(upward)
        self.assertEqual(status, 1, out)
        self.assertIn("cycle between libraries: ruvedod -> ruvedodFlat -> ruvedod", out)
        self.assertNotIn("checkLayers: layer", out)

    def test_undeclared_include_fails_naming_file_include_and_libraries(self):
        cases = [
            # (file, its text, line and name of the include, including and included library,
            #  included header)
            # A lower layer reaching up.
            ("lib/base/log.cpp", '#include "base/log.h"\n#include "misc/text/msg.h"\n',
             2, "misc/text/msg.h", "base", "miscText", "lib/misc/text/msg.h"),
            # A dependency's dependency does not count: access declares miscText, not platform.
            ("access/session.cpp", '#include "platform/syscall.h"\n',
             1, "platform/syscall.h", "access", "platform", "lib/platform/syscall.h"),
            # The parent folder's library is a library apart from its sub-folder's.
            ("lib/misc/text/msg.cpp", '#include "../crc.h"\n',
             1, "../crc.h", "miscText", "misc", "lib/misc/crc.h"),
            # A header counts like a source, and angle brackets like quotes.
            ("lib/base/log.h", "#include <misc/crc.h>\n",
             1, "misc/crc.h", "base", "misc", "lib/misc/crc.h"),
            # A folder without its own declaration speaks for the library above it.
            ("access/export/api.cpp", '// api\n#  include "platform/syscall.h"\n',
             2, "platform/syscall.h", "access", "platform", "lib/platform/syscall.h"),
        ]
        for path, text, line, name, src, dst, header in cases:
            with self.subTest(path=path, text=text):
                files = with_changes(**{path.replace("/", "__"): text})
                status, out = self.run_check(files)
                self.assertEqual(status, 1, out)
                self.assertIn(f'{path}:{line}: includes "{name}" of library {dst} ({header}), '
                              f"but library {src} does not declare {dst}", out)

    def test_cycle_fails_naming_the_cycle(self):
        files = with_changes(**{
            "lib__base__CMakeLists.txt": "gza_library(base DEPS platform miscText)\n",
            "lib__base__log.cpp": '#include "misc/text/msg.h"\n',
        })
        status, out = self.run_check(files)
        self.assertEqual(status, 1, out)
        self.assertIn("cycle between libraries: base -> miscText -> base", out)
        self.assertIn('base -> miscText (declared): lib/base/log.cpp:1 includes "misc/text/msg.h"',
                      out)
        self.assertIn('miscText -> base (declared): lib/misc/text/msg.h:1 includes '
                      '"../../base/log.h"', out)
        self.assertIn("libraries tied in one cycle: base, miscText", out)
        self.assertNotIn("undeclared includes, 0 cycles", out)

    def test_cycle_through_declarations_alone_and_longer_cycles(self):
        # platform declares access without including it: the link would still go round.
        files = with_changes(**{"lib__platform__CMakeLists.txt": "gza_library(platform DEPS access)\n"})
        status, out = self.run_check(files)
        self.assertEqual(status, 1, out)
        self.assertIn("cycle between libraries: access -> base -> platform -> access", out)
        self.assertIn("platform -> access (declared): no include; DEPS of "
                      "lib/platform/CMakeLists.txt", out)

    def test_malformed_declarations_stop_the_check(self):
        cases = [
            ({"lib__base__CMakeLists.txt": "gza_library(base DEPS platfrom)\n"},
             "lib/base/CMakeLists.txt: base declares unknown library platfrom"),
            ({"lib__misc__CMakeLists.txt": "gza_library(base)\n"},
             "library base is already declared in lib/base/CMakeLists.txt"),
            ({"lib__base__CMakeLists.txt": "gza_library(DEPS platform)\n"},
             "lib/base/CMakeLists.txt: gza_library() without a name"),
        ]
        for changes, message in cases:
            with self.subTest(message=message):
                status, out = self.run_check(with_changes(**changes))
                self.assertEqual(status, 2, out)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
