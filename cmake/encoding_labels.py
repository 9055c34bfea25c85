#!/usr/bin/env python3
"""Writes the label table of the WHATWG Encoding standard as C++ initialisers,
sorted by label, from the table that python3-webencodings maintains."""
import sys

from webencodings.labels import LABELS


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    lines = ["// Generated from webencodings.labels: do not edit."]
    for label in sorted(LABELS, key=lambda l: l.encode()):
        lines.append("{%s, %s}," % (quoted(label), quoted(LABELS[label])))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
