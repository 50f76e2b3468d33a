#!/usr/bin/env python3
"""Opens a sealed record of keyed data, written from its layout alone.

A record of n data bytes is: the data zero-padded to whole AES blocks and CBC-encrypted, the
16-byte IV, then HMAC-SHA-1 under the key bytes over the id as 8 little-endian bytes, the
ciphertext and IV, and the extra bytes. Prints the data in hexadecimal, or "refused" when the
MAC or the padding does not hold.

usage: open_record.py KEYHEX ID N RECORDHEX [EXTRAHEX]
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = bytes.fromhex(sys.argv[1])
    record_id = int(sys.argv[2])
    n = int(sys.argv[3])
    record = bytes.fromhex(sys.argv[4])
    extra = bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else b""
    padded = (n + 15) // 16 * 16
    ciphertext = record[:padded]
    iv = record[padded:padded + 16]
    mac = record[padded + 16:]
    expected = hmac.new(key, struct.pack("<Q", record_id) + ciphertext + iv + extra,
                        hashlib.sha1).digest()
    if len(mac) != 20 or not hmac.compare_digest(mac, expected):
        print("refused")
        return
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = decryptor.update(ciphertext) + decryptor.finalize()
    if any(plain[n:]):
        print("refused")
        return
    print(plain[:n].hex())


if __name__ == "__main__":
    main()
