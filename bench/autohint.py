"""Times the autohinter's per-face work: the glyph style coverage of DejaVu
Sans (goal under 1 ms) and of Noto Sans CJK (65,535 glyphs, goal under
10 ms), and the measuring and scaling of DejaVu Sans' latin metrics at a new
size (goal under 1 ms per size), and the hinting of every DejaVu Sans glyph
at 16 px with LOAD_FORCE_AUTOHINT on one core (goal under 25 us per glyph).
No peer is measured: the goals are absolute."""
import os
import subprocess
import sys

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
RUNS = 5


def run(font):
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_autohint")
    out = subprocess.run([driver, font, "0", str(RUNS)], check=True, capture_output=True, text=True)
    coverage, metrics, glyphs, per_glyph = out.stdout.split()
    return float(coverage), float(metrics), int(glyphs), float(per_glyph)


def main():
    cov_dejavu, metrics_dejavu, glyphs_dejavu, hint_dejavu = run(DEJAVU)
    cov_noto, _, glyphs_noto, _ = run(NOTO_CJK)
    print(f"autohinter coverage: DejaVu Sans ({glyphs_dejavu} glyphs) {cov_dejavu:.3f} ms (goal < 1), "
          f"Noto Sans CJK ({glyphs_noto} glyphs) {cov_noto:.3f} ms (goal < 10)")
    print(f"autohinter latin metrics: DejaVu Sans {metrics_dejavu:.3f} ms per size (goal < 1)")
    print(f"autohinted glyphs: DejaVu Sans 16 px {hint_dejavu:.2f} us per glyph (goal < 25)")
    return 0 if cov_dejavu < 1 and cov_noto < 10 and metrics_dejavu < 1 and hint_dejavu < 25 else 1


if __name__ == "__main__":
    sys.exit(main())
