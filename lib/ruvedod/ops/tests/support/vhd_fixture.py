#!/usr/bin/env python3
"""Writes a dynamic or differencing VHD that qemu-img cannot make, and the raw image it stands
for (OUT.model), from a JSON description:

  {"size": bytes, "block": bytes, "type": 3 or 4, "trailer": true,
   "blocks": {"<block>": [[first sector, sector count, byte value], ...]},
   "parent_name": "name", "parent_raw": "path of the parent's raw image",
   "locators": [["W2ku" or "W2ru", "text", optional length to record], ...],
   "max_entries": optional count, "table_offset": optional offset}

Footer and header checksums are computed as the format wants them, so qemu opens the file;
the size is rounded down to whole cylinders, as qemu reads it.
"""
import json
import struct
import sys


def checksum(data):
    return (~sum(data)) & 0xFFFFFFFF


def chs(sectors):
    total = min(sectors, 65535 * 16 * 255)
    if total >= 65535 * 16 * 63:
        spt, heads = 255, 16
        cth = total // spt
    else:
        spt = 17
        cth = total // spt
        heads = max((cth + 1023) // 1024, 4)
        if cth >= heads * 1024 or heads > 16:
            spt, heads = 31, 16
            cth = total // spt
        if cth >= heads * 1024:
            spt, heads = 63, 16
            cth = total // spt
    return cth // heads, heads, spt


def footer(size, disk_type):
    f = bytearray(512)
    f[0:8] = b"conectix"
    struct.pack_into(">IIQI", f, 8, 2, 0x10000, 512, 0)
    f[28:32] = b"test"
    struct.pack_into(">I4sQQ", f, 32, 0x10000, b"Wi2k", size, size)
    c, h, s = chs(size // 512)
    struct.pack_into(">HBBI", f, 56, c, h, s, disk_type)
    f[68:84] = bytes(range(1, 17))
    struct.pack_into(">I", f, 64, checksum(f))
    return f


def main():
    out = sys.argv[1]
    spec = json.loads(sys.argv[2])
    size, block = spec["size"], spec["block"]
    # qemu takes the size of the footer's geometry: keep the two equal.
    c, h, s = chs(size // 512)
    size = c * h * s * 512
    disk_type = spec.get("type", 3)
    spb = block // 512
    bitmap_bytes = ((block + 0x1FFFFF) >> 21) * 512
    entries = spec.get("max_entries", (size + block - 1) // block)
    table = spec.get("table_offset", 1536)
    bat_bytes = (entries * 4 + 511) // 512 * 512
    cursor = table + bat_bytes
    locators = []
    locator_data = bytearray()
    for code, text, *length in spec.get("locators", []):
        data = text.encode("utf-16-le")
        locators.append((code.encode(), length[0] if length else len(data), cursor))
        locator_data += data.ljust(512, b"\0")
        cursor += 512
    header = bytearray(1024)
    header[0:8] = b"cxsparse"
    struct.pack_into(">QQIII", header, 8, 0xFFFFFFFFFFFFFFFF, table, 0x10000, entries, block)
    name = spec.get("parent_name", "").encode("utf-16-be")
    header[64:64 + len(name)] = name
    for i, (code, length, offset) in enumerate(locators):
        struct.pack_into(">4sIIIQ", header, 576 + 24 * i, code, 512, length, 0, offset)
    struct.pack_into(">I", header, 36, checksum(header))

    model = bytearray(size)
    if disk_type == 4:
        with open(spec["parent_raw"], "rb") as parent:
            model[:] = parent.read()[:size].ljust(size, b"\0")
    bat = [0xFFFFFFFF] * entries
    blocks = bytearray()
    for index, runs in sorted(spec.get("blocks", {}).items(), key=lambda kv: int(kv[0])):
        index = int(index)
        bat[index] = (cursor + len(blocks)) // 512
        bitmap = bytearray(bitmap_bytes)
        data = bytearray(block)
        for first, count, value in runs:
            for sector in range(first, first + count):
                bitmap[sector // 8] |= 0x80 >> (sector % 8)
                data[sector * 512:(sector + 1) * 512] = bytes([value]) * 512
                at = index * block + sector * 512
                model[at:at + 512] = bytes([value]) * 512
        blocks += bitmap + data
    with open(out, "wb") as f:
        f.write(footer(size, disk_type))
        f.write(header)
        f.write(b"".join(struct.pack(">I", e) for e in bat).ljust(bat_bytes, b"\xff"))
        f.write(locator_data)
        f.write(blocks)
        if spec.get("trailer", True):
            f.write(footer(size, disk_type))
    with open(out + ".model", "wb") as f:
        f.write(model)


if __name__ == "__main__":
    main()
