#!/usr/bin/env python3
"""Writes a VS_VERSIONINFO block, the Windows binary form of a program's
version information, for the build to put into the program's .varko.version
section (and for tests that need such blocks).

usage: make_version_info.py OUT FILE_VERSION TABLES_JSON
  FILE_VERSION  a.b.c.d, the numeric file and product version
  TABLES_JSON   {"040904b0": {"ProductName": "Varko", ...}, ...}
"""
import json
import struct
import sys


def pad(data: bytearray) -> None:
    while len(data) % 4:
        data.append(0)


def node(key: str, value: bytes, value_length: int, text: bool, children=()) -> bytes:
    data = bytearray(6)
    data += (key + "\0").encode("utf-16-le")
    pad(data)
    data += value
    for child in children:
        pad(data)
        data += child
    struct.pack_into("<HHH", data, 0, len(data), value_length, 1 if text else 0)
    return bytes(data)


def string(name: str, text: str) -> bytes:
    value = (text + "\0").encode("utf-16-le")
    return node(name, value, len(value) // 2, True)


def version_info(file_version: str, tables: dict) -> bytes:
    a, b, c, d = (int(p) for p in file_version.split("."))
    ms, ls = (a << 16) | b, (c << 16) | d
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 1, 0, 0, 0)
    string_tables = [node(key, b"", 0, True, [string(n, t) for n, t in values.items()])
                     for key, values in tables.items()]
    translations = b"".join(struct.pack("<HH", int(k[:4], 16), int(k[4:], 16)) for k in tables)
    children = [node("StringFileInfo", b"", 0, True, string_tables),
                node("VarFileInfo", b"", 0, True,
                     [node("Translation", translations, len(translations), False)])]
    return node("VS_VERSION_INFO", fixed, len(fixed), False, children)


def main() -> None:
    out, file_version, tables = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    with open(out, "wb") as f:
        f.write(version_info(file_version, tables))


if __name__ == "__main__":
    main()
