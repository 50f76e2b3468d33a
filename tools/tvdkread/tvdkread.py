#!/usr/bin/env python3
"""tvdkread: a reader of hosted sparse disks (.tvdk) written apart from the disk library, so
that a check of what the library wrote does not trust the library's own reading of it.

    tvdkread.py sum DISK...      the SHA-256 of each disk's whole content ("<hex>  <path>")

A disk is a descriptor and the extents it lists; a child disk reads through to its parent,
which its descriptor names in parentFileNameHint (relative to the child's directory).

The descriptor is a text file ("# Disk DescriptorFile"), or embedded in a sparse extent
file, whose one-sector header (little-endian, sizes and offsets in 512-byte sectors) is:

    0x00 u32 magic 0x5456444B ("KDVT")   0x04 u32 version   0x08 u32 flags
    0x0C u64 capacity                    0x14 u64 grainSize
    0x1C u64 descriptorOffset            0x24 u64 descriptorSize
    0x2C u32 numGTEsPerGT                0x30 u64 rgdOffset   0x38 u64 gdOffset
    0x40 u64 overhead                    0x48 u8 uncleanShutdown
    0x49 4 bytes "\\n \\r\\n"              0x4D u16 compressionAlgorithm (1: deflate)

The grain directory at gdOffset holds one u32 per grain table: the table's sector, 0 when
none was made. A table holds numGTEsPerGT u32 entries, one per grain: 0 for a grain the
extent does not hold (the parent's, or zeros without one), 1 for a grain of zeros when flag
0x4 is set, otherwise the sector where the grain's bytes start. Compressed (flag 0x10000)
and streamed files (gdOffset all ones) are refused: neither the world nor the backups make
them.

Exit status 0, 1 when a disk cannot be read (with a message naming the file and the field),
2 for bad usage. Python 3 standard library only.
"""

import hashlib
import os
import re
import struct
import sys

SECTOR = 512
MAGIC = 0x5456444B
FLAG_MAGIC_GTE = 0x4
READ_FLAGS = 0x7  # the compatible flags; 0x10000 and 0x20000 mark compressed grains
NO_PARENT_CID = 0xFFFFFFFF
MAX_CHAIN = 64
_HEADER = struct.Struct("<IIIQQQQIQQQB4sH")


class DiskError(Exception):
    pass


_ZEROS = {}


def zeros(sectors):
    """Sectors of zeros; the few sizes asked for are kept rather than made again each time."""
    block = _ZEROS.get(sectors)
    if block is None:
        block = _ZEROS[sectors] = bytes(sectors * SECTOR)
    return block


def _check(condition, path, what):
    if not condition:
        raise DiskError("%s: %s" % (path, what))


class SparseExtent:
    """One sparse extent file: its header and tables, read on demand."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "rb")
        try:
            self._load()
        except BaseException:
            self.file.close()
            raise

    def _load(self):
        path = self.path
        self.size = os.fstat(self.file.fileno()).st_size
        header = self._header_at(0)
        self.header = header
        self.flags = header["flags"]
        _check(self.flags & ~READ_FLAGS == 0, path,
               "flags %#x: compressed or unknown grains are not read" % self.flags)
        self.capacity = header["capacity"]
        self.grain = header["grainSize"]
        self.per_gt = header["numGTEsPerGT"]
        _check(self.grain > 0 and self.grain & (self.grain - 1) == 0, path,
               "grainSize %d is no power of two" % self.grain)
        _check(self.per_gt > 0 and self.per_gt & (self.per_gt - 1) == 0, path,
               "numGTEsPerGT %d is no power of two" % self.per_gt)
        grains = -(-self.capacity // self.grain)
        self.num_gts = -(-grains // self.per_gt)
        gd = header["gdOffset"] * SECTOR
        _check(0 < gd < self.size and gd + 4 * self.num_gts <= self.size, path,
               "gdOffset %d outside the file" % header["gdOffset"])
        self.gd = struct.unpack_from("<%dI" % self.num_gts, self._read(gd, 4 * self.num_gts))
        self._tables = {}

    def _read(self, offset, length):
        self.file.seek(offset)
        data = self.file.read(length)
        _check(len(data) == length, self.path,
               "%d bytes at byte %d run past the end of the file" % (length, offset))
        return data

    def _header_at(self, offset):
        raw = self._read(offset, SECTOR)
        fields = _HEADER.unpack_from(raw)
        names = ("magicNumber", "version", "flags", "capacity", "grainSize", "descriptorOffset",
                 "descriptorSize", "numGTEsPerGT", "rgdOffset", "gdOffset", "overhead",
                 "uncleanShutdown", "newlineTest", "compressionAlgorithm")
        header = dict(zip(names, fields))
        _check(header["magicNumber"] == MAGIC, self.path,
               "magic %#x is not a hosted sparse header" % header["magicNumber"])
        return header

    def descriptor_text(self):
        offset, size = self.header["descriptorOffset"], self.header["descriptorSize"]
        if offset == 0:
            return None
        _check((offset + size) * SECTOR <= self.size, self.path,
               "descriptor area (%d, %d) outside the file" % (offset, size))
        raw = self._read(offset * SECTOR, size * SECTOR)
        return raw.split(b"\0", 1)[0].decode("utf-8")

    def _entry(self, grain_index):
        gt_index, in_gt = divmod(grain_index, self.per_gt)
        gt_sector = self.gd[gt_index]
        if gt_sector == 0:
            return 0
        table = self._tables.get(gt_index)
        if table is None:
            _check(gt_sector * SECTOR + 4 * self.per_gt <= self.size, self.path,
                   "grain directory entry %d (%d) outside the file" % (gt_index, gt_sector))
            table = struct.unpack_from("<%dI" % self.per_gt,
                                       self._read(gt_sector * SECTOR, 4 * self.per_gt))
            self._tables[gt_index] = table
        return table[in_gt]

    def read_grain(self, grain_index):
        """The grain's bytes, b"" for zeros, or None when the extent does not hold it."""
        entry = self._entry(grain_index)
        if entry == 0:
            return None
        if entry == 1 and self.flags & FLAG_MAGIC_GTE:
            return b""
        return self._read(entry * SECTOR, self.grain * SECTOR)

    def read(self, sector, count, below):
        """Sectors [sector, sector + count) of this extent; below(s, n) reads what it lacks."""
        out = []
        while count > 0:
            index, within = divmod(sector, self.grain)
            n = min(count, self.grain - within)
            grain = self.read_grain(index)
            if grain is None:
                out.append(below(sector, n))
            elif grain == b"":
                out.append(zeros(n))
            else:
                out.append(grain[within * SECTOR:(within + n) * SECTOR])
            sector += n
            count -= n
        return b"".join(out)


