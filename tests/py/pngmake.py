"""Small PNG files for tests, written with Python's zlib as the compressor."""
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, color_type, rows, bit_depth=8, palette=None, trns=None):
    """rows: raw scanline bytes without filter bytes."""
    raw = b"".join(b"\x00" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", bytes(palette))
    if trns is not None:
        out += chunk(b"tRNS", bytes(trns))
    z = zlib.compress(raw, 9)
    half = len(z) // 2
    out += chunk(b"IDAT", z[:half]) + chunk(b"IDAT", z[half:])
    out += chunk(b"IEND", b"")
    return out


def rgb_png(width=3, height=2):
    rows = [b"".join(bytes(((x * 40 + y) % 256, (y * 90) % 256, 7)) for x in range(width)) for y in range(height)]
    return png(width, height, 2, rows), b"".join(rows)


def truncated_rgb_png(width=40, height=40):
    """A file whose header is intact and whose image data stops half way."""
    data, _ = rgb_png(width, height)
    second = data.rindex(b"IDAT") - 4
    return data[:second + 20]
