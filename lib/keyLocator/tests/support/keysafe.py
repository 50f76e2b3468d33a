#!/usr/bin/env python3
"""Opens and writes key-safe texts for pass phrases, written from their text form alone.

A safe is "tarnex:key/list/(" pairs joined by "," ")". A pair is "pair/(" inner locator ","
keyed-hash name "," Base64 of the wrapped bytes ")", each element escaped: ASCII letters and
digits as they are, every other byte as %xx. A phrase locator is "phrase/" id "/" data, the
data a crypto dictionary (pass2key, cipher, rounds, salt in Base64; its own %xx escapes for
bytes below 0x20, above 0x7e and % : =). The wrapped bytes are IV, AES-CBC ciphertext with
PKCS#7 padding and the HMAC of the plain data, under the PBKDF2 key of the pass phrase.

usage: keysafe.py open PASSPHRASE SAFETEXT   (prints the data, or "locked")
       keysafe.py write PASSPHRASE DATA      (prints a safe of one phrase pair)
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


def element_escape(data):
    return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "%%%02x" % b
                   for b in data)


def element_unescape(text):
    return re.sub(rb"%([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode("latin-1"))


def dict_escape(text):
    return "".join("%%%02x" % b if b < 0x20 or b > 0x7e or b in b"%:=" else chr(b)
                   for b in text.encode("latin-1"))


def dict_parse(text):
    pairs = {}
    for field in re.split(r"[\n\r:]", text):
        if field:
            key, _, value = field.partition("=")
            unescape = lambda s: re.sub(r"%([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), s)
            pairs[unescape(key)] = unescape(value)
    return pairs


def split_top(text, sep=","):
    """Splits at sep outside parentheses."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def group_body(text, word):
    assert text.lower().startswith(word + "/(") and text.endswith(")"), text
    return text[len(word) + 2:-1]


def phrase_key(pass_phrase, data):
    d = dict_parse(data)
    salt = base64.b64decode(d["salt"])
    return hashlib.pbkdf2_hmac(DIGESTS[d["pass2key"]], pass_phrase, salt, int(d["rounds"]),
                               KEY_SIZES[d["cipher"]])


def unwrap(key, mac_name, wrapped):
    digest = MACS[mac_name]
    size = digest().digest_size
    iv, ciphertext, mac = wrapped[:16], wrapped[16:-size], wrapped[-size:]
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    try:
        unpadder = padding.PKCS7(128).unpadder()
        data = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None
    return data if hmac.compare_digest(mac, hmac.new(key, data, digest).digest()) else None


def open_safe(pass_phrase, text):
    assert text.lower().startswith("tarnex:key/")
    body = group_body(text[len("tarnex:key/"):], "list")
    for pair in split_top(body) if body else []:
        inner, mac_name, wrapped = split_top(group_body(pair, "pair"))
        word, ident, data = inner.split("/", 2)
        if word.lower() != "phrase":
            continue
        key = phrase_key(pass_phrase, element_unescape(data).decode("latin-1"))
        plain = unwrap(key, element_unescape(mac_name).decode(),
                       base64.b64decode(element_unescape(wrapped)))
        if plain is not None:
            return plain
    return None


def write_safe(pass_phrase, data):
    salt = os.urandom(16)
    params = ":".join(k + "=" + dict_escape(v) for k, v in [
        ("pass2key", "PBKDF2-HMAC-SHA-1"), ("cipher", "AES-128"), ("rounds", "10000"),
        ("salt", base64.b64encode(salt).decode())])
    key = hashlib.pbkdf2_hmac("sha1", pass_phrase, salt, 10000, 16)
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    wrapped = iv + encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()
    wrapped += hmac.new(key, data, hashlib.sha1).digest()
    ident = base64.b64encode(os.urandom(8))
    inner = "phrase/" + element_escape(ident) + "/" + element_escape(params.encode())
    pair = ("pair/(" + inner + "," + element_escape(b"HMAC-SHA-1") + "," +
            element_escape(base64.b64encode(wrapped)) + ")")
    return "tarnex:key/list/(" + pair + ")"


def main():
    pass_phrase = sys.argv[2].encode()
    if sys.argv[1] == "open":
        data = open_safe(pass_phrase, sys.argv[3])
        print("locked" if data is None else data.decode("latin-1"))
    else:
        print(write_safe(pass_phrase, sys.argv[3].encode()))


if __name__ == "__main__":
    main()
