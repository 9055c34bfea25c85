#!/usr/bin/env python3
"""Writes the indexes of the WHATWG Encoding standard that the single-byte and
gb18030 decoders use as C++ initialisers, from the copy of the standard's
index files that Debian's libjs-text-encoding ships (encoding-indexes.js).

    encoding_indexes.py <encoding-indexes.js> <output.inc>
"""
import json
import sys

SINGLE_BYTE = ["ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
               "iso-8859-8", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15", "iso-8859-16", "koi8-r",
               "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251", "windows-1252",
               "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
               "x-mac-cyrillic"]


def read_indexes(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index('global["encoding-indexes"] =') + len('global["encoding-indexes"] =')
    end = text.index("};", start) + 1
    return json.loads(text[start:end])


def code_points(values):
    # No pointer of these indexes maps to U+0000: 0 stands for none.
    return ",".join("0" if v is None else str(v) for v in values)


def main():
    indexes = read_indexes(sys.argv[1])
    lines = ["// Generated from the Encoding standard's indexes in encoding-indexes.js: do not edit."]
    lines.append("constexpr SingleByteIndex kSingleByteIndexes[] = {")
    for name in SINGLE_BYTE:
        index = indexes[name]
        if len(index) != 128 or 0 in index:
            raise SystemExit(f"the index {name} does not have 128 entries without U+0000")
        lines.append('  {"%s", {%s}},' % (name, code_points(index)))
    lines.append("};")
    gb18030 = indexes["gb18030"]
    if len(gb18030) != 23940 or 0 in gb18030 or any(v is not None and v > 0xFFFF for v in gb18030):
        raise SystemExit("the index gb18030 is not 23940 entries in the basic plane")
    lines.append("constexpr uint16_t kGb18030Index[] = {%s};" % code_points(gb18030))
    ranges = indexes["gb18030-ranges"]
    lines.append("constexpr Gb18030Range kGb18030Ranges[] = {%s};" % ",".join("{%d,%d}" % (p, c) for p, c in ranges))
    with open(sys.argv[2], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
