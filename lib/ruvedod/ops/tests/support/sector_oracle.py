#!/usr/bin/env python3
"""Independent sector cipher of encrypted disks, for tests.

usage: sector_oracle.py encrypt|decrypt CIPHER KEYHEX IVHEX FIRSTSECTOR INFILE OUTFILE

Each 512-byte sector of INFILE is handled on its own, numbered from FIRSTSECTOR:
XTS-AES-256 takes the sector number as 8 little-endian bytes followed by zeros as the tweak;
the AES CBC ciphers take E_K(IV with the sector number XORed big-endian into bytes 0-7) as the
sector's IV.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def sector_cipher(name, key, iv, sector):
    if name == "XTS-AES-256":
        return Cipher(algorithms.AES(key), modes.XTS(sector.to_bytes(8, "little") + bytes(8)))
    block = bytearray(iv)
    for i, b in enumerate(sector.to_bytes(8, "big")):
        block[i] ^= b
    ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return Cipher(algorithms.AES(key), modes.CBC(ecb.update(bytes(block)) + ecb.finalize()))


def main():
    op, name, key, iv, first, src, dst = sys.argv[1:8]
    key, iv, first = bytes.fromhex(key), bytes.fromhex(iv), int(first)
    data = open(src, "rb").read()
    out = bytearray()
    for n in range(len(data) // 512):
        c = sector_cipher(name, key, iv, first + n)
        ctx = c.encryptor() if op == "encrypt" else c.decryptor()
        out += ctx.update(data[n * 512:(n + 1) * 512]) + ctx.finalize()
    open(dst, "wb").write(bytes(out))


if __name__ == "__main__":
    main()
