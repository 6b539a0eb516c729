"""Glyph loading through the handle API against the engine's glyph loader
alone, over every DejaVu Sans glyph at 16 ppem with rendering (hinted and
unhinted), one core: GT_Load_Glyph may cost at most 1.1 times as much."""
import os
import subprocess
import sys

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LIMIT = 1.1


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_api_glyph")
    out = subprocess.run(["taskset", "-c", "0", driver, FONT, "9"], check=True, capture_output=True, text=True)
    ok = True
    for line in out.stdout.splitlines():
        flags, api_ms, core_ms, glyphs = line.split()
        ratio = float(api_ms) / float(core_ms)
        kind = "unhinted" if int(flags) & 0x2 else "hinted"
        print(f"GT_Load_Glyph, {kind}, {glyphs} glyphs: {float(api_ms):.2f} ms, engine loader "
              f"{float(core_ms):.2f} ms, ratio {ratio:.3f} (target <= {LIMIT})")
        ok = ok and ratio <= LIMIT
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
