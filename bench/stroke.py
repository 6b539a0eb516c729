"""Times stroking every DejaVu Sans glyph at 16 ppem, unhinted, at radius 64
with round joins, both borders counted and exported (one core, best of 5),
against a per-glyph goal in microseconds."""
import os
import subprocess
import sys

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
RUNS = 5
GOAL_US = 20.0


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_stroke")
    out = subprocess.run(["taskset", "-c", "0", driver, FONT, str(RUNS)], check=True,
                         capture_output=True, text=True)
    per_glyph, glyphs = out.stdout.split()
    per_glyph = float(per_glyph)
    print(f"stroker: DejaVu Sans, {glyphs} glyphs at 16 ppem, radius 64: {per_glyph:.2f} us per glyph "
          f"(goal < {GOAL_US:.0f} us)")
    return 0 if per_glyph < GOAL_US else 1


if __name__ == "__main__":
    sys.exit(main())
