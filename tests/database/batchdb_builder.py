#!/usr/bin/env python3
"""Builds a batch database file from its decompressed lines, independently of the
program: gzip with a sync flush after every piece (so a test can cut the stream at a
piece boundary), SHA-256 over the seed, the magic line and the table lines, Base64.

usage: batchdb_builder.py SEED < recipes
recipes: a JSON list of objects {"out": path, "pieces": [[hex, ...], ...], "checksum": "good"|"bad"|"none",
"tail": hex, "magic": hex}; every inner list is one table line, split where the stream may be cut.
Prints per file: fingerprint, size and the compressed length after the magic line and after
every piece, separated by blanks."""
import base64
import hashlib
import json
import sys
import zlib

seed = sys.argv[1].encode()
recipes = json.load(sys.stdin)


def build(recipe):
    out_path = recipe["out"]
    magic = bytes.fromhex(recipe["magic"]) if "magic" in recipe else b"QbDbB1\r\n"
    digest = hashlib.sha256(seed + magic)
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    data = bytearray(z.compress(magic) + z.flush(zlib.Z_SYNC_FLUSH))
    offsets = [len(data)]
    size = 0
    for line in recipe["pieces"]:
        for piece in line:
            b = bytes.fromhex(piece)
            digest.update(b)
            size += len(b)
            data += z.compress(b) + z.flush(zlib.Z_SYNC_FLUSH)
            offsets.append(len(data))
    fingerprint = base64.b64encode(digest.digest()).decode()
    mode = recipe.get("checksum", "good")
    if mode == "good":
        data += z.compress(b"!!" + fingerprint.encode())
    elif mode == "bad":
        wrong = bytearray(fingerprint.encode())
        wrong[0] = ord("A") if wrong[0] != ord("A") else ord("B")
        data += z.compress(b"!!" + bytes(wrong))
    data += z.compress(bytes.fromhex(recipe.get("tail", "")))
    data += z.flush(zlib.Z_FINISH)
    open(out_path, "wb").write(data)
    print(fingerprint, size, " ".join(str(o) for o in offsets))


for recipe in recipes:
    build(recipe)
