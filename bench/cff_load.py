"""Times opening FreeSans (CFF) and loading all its glyphs unhinted at 16 ppem
against fontTools merely decompiling every charstring of the same font
(best of 5 each, fontTools after a warm-up)."""
import io
import os
import subprocess
import sys
import time

from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/opentype/freefont/FreeSans.otf"
RUNS = 5


def fonttools_decompile(data):
    font = TTFont(io.BytesIO(data))
    charstrings = font["CFF "].cff.topDictIndex[0].CharStrings
    for name in font.getGlyphOrder():
        charstrings[name].decompile()


def best(f, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_glyf_load")
    out = subprocess.run([driver, FONT, str(RUNS)], check=True, capture_output=True, text=True)
    ours, glyphs = out.stdout.split()
    ours = float(ours)
    with open(FONT, "rb") as f:
        data = f.read()
    fonttools_decompile(data)
    theirs = best(lambda: fonttools_decompile(data), RUNS)
    ratio = ours / theirs
    print(f"CFF glyph loading: FreeSans, {glyphs} glyphs unhinted at 16 ppem: ours {ours * 1000:.1f} ms, "
          f"fontTools charstring decompile {theirs * 1000:.1f} ms, ratio {ratio:.3f} (target <= 1.0)")
    return 0 if ratio <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
