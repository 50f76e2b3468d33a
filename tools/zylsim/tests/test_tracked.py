"""Disks that name their change-tracking file: the reader against files the disk library wrote
(the test world's generator, GZA_WORLDGEN), and zylsim's change ids and changed areas from them
while the disks change under it."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from simtest import NS, SimTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from zsim.ctkfile import ChangeTrackingError, TrackingFile  # noqa: E402

from test_vmdisk import change_info, prop_spec, query  # noqa: E402

# The generator of the test world; a build that has not made it yet skips these tests.
WORLDGEN = os.environ.get("GZA_WORLDGEN")
NO_WORLDGEN = WORLDGEN is None or not os.access(WORLDGEN, os.X_OK)
BLOCK = 64 * 1024


def make_world(directory, *extra):
    subprocess.run([WORLDGEN, "make", directory, "--nfc-port", "902", "--thumbprint",
                    "aa:bb"] + list(extra), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def generation2(directory):
    subprocess.run([WORLDGEN, "generation2", directory], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def manifest(directory):
    with open(os.path.join(directory, "world.json"), encoding="utf-8") as f:
        return json.load(f)["disks"]


def blocks_of(areas, capacity):
    """The areas rounded out to whole tracking blocks and merged, cut at the disk's end."""
    out = []
    for start, length in sorted((a["start"], a["length"]) for a in areas):
        begin = start // BLOCK * BLOCK
        end = min(-(-(start + length) // BLOCK) * BLOCK, capacity)
        if out and out[-1][0] + out[-1][1] >= begin:
            out[-1] = (out[-1][0], max(end, out[-1][0] + out[-1][1]) - out[-1][0])
        else:
            out.append((begin, end - begin))
    return out


def written(disk, generation):
    return [a for link in disk["links"] for a in link["generation%d" % generation]]


@unittest.skipIf(NO_WORLDGEN, "GZA_WORLDGEN names no built world generator")
class ReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zylsim-ctk-")
        try:
            make_world(cls.dir)
            cls.gen1 = manifest(cls.dir)
            generation2(cls.dir)
            cls.gen2 = manifest(cls.dir)
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_areas_since_each_generation_are_the_blocks_written_after_it(self):
        for disk in self.gen2:
            with self.subTest(disk=disk["fileName"]):
                f = TrackingFile(disk["changeTrackingFile"])
                first, now = disk["changeIds"]
                self.assertEqual(f.capacity, disk["capacity"])
                # The header the C++ side read after each generation, in the same text.
                self.assertEqual(f.change_id(), now)
                self.assertEqual(first, [d for d in self.gen1
                                         if d["path"] == disk["path"]][0]["changeIds"][0])
                cap = disk["capacity"]
                self.assertEqual(f.changed_areas("*"),
                                 blocks_of(written(disk, 1) + written(disk, 2), cap))
                self.assertEqual(f.changed_areas(first), blocks_of(written(disk, 2), cap))
                self.assertEqual(f.changed_areas(now), [])
                # A disk without second-generation writes keeps its change id.
                self.assertEqual(first == now, not written(disk, 2))

    def test_a_large_thin_disk_keeps_its_size_and_its_last_data(self):
        directory = os.path.join(self.dir, "large")
        make_world(directory, "--thin-gib", "64")
        generation2(directory)
        thin = [d for d in manifest(directory) if d["thin"]][0]
        f = TrackingFile(thin["changeTrackingFile"])
        self.assertEqual((thin["capacity"], f.capacity), (64 << 30, 64 << 30))
        self.assertEqual(f.changed_areas("*")[-1], ((64 << 30) - (1 << 20), 1 << 20))
        self.assertEqual(f.changed_areas(thin["changeIds"][0]),
                         blocks_of(written(thin, 2), thin["capacity"]))

    def test_refusals(self):
        disk = self.gen2[0]
        f = TrackingFile(disk["changeTrackingFile"])
        uuid, _, epoch = f.change_id().rpartition("/")
        for change_id in ("", "7", uuid, "52 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00/1",
                          "%s/%d" % (uuid, int(epoch) + 1), "%s/-1" % uuid):
            with self.subTest(change_id=change_id):
                with self.assertRaises(ChangeTrackingError) as e:
                    f.changed_areas(change_id)
                self.assertTrue(e.exception.change_id)

        with open(disk["changeTrackingFile"], "rb") as src:
            good = src.read()

        def poke(offset, fmt, value):
            data = bytearray(good)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        damaged = {
            "short": good[:100],
            "magic": poke(0, "<I", 0xF61972A3),
            "major version 3": poke(4, "<I", 3),
            "block count": poke(0x28, "<I", len(good) // 4),
            "small blocks": poke(0x24, "<I", 64),
            "unclean": poke(0x20, "<I", 2),
            "cut body": good[:-4],
        }
        path = os.path.join(self.dir, "damaged-ctk.tvdk")
        for name, data in damaged.items():
            with self.subTest(file=name):
                with open(path, "wb") as out:
                    out.write(data)
                with self.assertRaises(ChangeTrackingError) as e:
                    TrackingFile(path)
                self.assertFalse(e.exception.change_id)
        with self.assertRaises(ChangeTrackingError):
            TrackingFile(os.path.join(self.dir, "missing-ctk.tvdk"))


@unittest.skipIf(NO_WORLDGEN, "GZA_WORLDGEN names no built world generator")
class TrackedDiskSimulatorTest(SimTestCase):
    """zylsim over the generator's inventory, as the world starts it."""

    @classmethod
    def setUpClass(cls):
        cls.world = tempfile.mkdtemp(prefix="zylsim-world-")
        try:
            make_world(cls.world)
            cls.inventory = os.path.join(cls.world, "inventory.json")
            super().setUpClass()
        except BaseException:
            shutil.rmtree(cls.world, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.world, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.assertEqual(self.sim.login("backup@zyl.local", "world-only-Pass1").status, 200)

    def change_ids(self, vm):
        r = self.sim.soap("RetrieveProperties", "PropertyCollector", "propertyCollector",
                          prop_spec("VirtualMachine", vm, "config.hardware.device"))
        self.assertEqual(r.status, 200, r.body[:400])
        text = r.body.decode("utf-8")
        # The top link's id comes first; a parent backing carries none.
        return re.findall(r"<changeId>([^<]*)</changeId>", text)

    def test_change_ids_and_areas_follow_the_disks(self):
        gen1 = {(d["vm"], d["key"]): d for d in manifest(self.world)}
        vms = {"vm-alpha": "vm-1", "vm-beta": "vm-2"}
        for vm in vms.values():
            self.assertEqual(self.change_ids(vm),
                             [d["changeIds"][0] for (name, _), d in sorted(gen1.items())
                              if vms[name] == vm])
        thin = gen1[("vm-beta", 2001)]
        r = self.sim.soap(*query(vm="vm-2", key=2001, change_id="*"))
        self.assertEqual(change_info(r),
                         (0, thin["capacity"], blocks_of(written(thin, 1), thin["capacity"])))

        generation2(self.world)
        gen2 = {(d["vm"], d["key"]): d for d in manifest(self.world)}
        self.assertEqual(self.change_ids("vm-2"),
                         [gen2[("vm-beta", k)]["changeIds"][1] for k in (2000, 2001, 2002)])
        for (name, key), disk in sorted(gen2.items()):
            for snapshot in (None, "snapshot-%s" % vms[name][-1]):
                with self.subTest(disk=disk["fileName"], snapshot=snapshot):
                    r = self.sim.soap(*query(vm=vms[name], key=key, snapshot=snapshot,
                                             change_id=disk["changeIds"][0]))
                    self.assertEqual(r.status, 200, r.body[:400])
                    self.assertEqual(change_info(r)[2],
                                     blocks_of(written(disk, 2), disk["capacity"]))
        # From an offset inside the thin disk's first changed block.
        r = self.sim.soap(*query(vm="vm-2", key=2001, start=(1 << 30) + 600 * 1024,
                                 change_id=thin["changeIds"][0]))
        self.assertEqual(change_info(r)[2][0], ((1 << 30) + 600 * 1024, 1024 * 1024 - 88 * 1024))

    def test_faults(self):
        disk = manifest(self.world)[1]
        uuid = disk["changeIds"][0].rpartition("/")[0]
        detail = self.assertFault(
            self.sim.soap(*query(vm="vm-1", key=2001, change_id=uuid + "/99")),
            "InvalidArgument")
        self.assertEqual(detail.findtext("z:invalidProperty", namespaces=NS), "changeId")
        # A tracking file that is gone: the query fails, the property reads empty.
        os.rename(disk["changeTrackingFile"], disk["changeTrackingFile"] + ".away")
        try:
            self.assertFault(self.sim.soap(*query(vm="vm-1", key=2001)), "FileFault")
            self.assertEqual(self.change_ids("vm-1")[1], "")
        finally:
            os.rename(disk["changeTrackingFile"] + ".away", disk["changeTrackingFile"])


if __name__ == "__main__":
    unittest.main()
