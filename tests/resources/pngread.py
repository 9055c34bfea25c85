"""A small PNG reader for 8-bit RGBA images, independent of icons/render_icons.py."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(Exception):
    pass


def chunks(data):
    """(type, body) of every chunk; checks the signature and each CRC."""
    if data[:8] != SIGNATURE:
        raise PngError("no PNG signature")
    pos, out = 8, []
    while pos < len(data):
        if pos + 12 > len(data):
            raise PngError("truncated chunk at %d" % pos)
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise PngError("bad chunk %r" % kind)
        out.append((kind, body))
        pos += 12 + length
    if not out or out[0][0] != b"IHDR" or out[-1][0] != b"IEND":
        raise PngError("chunks must run from IHDR to IEND")
    return out


def header(data):
    """(width, height, bit depth, colour type, compression, filter, interlace)."""
    kind, body = chunks(data)[0]
    return struct.unpack(">IIBBBBB", body)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    if pb <= pc:
        return b
    return c


def unfilter(raw, width, height, bpp=4):
    """Reverses the per-row filters (types 0 to 4) of non-interlaced image data."""
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise PngError("image data is %d bytes, expected %d" % (len(raw), height * (stride + 1)))
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 0:
                p = 0
            elif kind == 1:
                p = a
            elif kind == 2:
                p = b
            elif kind == 3:
                p = (a + b) >> 1
            elif kind == 4:
                p = _paeth(a, b, c)
            else:
                raise PngError("unknown filter type %d in row %d" % (kind, y))
            line[i] = (line[i] + p) & 0xFF
        out += line
        prev = line
    return bytes(out)


def decode_rgba(data):
    """(width, height, pixels) of an 8-bit RGBA, non-interlaced PNG."""
    width, height, depth, colour, compression, filt, interlace = header(data)
    if (depth, colour, compression, filt, interlace) != (8, 6, 0, 0, 0):
        raise PngError("not 8-bit RGBA without interlacing: %r" % ((depth, colour, compression, filt, interlace),))
    idat = b"".join(body for kind, body in chunks(data) if kind == b"IDAT")
    return width, height, unfilter(zlib.decompress(idat), width, height)
