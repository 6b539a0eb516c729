"""Times decoding every glyph of a 4,000-glyph EBLC/EBDT font (seeded 1-bit
6 x 13 images in one 13 ppem strike, built here with fontTools) against
fontTools decompiling those tables and reading every row with getRow (best
of 5 each, fontTools after a warm-up)."""
import io
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables.DefaultTable import DefaultTable

GLYPHS = 4000
RUNS = 5


def strike_font():
    rng = random.Random(44)
    names = [".notdef"] + ["g%d" % i for i in range(1, GLYPHS)]
    data = bytearray(b"\x00\x02\x00\x00")
    offsets = []
    for _ in range(1, GLYPHS):
        offsets.append(len(data) - 4)
        # Small metrics (height, width, bearings, advance), then 13 rows of 6 bits.
        data += bytes([13, 6, 0, 11, 6]) + bytes(rng.randrange(256) & 0xFC for _ in range(13))
    offsets.append(len(data) - 4)
    sub = struct.pack(">HHI", 1, 1, 4) + b"".join(struct.pack(">I", o) for o in offsets)
    head = struct.pack(">HHI", 1, GLYPHS - 1, 8)
    blob = head + sub
    loc = bytearray(struct.pack(">II", 0x00020000, 1))
    hori = struct.pack(">bbBbbbbbbbbb", 11, -2, 6, 0, 0, 0, 0, 0, 11, -2, 0, 0)
    loc += struct.pack(">IIII", 8 + 48, len(blob), 1, 0) + hori + hori
    loc += struct.pack(">HHBBBB", 1, GLYPHS - 1, 13, 13, 1, 1)
    loc += blob

    pen = TTGlyphPen(None)
    empty = pen.glyph()
    fb = FontBuilder(1024, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x4E00 + i: names[i] for i in range(1, GLYPHS)})
    fb.setupGlyf({n: empty for n in names})
    fb.setupHorizontalMetrics({n: (472, 0) for n in names})
    fb.setupHorizontalHeader(ascent=866, descent=-158)
    fb.setupNameTable({"familyName": "Strike Bench", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    for tag, raw in (("EBLC", loc), ("EBDT", data)):
        t = DefaultTable(tag)
        t.data = bytes(raw)
        fb.font[tag] = t
    out = io.BytesIO()
    fb.font.save(out)
    return out.getvalue()


def fonttools_decode(data):
    font = TTFont(io.BytesIO(data))
    loc, images = font["EBLC"], font["EBDT"]
    rows = 0
    for strike, glyphs in zip(loc.strikes, images.strikeData):
        depth = strike.bitmapSizeTable.bitDepth
        for sub in strike.indexSubTables:
            for name in sub.names:
                glyph = glyphs[name]
                metrics = getattr(sub, "metrics", None) or glyph.metrics
                for r in range(metrics.height):
                    glyph.getRow(r, bitDepth=depth, metrics=metrics)
                    rows += 1
    return rows


def best(f):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    data = strike_font()
    with tempfile.NamedTemporaryFile(suffix=".ttf") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([os.path.join(build, "bench", "bench_sbit_decode"), f.name, str(RUNS)],
                             check=True, capture_output=True, text=True)
    ours, glyphs = out.stdout.split()
    ours = float(ours)
    assert fonttools_decode(data) == (GLYPHS - 1) * 13
    theirs = best(lambda: fonttools_decode(data))
    ratio = ours / theirs
    print(f"embedded bitmap decoding, {glyphs} glyphs of 6 x 13 at 1 bit: ours {ours * 1000:.1f} ms, "
          f"fontTools EBLC/EBDT decompile + getRow {theirs * 1000:.1f} ms, ratio {ratio:.3f} (target <= 1.0)")
    return 0 if ratio <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
