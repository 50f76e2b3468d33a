#!/usr/bin/env python3
"""Writes and reads "wrappedData" texts from their format alone.

A wrapped text is a one-line dictionary: type=wrappedData, pass2key, cipher, rounds, salt
(Base64), mac, data (Base64 of IV, CBC ciphertext with PKCS#7 padding, then the HMAC of the
plain data under the key). The key is PBKDF2 of the pass phrase, salt and rounds, as long as
the cipher's key. In the text a byte below 0x20, above 0x7e, or one of % : = is written as %xx.

usage: wrapped_data.py wrap PASSPHRASE DATAHEX    (prints the text)
       wrapped_data.py unwrap PASSPHRASE TEXT     (prints the data in hexadecimal, or "refused")
"""
import base64
import hashlib
import hmac
import os
import re
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_SIZES = {"AES-128": 16, "AES-192": 24, "AES-256": 32}
DIGESTS = {"PBKDF2-HMAC-SHA-1": "sha1", "PBKDF2-HMAC-SHA-256": "sha256"}
MACS = {"HMAC-SHA-1": hashlib.sha1, "HMAC-SHA-256": hashlib.sha256}


def escape(text):
    out = []
    for b in text.encode("latin-1"):
        if b < 0x20 or b > 0x7e or b in b"%:=":
            out.append("%%%02x" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def unescape(text):
    return re.sub(r"%([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), text)


def parse(text):
    pairs = {}
    for field in re.split(r"[\n\r:]", text):
        if field:
            key, _, value = field.partition("=")
            pairs[unescape(key)] = unescape(value)
    return pairs


def wrap(pass_phrase, data):
    salt = os.urandom(8)
    key = hashlib.pbkdf2_hmac("sha1", pass_phrase, salt, 1000, 16)
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    message = iv + encryptor.update(padded) + encryptor.finalize()
    message += hmac.new(key, data, hashlib.sha1).digest()
    fields = [("type", "wrappedData"), ("pass2key", "PBKDF2-HMAC-SHA-1"), ("cipher", "AES-128"),
              ("rounds", "1000"), ("salt", base64.b64encode(salt).decode()),
              ("mac", "HMAC-SHA-1"), ("data", base64.b64encode(message).decode())]
    return ":".join(escape(k) + "=" + escape(v) for k, v in fields)


def unwrap(pass_phrase, text):
    d = parse(text)
    salt = base64.b64decode(d["salt"])
    key = hashlib.pbkdf2_hmac(DIGESTS[d["pass2key"]], pass_phrase, salt, int(d["rounds"], 0),
                              KEY_SIZES[d["cipher"]])
    message = base64.b64decode(d["data"])
    digest = MACS[d["mac"]]
    mac_size = digest().digest_size
    iv, ciphertext, mac = message[:16], message[16:-mac_size], message[-mac_size:]
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        data = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None
    if not hmac.compare_digest(mac, hmac.new(key, data, digest).digest()):
        return None
    return data


def main():
    pass_phrase = sys.argv[2].encode()
    if sys.argv[1] == "wrap":
        print(wrap(pass_phrase, bytes.fromhex(sys.argv[3])))
    else:
        data = unwrap(pass_phrase, sys.argv[3])
        print("refused" if data is None else data.hex())


if __name__ == "__main__":
    main()
