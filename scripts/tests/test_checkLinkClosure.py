"""The link-closure check on a scratch build of three tiny archives and one program: code of
a library outside the program's declared closure fails naming both, a declaration (direct or
through a dependency) accounts for it, and a program's own stand-in for a library symbol is
its own."""

import io
import os
import shutil
import subprocess
import tempfile
import unittest

import checkLinkClosure

SOURCES = {
    "low.c": "int low_value(void) { return 1; }\n",
    "mid.c": "int low_value(void);\nint mid_value(void) { return low_value() + 1; }\n",
    "other.c": "int other_value(void) { return 3; }\n",
    "hook.c": "int other_hook(void) { return 4; }\n",
    # The program calls mid and other, and brings its own other_hook.
    "main.c": "int mid_value(void); int other_value(void);\n"
              "int other_hook(void) { return 5; }\n"
              "int main(void) { return mid_value() + other_value() + other_hook(); }\n",
}


@unittest.skipUnless(all(shutil.which(t) for t in ("cc", "ar", "nm")), "needs cc, ar and nm")
class CheckLinkClosureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="checkLinkClosure-")
        objects = os.path.join(cls.top, "objects")
        os.makedirs(objects)
        for name, text in SOURCES.items():
            with open(os.path.join(cls.top, name), "w", encoding="utf-8") as f:
                f.write(text)
        for name, members in (("low", ["low"]), ("mid", ["mid"]), ("other", ["other", "hook"])):
            for member in members:
                obj = os.path.join(cls.top, f"{member}.o")
                subprocess.run(["cc", "-c", "-o", obj, os.path.join(cls.top, f"{member}.c")],
                               check=True)
                subprocess.run(["ar", "qc", os.path.join(cls.top, f"lib{name}.a"), obj],
                               check=True)
        main_obj = os.path.join(objects, "main.o")
        subprocess.run(["cc", "-c", "-o", main_obj, os.path.join(cls.top, "main.c")], check=True)
        cls.program = os.path.join(cls.top, "prog")
        subprocess.run(["cc", "-o", cls.program, main_obj] +
                       [os.path.join(cls.top, f"lib{n}.a") for n in ("mid", "low", "other")],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def manifest(self, declares, other_deps=()):
        archive = lambda n: os.path.join(self.top, f"lib{n}.a")  # noqa: E731
        return {
            "libraries": {
                "gza_low": {"archive": archive("low"), "deps": []},
                "gza_mid": {"archive": archive("mid"), "deps": ["gza_low"]},
                "gza_other": {"archive": archive("other"), "deps": list(other_deps)},
                "gza_empty": {"archive": None, "deps": ["gza_other"]},
            },
            "programs": {"gza_mid_tests": {"file": self.program,
                                           "objects": os.path.join(self.top, "objects"),
                                           "declares": declares}},
        }

    def run_check(self, manifest):
        out = io.StringIO()
        return checkLinkClosure.check(manifest, out, jobs=2), out.getvalue()

    def test_undeclared_library_fails_naming_program_and_library(self):
        status, out = self.run_check(self.manifest(["gza_mid"]))
        self.assertEqual(status, 1, out)
        # other_value counts; other_hook is the program's own, so one symbol.
        self.assertIn("gza_mid_tests contains code of gza_other, which it does not declare "
                      "(1 symbols, e.g. other_value); its closure: gza_low, gza_mid", out)
        self.assertNotIn("of gza_low", out)

    def test_declared_closures_pass(self):
        cases = [
            ("direct", ["gza_mid", "gza_other"]),
            # Through a library without code of its own that declares gza_other.
            ("through an interface library", ["gza_mid", "gza_empty"]),
        ]
        for label, declares in cases:
            with self.subTest(label):
                status, out = self.run_check(self.manifest(declares))
                self.assertEqual(status, 0, out)
                self.assertIn("1 programs, 3 libraries: ok", out)

    def test_unknown_declaration_or_missing_program_fails(self):
        status, out = self.run_check(self.manifest(["gza_mid", "gza_nosuch"]))
        self.assertEqual(status, 1)
        self.assertIn("gza_mid_tests: declares gza_nosuch, which is no project library", out)
        manifest = self.manifest(["gza_mid", "gza_other"])
        manifest["programs"]["gza_mid_tests"]["file"] += ".missing"
        status, out = self.run_check(manifest)
        self.assertEqual(status, 1)
        self.assertIn("is not built", out)


if __name__ == "__main__":
    unittest.main()
