"""Times rendering every DejaVu Sans glyph at 16 ppem, unhinted, from outlines
scaled beforehand, in grey, monochrome and LCD mode (one core, best of 5,
bitmap allocation included), against per-glyph goals in microseconds."""
import os
import subprocess
import sys

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
RUNS = 5
GOALS_US = {"grey": 5.0, "mono": 5.0, "lcd": 15.0}


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_raster")
    ok = True
    for mode, goal in GOALS_US.items():
        out = subprocess.run(["taskset", "-c", "0", driver, FONT, mode, str(RUNS)], check=True,
                             capture_output=True, text=True)
        per_glyph, glyphs = out.stdout.split()
        per_glyph = float(per_glyph)
        print(f"rasterizer {mode}: DejaVu Sans, {glyphs} glyphs at 16 ppem: {per_glyph:.2f} us per glyph "
              f"(goal < {goal:.0f} us)")
        ok &= per_glyph < goal
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
