#!/usr/bin/env python3
"""Digest headers from the stored layout alone, with struct.

    digest_header.py dump FILE
        FILE holds the 4096 header bytes. One "name=value" line per field of the layout, in
        offset order, then "first=<hex of the first 8 bytes of the sector copy>" and
        "outside=<number of nonzero bytes outside every field>".
"""

import struct
import sys

# (offset, struct code, name)
FIELDS = [
    (0x00, "I", "magic"), (0x04, "I", "blocksize"), (0x08, "I", "hashblocks"),
    (0x0C, "I", "covered"), (0x10, "I", "cid"), (0x14, "B", "alg"), (0x15, "B", "one"),
    (0x16, "B", "entry"), (0x17, "B", "valid"), (0x18, "B", "hasfirst"), (0x19, "B", "wide"),
    (0x1C, "I", "chunks"), (0x20, "I", "chunksize"), (0x24, "I", "uncovered"),
    (0x2C, "Q", "jstart"), (0x34, "Q", "hstart"), (0x3C, "Q", "estart"),
    (0x44, "Q", "hsectors"), (0x4C, "Q", "jsectors"), (0x54, "I", "hbytes"),
    (0x58, "I", "jbytes"), (0x5C, "Q", "buffer"), (0x64, "Q", "epc"), (0x27D, "B", "extra"),
]


def dump(path):
    data = open(path, "rb").read()
    assert len(data) == 4096, len(data)
    covered = bytearray(4096)
    for offset, code, name in FIELDS:
        (value,) = struct.unpack_from("<" + code, data, offset)
        size = struct.calcsize(code)
        covered[offset:offset + size] = b"\x01" * size
        print("%s=%s" % (name, hex(value) if name in ("magic", "cid") else value))
    covered[0x6C:0x6C + 512] = b"\x01" * 512
    print("first=" + data[0x6C:0x6C + 8].hex())
    print("outside=%d" % sum(1 for i in range(4096) if not covered[i] and data[i] != 0))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        sys.exit(__doc__)