_EXTENT_LINE = re.compile(r'^(RW|RDONLY|NOACCESS)\s+(\d+)\s+([A-Z]+)\s+"([^"]*)"')


class Disk:
    """A disk of extents per its descriptor, and its parent."""

    def __init__(self, path, depth=0):
        _check(depth < MAX_CHAIN, path, "a chain of more than %d links" % MAX_CHAIN)
        self.path = path
        self.dir = os.path.dirname(os.path.abspath(path))
        self.extents = []  # (first sector, count, SparseExtent)
        self._files = []
        self.parent = None
        try:
            self._load(depth)
        except BaseException:
            self.close()
            raise

    def _load(self, depth):
        path = self.path
        with open(path, "rb") as f:
            head = f.read(4)
        if len(head) == 4 and struct.unpack("<I", head)[0] == MAGIC:
            own = SparseExtent(path)
            self._files.append(own.file)
            text = own.descriptor_text()
            if text is None:
                self.extents.append((0, own.capacity, own))
                self.capacity, self.parent = own.capacity, None
                return
            self._own = own
        else:
            with open(path, "rb") as f:
                raw = f.read(1 << 20)
            try:
                text = raw.split(b"\0", 1)[0].decode("utf-8")
            except UnicodeDecodeError:
                raise DiskError("%s: neither a hosted sparse file nor a descriptor" % path)
            _check(text.lstrip().startswith("#") or "createType" in text, path,
                   "neither a hosted sparse file nor a descriptor")
            self._own = None
        self._parse(text, depth)

    def _parse(self, text, depth):
        values = {}
        at = 0
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = _EXTENT_LINE.match(line)
            if m:
                access, count, kind, name = m.groups()
                count = int(count)
                _check(access != "NOACCESS", self.path, "extent line '%s' has no access" % line)
                _check(kind == "SPARSE", self.path, "extent type %s is not read" % kind)
                full = os.path.join(self.dir, name)
                if self._own is not None and os.path.samefile(full, self.path):
                    extent = self._own
                else:
                    extent = SparseExtent(full)
                    self._files.append(extent.file)
                self.extents.append((at, count, extent))
                at += count
                continue
            if "=" in line:
                key, value = line.split("=", 1)
                values[key.strip()] = value.strip().strip('"')
        _check(self.extents, self.path, "the descriptor lists no extent")
        self.capacity = at
        self.cid = values.get("CID")
        parent_cid = int(values.get("parentCID", "ffffffff"), 16)
        hint = values.get("parentFileNameHint")
        if parent_cid != NO_PARENT_CID:
            _check(hint, self.path, "parentCID %08x without parentFileNameHint" % parent_cid)
            parent_path = hint if os.path.isabs(hint) else os.path.join(self.dir, hint)
            _check(os.path.exists(parent_path), self.path,
                   "parent %s (parentFileNameHint) does not exist" % parent_path)
            self.parent = Disk(parent_path, depth + 1)
            _check(self.parent.cid is not None and int(self.parent.cid, 16) == parent_cid,
                   self.path, "parentCID %08x, but the parent %s has CID %s"
                   % (parent_cid, parent_path, self.parent.cid))

    def read(self, sector, count):
        """Sectors [sector, sector + count) of the disk; beyond its capacity reads zeros."""
        out = []
        for first, length, extent in self.extents:
            if count == 0:
                break
            if sector >= first + length:
                continue
            n = min(count, first + length - sector)
            out.append(extent.read(sector - first, n,
                                   lambda s, k, base=first: self._below(base + s, k)))
            sector += n
            count -= n
        if count > 0:
            out.append(zeros(count))
        return b"".join(out)

    def _below(self, sector, count):
        if self.parent is None:
            return zeros(count)
        return self.parent.read(sector, count)

    def sha256(self):
        digest = hashlib.sha256()
        step = 2048
        for s in range(0, self.capacity, step):
            digest.update(self.read(s, min(step, self.capacity - s)))
        return digest.hexdigest()

    def close(self):
        for f in self._files:
            f.close()
        if self.parent is not None:
            self.parent.close()


def sum_disk(path):
    disk = Disk(path)
    try:
        return disk.sha256()
    finally:
        disk.close()


def main(argv):
    if len(argv) < 3 or argv[1] != "sum":
        sys.stderr.write("usage: tvdkread.py sum DISK...\n")
        return 2
    status = 0
    for path in argv[2:]:
        try:
            print("%s  %s" % (sum_disk(path), path))
        except (DiskError, OSError, ValueError) as e:
            sys.stderr.write("tvdkread: %s\n" % e)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
