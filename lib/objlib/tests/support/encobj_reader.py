#!/usr/bin/env python3
"""An independent reader of encrypted objects, from the stored layout alone.

    encobj_reader.py FILE KEYHEX CIPHER

CIPHER is "AES-128", "AES-256" or "XTS-AES-256". Checks the magic, the data start and the
HMAC-SHA-256 of the header (with hmac and with `openssl mac`), decrypts every data unit with
its sector IVs and prints the logical size and the plain bytes up to it in hex.
"""

import hmac
import hashlib
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 4096
SECTOR = 512


def main():
    path, key_hex, cipher = sys.argv[1:4]
    key = bytes.fromhex(key_hex)
    data = open(path, "rb").read()
    head = data[:80]
    magic, version, start, logical, text_size, kind = struct.unpack_from("<8sIQQQI", head, 0)
    stored_hash = head[40:72]
    (hash_input,) = struct.unpack_from("<Q", head, 72)
    assert magic == b"ENCOBJBE" and version == 1, "magic"
    assert start == (text_size + 8191) // UNIT * UNIT, "data start"
    assert data[4096 + text_size - 1] == 0, "text terminator"
    assert hash_input == 80
    zeroed = head[:40] + bytes(32) + head[72:]
    mine = hmac.new(key, zeroed, hashlib.sha256).digest()
    tool = subprocess.run(
        ["openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + key_hex, "HMAC"],
        input=zeroed, capture_output=True, check=True).stdout.decode().strip()
    if kind != 0:
        assert mine == stored_hash, "hmac"
        assert bytes.fromhex(tool) == stored_hash, "openssl mac"
    plain = bytearray()
    body = data[start:]
    for at in range(0, len(body), SECTOR):
        sector = body[at:at + SECTOR]
        number = (start + at) // SECTOR
        if sector == bytes(SECTOR):
            plain += sector
            continue
        if cipher.startswith("XTS"):
            tweak = struct.pack("<Q", number) + bytes(8)
            dec = Cipher(algorithms.AES(key), modes.XTS(tweak)).decryptor()
        else:
            ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
            iv = ecb.update(struct.pack(">Q", number) + bytes(8)) + ecb.finalize()
            dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        plain += dec.update(sector) + dec.finalize()
    print(logical, bytes(plain[:logical]).hex())


if __name__ == "__main__":
    main()
