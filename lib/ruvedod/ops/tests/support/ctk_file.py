#!/usr/bin/env python3
"""Change-tracking files from the stored layout alone, with struct.

    ctk_file.py write FILE CAPACITY BLOCKSIZE NUMBLOCKS EPOCH LASTCHANGE FLAGS MAPCLASS FILL
        A header with those fields (magic, version 1.0, header size 512, UUID 52 01 02 ..),
        its reserved bytes all FILL, then a body of NUMBLOCKS entries i % 7.
    ctk_file.py dump FILE
        One line: "size=<bytes> head=<hex of bytes 0-23> epoch=<0x18> last=<0x1C> flags=<0x20>
        bs=<0x24> nb=<0x28> uuid0=<hex of 0x2C> class=<0x5C> res=<hex of 0x3C-0x5B and
        0x60-0x1FF, runs compressed as byte*count> body=<index:value of each non-zero entry>".
"""

import struct
import sys

HEAD = "<IIIIQIIIII16s32sI416s"


def write(path, capacity, block_size, num_blocks, epoch, last, flags, map_class, fill):
    uuid = bytes([0x52] + list(range(1, 16)))
    reserved = bytes([fill]) * 32
    reserved2 = bytes([fill]) * 416
    head = struct.pack(HEAD, 0xF61972A2, 1, 0, 512, capacity, epoch, last, flags, block_size,
                       num_blocks, uuid, reserved, map_class, reserved2)
    assert len(head) == 512
    pattern = struct.pack("<7I", *range(7))
    body = (pattern * (num_blocks // 7 + 1))[:4 * num_blocks]
    with open(path, "wb") as f:
        f.write(head + body)


def runs(data):
    out = []
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        out.append("%02x*%d" % (data[i], j - i))
        i = j
    return ",".join(out)


def dump(path):
    data = open(path, "rb").read()
    fields = struct.unpack_from(HEAD, data, 0)
    (_magic, _major, _minor, _hsize, _cap, epoch, last, flags, bs, nb, uuid, res1, cls,
     res2) = fields
    body = []
    for i in range((len(data) - 512) // 4):
        (v,) = struct.unpack_from("<I", data, 512 + 4 * i)
        if v != 0:
            body.append("%d:%d" % (i, v))
    print("size=%d head=%s epoch=%d last=%d flags=%d bs=%d nb=%d uuid0=%02x class=%d res=%s "
          "body=%s" % (len(data), data[:24].hex(" "), epoch, last, flags, bs, nb, uuid[0], cls,
                       runs(res1) + "|" + runs(res2), ",".join(body)))


def main():
    if sys.argv[1] == "write":
        args = [int(a, 0) for a in sys.argv[3:]]
        write(sys.argv[2], *args)
    else:
        dump(sys.argv[2])


if __name__ == "__main__":
    main()
