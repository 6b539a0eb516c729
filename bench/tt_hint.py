"""Times bytecode hinting of DejaVu Sans on one core: preparing a context
at 16 ppem (goal under 100 us) and loading every glyph through the default
loader without rendering in modes 0 and 1 with the context prepared (goal
under 20 us per glyph). No peer is measured: the goals are absolute."""
import os
import subprocess
import sys

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
RUNS = 5


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_tt_hint")
    out = subprocess.run([driver, FONT, str(RUNS)], check=True, capture_output=True, text=True)
    prep, mode0, mode1, glyphs = out.stdout.split()
    prep, mode0, mode1 = float(prep), float(mode0), float(mode1)
    print(f"bytecode hinting: DejaVu Sans at 16 ppem, {glyphs} glyphs: preparation {prep:.1f} us (goal < 100), "
          f"per glyph mode 0 {mode0:.2f} us, mode 1 {mode1:.2f} us (goal < 20)")
    return 0 if prep < 100 and mode0 < 20 and mode1 < 20 else 1


if __name__ == "__main__":
    sys.exit(main())
