#!/usr/bin/env python3
"""Checks the committed icon files: containers, decoded pictures, and that
icons/render_icons.py reproduces them byte for byte.

usage: icon_files_test.py --source-dir DIR [unittest options]
"""

import argparse
import colorsys
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngread  # noqa: E402

SOURCE_DIR = None
OUTPUTS = ["32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico", "icon-16x16.rgba",
           "icon-32x32.rgba", "icon-48x48.rgba"]


def icon_file(name):
    with open(os.path.join(SOURCE_DIR, "icons", name), "rb") as f:
        return f.read()


def ico_payload(data):
    """The image bytes of the one entry of an ICO file, after checking its
    directory."""
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    assert (reserved, kind, count) == (0, 1, 1), (reserved, kind, count)
    width, height, colours, pad, planes, bits, size, offset = struct.unpack("<BBBBHHII", data[6:22])
    assert (width, height, colours, pad) == (16, 16, 0, 0), (width, height, colours, pad)
    assert (planes, bits) == (1, 32), (planes, bits)
    assert offset == 22 and offset + size == len(data), (offset, size, len(data))
    return data[offset:offset + size]


def icns_members(data):
    assert data[:4] == b"icns", data[:4]
    (total,) = struct.unpack(">I", data[4:8])
    assert total == len(data), (total, len(data))
    pos, members = 8, []
    while pos < total:
        kind = data[pos:pos + 4]
        (length,) = struct.unpack(">I", data[pos + 4:pos + 8])
        assert length >= 8 and pos + length <= total, (kind, length)
        members.append((kind, data[pos + 8:pos + length]))
        pos += length
    return members


class PngReader(unittest.TestCase):
    # Two pixels wide, one row per filter type (and a second average row with
    # sums above 255); the expected pixels were confirmed with libpng.
    FILTERED = bytes.fromhex(
        "000a141e28c86432ff01fa05800009f501ff0205fa8001040f47ff03717b0a00"
        "a37e96010411ce50fff93a653d035a00d292921352d4")
    PIXELS = bytes([
        10, 20, 30, 40, 200, 100, 50, 255,
        250, 5, 128, 0, 3, 250, 129, 255,
        255, 255, 0, 1, 7, 9, 200, 254,
        240, 250, 10, 0, 30, 255, 255, 128,
        1, 200, 90, 255, 250, 2, 100, 60,
        90, 100, 255, 17, 60, 70, 3, 250,
    ])

    @staticmethod
    def png(ihdr, idat):
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        return pngread.SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")

    def test_unfilters_all_five_filter_types(self):
        self.assertEqual(sorted({self.FILTERED[y * 9] for y in range(6)}), [0, 1, 2, 3, 4])
        data = self.png(struct.pack(">IIBBBBB", 2, 6, 8, 6, 0, 0, 0), zlib.compress(self.FILTERED))
        self.assertEqual(pngread.decode_rgba(data), (2, 6, self.PIXELS))

    def test_rejects_what_it_cannot_read(self):
        good_ihdr = struct.pack(">IIBBBBB", 2, 6, 8, 6, 0, 0, 0)
        cases = {
            "RGB": self.png(struct.pack(">IIBBBBB", 2, 6, 8, 2, 0, 0, 0), zlib.compress(self.FILTERED)),
            "16-bit": self.png(struct.pack(">IIBBBBB", 2, 6, 16, 6, 0, 0, 0), zlib.compress(self.FILTERED)),
            "interlaced": self.png(struct.pack(">IIBBBBB", 2, 6, 8, 6, 0, 0, 1), zlib.compress(self.FILTERED)),
            "filter 5": self.png(good_ihdr, zlib.compress(b"\x05" + self.FILTERED[1:])),
            "short data": self.png(good_ihdr, zlib.compress(self.FILTERED[:-1])),
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertRaises(pngread.PngError, pngread.decode_rgba, data)
        bad_crc = bytearray(cases["RGB"])
        bad_crc[29] ^= 1
        self.assertRaises(pngread.PngError, pngread.chunks, bytes(bad_crc))


class IconFiles(unittest.TestCase):
    def test_ico_holds_one_16x16_png_equal_to_the_raw_icon(self):
        payload = ico_payload(icon_file("icon.ico"))
        self.assertEqual(pngread.header(payload)[:4], (16, 16, 8, 6))
        width, height, pixels = pngread.decode_rgba(payload)
        rgba = icon_file("icon-16x16.rgba")
        self.assertEqual(len(rgba), 1024)
        self.assertEqual((width, height), (16, 16))
        self.assertEqual(pixels, rgba)

    def test_the_16x16_picture_is_a_thin_cyan_drawing_on_transparency(self):
        rgba = icon_file("icon-16x16.rgba")
        alphas = rgba[3::4]
        for corner in (0, 15, 240, 255):
            self.assertEqual(alphas[corner], 0, "corner pixel %d" % corner)
        partly = sum(1 for a in alphas if 0 < a < 255)
        self.assertGreater(partly, 128, "most pixels are partly transparent")
        for i in range(256):
            if alphas[i]:
                r, g, b = rgba[4 * i:4 * i + 3]
                hue = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)[0] * 360
                self.assertTrue(175 <= hue <= 195 and b > r, "pixel %d (%d,%d,%d) is not cyan" % (i, r, g, b))

    def test_pngs_decode_to_their_sizes(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            with self.subTest(name):
                width, height, pixels = pngread.decode_rgba(icon_file(name))
                self.assertEqual((width, height, len(pixels)), (size, size, size * size * 4))
                self.assertTrue(any(pixels[3::4]), "picture is empty")

    def test_larger_raw_sizes_are_the_same_drawing(self):
        _, _, png32 = pngread.decode_rgba(icon_file("32x32.png"))
        self.assertEqual(icon_file("icon-32x32.rgba"), png32)
        rgba48 = icon_file("icon-48x48.rgba")
        self.assertEqual(len(rgba48), 48 * 48 * 4)
        self.assertTrue(any(rgba48[3::4]), "picture is empty")

    def test_icns_members_are_the_pngs_of_every_size(self):
        members = icns_members(icon_file("icon.icns"))
        self.assertEqual([kind for kind, _ in members], [b"icp4", b"icp5", b"ic07", b"ic08"])
        sizes = {b"icp4": 16, b"icp5": 32, b"ic07": 128, b"ic08": 256}
        for kind, data in members:
            with self.subTest(kind.decode()):
                width, height, _ = pngread.decode_rgba(data)
                self.assertEqual((width, height), (sizes[kind], sizes[kind]))
        by_kind = dict(members)
        self.assertEqual(by_kind[b"icp4"], ico_payload(icon_file("icon.ico")))
        self.assertEqual(by_kind[b"icp5"], icon_file("32x32.png"))
        self.assertEqual(by_kind[b"ic07"], icon_file("128x128.png"))
        self.assertEqual(by_kind[b"ic08"], icon_file("128x128@2x.png"))


class Regeneration(unittest.TestCase):
    def test_render_script_reproduces_every_committed_file(self):
        script = os.path.join(SOURCE_DIR, "icons", "render_icons.py")
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, script, "--out", out], check=True, stdout=subprocess.DEVNULL)
            self.assertEqual(sorted(os.listdir(out)), sorted(OUTPUTS))
            for name in OUTPUTS:
                with self.subTest(name), open(os.path.join(out, name), "rb") as f:
                    self.assertTrue(f.read() == icon_file(name), "%s differs from a fresh render" % name)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    SOURCE_DIR = args.source_dir
    unittest.main(argv=[sys.argv[0]] + rest)
