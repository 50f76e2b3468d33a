"""The independent reader against disks the disk library made (the test world's generator,
GZA_WORLDGEN): its sums equal the library's reading of the same chains and the generator's
record of what it meant to write, and damaged files are refused naming what is wrong."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tvdkread  # noqa: E402

WORLDGEN = os.environ.get("GZA_WORLDGEN")
NO_WORLDGEN = WORLDGEN is None or not os.access(WORLDGEN, os.X_OK)


def run_worldgen(*args):
    return subprocess.run([WORLDGEN] + list(args), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def library_sums(paths):
    return {line.split("  ", 1)[1]: line.split("  ", 1)[0]
            for line in run_worldgen("sum", *paths).splitlines()}


@unittest.skipIf(NO_WORLDGEN, "GZA_WORLDGEN names no built world generator")
class WorldDiskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tvdkread-")
        try:
            run_worldgen("make", cls.dir, "--nfc-port", "902", "--thumbprint", "aa:bb")
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def manifest(self):
        with open(os.path.join(self.dir, "world.json")) as f:
            return json.load(f)["disks"]

    def check_generation(self, generation):
        disks = self.manifest()
        library = library_sums([d["path"] for d in disks])
        for d in disks:
            with self.subTest(disk=d["fileName"], generation=generation):
                ours = tvdkread.sum_disk(d["path"])
                self.assertEqual(ours, d["expectedSha256"][generation - 1])
                self.assertEqual(ours, library[d["path"]])

    def test_chains_read_as_written_in_both_generations(self):
        # A base with a child (through parentFileNameHint), plain disks, a thin 2 GiB one.
        self.check_generation(1)
        run_worldgen("generation2", self.dir)
        self.check_generation(2)

    def copy(self, name):
        d = tempfile.mkdtemp(prefix="tvdkread-damaged-", dir=self.dir)
        for f in ("vm-alpha.tvdk", "vm-alpha-000001.tvdk", "vm-beta_2.tvdk"):
            shutil.copy(os.path.join(self.dir, "datastores", "ds1",
                                     "vm-beta" if "beta" in f else "vm-alpha", f), d)
        return os.path.join(d, name)

    def patch(self, path, offset, fmt, value):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(struct.pack(fmt, value))

    def descriptor_of(self, path, text):
        """Rewrites the embedded descriptor (the same length or shorter)."""
        with open(path, "r+b") as f:
            header = f.read(512)
            offset, size = struct.unpack_from("<QQ", header, 28)
            f.seek(offset * 512)
            f.write(text.encode().ljust(size * 512, b"\0"))

    def test_damaged_disks_are_refused_naming_the_field(self):
        def cases():
            path = self.copy("vm-beta_2.tvdk")
            self.patch(path, 0, "<I", 0x12345678)
            yield path, "neither a hosted sparse file nor a descriptor"
            path = self.copy("vm-beta_2.tvdk")
            self.patch(path, 56, "<Q", 1 << 40)
            yield path, "gdOffset"
            path = self.copy("vm-beta_2.tvdk")
            self.patch(path, 20, "<Q", 96)
            yield path, "grainSize 96"
            child = self.copy("vm-alpha-000001.tvdk")
            os.remove(os.path.join(os.path.dirname(child), "vm-alpha.tvdk"))
            yield child, "parentFileNameHint"
            child = self.copy("vm-alpha-000001.tvdk")
            text = tvdkread.SparseExtent(child).descriptor_text()
            cid = [line for line in text.splitlines() if line.startswith("parentCID=")][0]
            self.descriptor_of(child, text.replace(cid, "parentCID=0badc0de"))
            yield child, "parentCID 0badc0de, but the parent"
        for path, reason in cases():
            with self.subTest(reason=reason):
                with self.assertRaises(tvdkread.DiskError) as caught:
                    tvdkread.sum_disk(path)
                self.assertIn(reason, str(caught.exception))
                self.assertIn(os.path.basename(path), str(caught.exception))

    def test_text_descriptor_names_the_extent_and_the_command_prints_sums(self):
        extent = self.copy("vm-beta_2.tvdk")
        descriptor = os.path.join(os.path.dirname(extent), "outer.tvdk")
        with open(descriptor, "w") as f:
            f.write('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
                    'createType="custom"\nRW 32768 SPARSE "vm-beta_2.tvdk"\n')
        expected = [d for d in self.manifest() if d["fileName"].endswith("vm-beta_2.tvdk")][0]
        out = subprocess.run([sys.executable, tvdkread.__file__, "sum", descriptor],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(out, "%s  %s\n" % (expected["expectedSha256"][-1], descriptor))
        bad = subprocess.run([sys.executable, tvdkread.__file__, "sum", descriptor + ".none"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("outer.tvdk.none", bad.stderr)


if __name__ == "__main__":
    unittest.main()
