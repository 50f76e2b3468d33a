#!/usr/bin/python3
"""
Independent reader and writer of encrypted files, written from the record layout alone.

  encfile.py read KEYHEX PATH        prints one JSON object: header fields, the IV of every
                                     record, the stream in hexadecimal; or "refused: why"
  encfile.py write KEYHEX PATH HEX   writes HEX as a new file with random IVs, D = 4064

Record k lies at k * R, R = D + I + M + X. Record 0 is the plain header; record k >= 1 is
the AES-CBC encryption of the stream bytes [(k - 1) * D, k * D) under its own IV. The MAC is
HMAC-SHA-1 truncated to 16 bytes, keyed with the raw key, over LE64(k) and the first D + I
bytes of the record.
"""
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = 0x8943DD9E
HEADER = struct.Struct("<6I2Q2I")


def mac(key, k, body):
    return hmac.new(key, struct.pack("<Q", k) + body, hashlib.sha1).digest()[:16]


def read(key, path):
    image = open(path, "rb").read()
    magic, version, d, i, m, x, size, usize, flags, _ = HEADER.unpack_from(image, 0)
    if magic != MAGIC or version > 2 or i != 16 or m != 16 or d % i:
        return "refused: header"
    r = d + i + m + x
    records = len(image) // r
    if records < 1 or size > (records - 1) * d:
        return "refused: size"
    count = -(-size // d) + 1
    ivs, stream = [], b""
    for k in range(count):
        rec = image[k * r:(k + 1) * r]
        if not flags & 2 and rec[d + i:d + i + m] != mac(key, k, rec[:d + i]):
            return "refused: mac of record %d" % k
        if k == 0:
            continue
        iv = rec[d:d + i]
        ivs.append(iv.hex())
        dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        stream += dec.update(rec[:d]) + dec.finalize()
    return json.dumps({"version": version, "D": d, "R": r, "size": size,
                       "uncompressed": usize, "flags": flags, "records": len(image) // r,
                       "ivs": ",".join(ivs), "data": stream[:size].hex(),
                       "mac0": image[d + i:d + i + m].hex()})


def write(key, path, data):
    d, i, m = 4064, 16, 16
    header = HEADER.pack(MAGIC, 1, d, i, m, 0, len(data), 0, 0, 0)
    rec0 = header + bytes(d - len(header)) + bytes(i)
    out = rec0 + mac(key, 0, rec0)
    blocks = [data[p:p + d] for p in range(0, len(data), d)]
    for k, block in enumerate(blocks, 1):
        iv = os.urandom(i)
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        body = enc.update(block + bytes(d - len(block))) + enc.finalize() + iv
        out += body + mac(key, k, body)
    open(path, "wb").write(out)
    return "written"


def main():
    key = bytes.fromhex(sys.argv[2])
    if sys.argv[1] == "read":
        print(read(key, sys.argv[3]))
    else:
        print(write(key, sys.argv[3], bytes.fromhex(sys.argv[4] if len(sys.argv) > 4 else "")))


main()
