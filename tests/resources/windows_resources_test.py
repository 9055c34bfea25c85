#!/usr/bin/env python3
"""Compiles config/zorla-desktop.rc with windres and checks the resources in
the .res file: icon image and group, version information and manifest.

usage: windows_resources_test.py --source-dir DIR --windres PROGRAM
           [--preprocessor PROGRAM] [unittest options]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ARGS = None

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US = 0x0409


def _align4(n):
    return (n + 3) & ~3


def _id(data, pos):
    """An ordinal (int) or a name (str) in a resource header, and the position after it."""
    (first,) = struct.unpack_from("<H", data, pos)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def parse_res(data):
    """{(type, name, language): bytes} of a 32-bit .res file."""
    resources, pos = {}, 0
    while pos < len(data):
        size, header_size = struct.unpack_from("<II", data, pos)
        kind, p = _id(data, pos + 8)
        name, p = _id(data, p)
        p = _align4(p)
        _data_version, _flags, language = struct.unpack_from("<IHH", data, p)
        body = data[pos + header_size:pos + header_size + size]
        if size or kind or name:  # the first entry is an empty marker
            key = (kind, name, language)
            assert key not in resources, "duplicate resource %r" % (key,)
            resources[key] = body
        pos = _align4(pos + header_size + size)
    return resources


def parse_version_node(data, pos=0):
    """(key, value, children) of one node of a VS_VERSIONINFO tree. A text
    value is a str without its terminating NUL, a binary value bytes."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_start = key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    p = _align4(key_end + 2)
    if kind == 1:
        raw = data[p:p + 2 * value_length].decode("utf-16-le")
        value = raw[:-1] if raw.endswith("\0") else raw
        p += 2 * value_length
    else:
        value = data[p:p + value_length]
        p += value_length
    children = []
    p = _align4(p)
    while p < end:
        child = parse_version_node(data, p)
        children.append(child[:3])
        p = _align4(child[3])
    return key, value, children, end


def read(*parts):
    with open(os.path.join(ARGS.source_dir, *parts), "rb") as f:
        return f.read()


class WindowsResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rc = os.path.join(ARGS.source_dir, "config", "zorla-desktop.rc")
        command = [ARGS.windres]
        if ARGS.preprocessor:
            command += ["--preprocessor=" + ARGS.preprocessor]
            command += ["--preprocessor-arg=" + a for a in ("-E", "-xc", "-DRC_INVOKED")]
        # Compiled from an unrelated folder: the script's file references are
        # relative to its own folder.
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "zorla-desktop.res")
            subprocess.run(command + [rc, "-O", "res", "-o", out], cwd=work, check=True)
            with open(out, "rb") as f:
                cls.resources = parse_res(f.read())

    def resource(self, kind, name):
        return self.resources[(kind, name, LANG_EN_US)]

    def test_holds_exactly_icon_group_version_and_manifest_in_us_english(self):
        self.assertEqual(sorted(self.resources), sorted([
            (RT_ICON, 1, LANG_EN_US), (RT_GROUP_ICON, 32512, LANG_EN_US),
            (RT_VERSION, 1, LANG_EN_US), (RT_MANIFEST, 1, LANG_EN_US)]))

    def test_icon_group_32512_has_one_16x16_32_bit_entry_for_image_1(self):
        ico = read("icons", "icon.ico")
        png = ico[22:]
        self.assertEqual(self.resource(RT_ICON, 1), png)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">IIBB", png[16:26]), (16, 16, 8, 6))  # 8-bit RGBA
        group = self.resource(RT_GROUP_ICON, 32512)
        self.assertEqual(struct.unpack("<HHH", group[:6]), (0, 1, 1))
        self.assertEqual(struct.unpack("<BBBBHHIH", group[6:]), (16, 16, 0, 0, 1, 32, len(png), 1))

    def test_version_information(self):
        key, fixed, children, _ = parse_version_node(self.resource(RT_VERSION, 1))
        self.assertEqual(key, "VS_VERSION_INFO")
        fields = struct.unpack("<13I", fixed)
        self.assertEqual(fields, (
            0xFEEF04BD, 0x00010000,  # signature, structure version
            0x00000001, 0x00000000,  # file version 0.1.0.0
            0x00000001, 0x00000000,  # product version 0.1.0.0
            0x3F, 0x0,               # flag mask, flags
            0x40004, 0x1, 0x0,       # operating system, file type, subtype
            0x0, 0x0))               # date
        self.assertEqual([c[0] for c in children], ["StringFileInfo", "VarFileInfo"])
        string_info, var_info = children
        self.assertEqual([t[0] for t in string_info[2]], ["000004b0"])
        entries = [(k, v) for k, v, _ in string_info[2][0][2]]
        self.assertEqual(entries, [
            ("CompanyName", "dravoken"),
            ("FileDescription", "zorla-desktop"),
            ("FileVersion", "0.1.0"),
            ("ProductName", "zorla-desktop"),
            ("ProductVersion", "0.1.0"),
        ])
        self.assertEqual([(k, v) for k, v, _ in var_info[2]], [("Translation", struct.pack("<HH", 0x0000, 0x04B0))])

    def test_manifest_depends_on_common_controls_6_and_nothing_else(self):
        text = self.resource(RT_MANIFEST, 1)
        self.assertEqual(text, read("config", "zorla-desktop.manifest"))
        ns = "{urn:schemas-microsoft-com:asm.v1}"
        root = ET.fromstring(text)
        self.assertEqual((root.tag, root.attrib), (ns + "assembly", {"manifestVersion": "1.0"}))
        self.assertEqual([c.tag for c in root], [ns + "dependency"])
        dependent = list(root[0])
        self.assertEqual([c.tag for c in dependent], [ns + "dependentAssembly"])
        identity = list(dependent[0])
        self.assertEqual([c.tag for c in identity], [ns + "assemblyIdentity"])
        self.assertEqual(identity[0].attrib, {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        })
        self.assertEqual(list(identity[0]), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--preprocessor", default="")
    ARGS, rest = parser.parse_known_args()
    ARGS.source_dir = os.path.abspath(ARGS.source_dir)
    unittest.main(argv=[sys.argv[0]] + rest)
