"""Building the handle API's face record: under 1 ms for DejaVu Sans and
under 5 ms for a Noto Sans CJK member (best of 15 each), with the style map
at about 50 ns per mapped code. Also prints the time of one character lookup
through each charmap of both fonts (codes 0 to 0x1FFFF, mapped or not)."""
import os
import subprocess
import sys

FONTS = [
    ("DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, 1.0),
    ("Noto Sans CJK member 1", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1, 5.0),
]
STYLE_NS = 100  # twice the aim, for noisy machines


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_api_face")
    ok = True
    for title, path, index, limit in FONTS:
        out = subprocess.run([driver, path, str(index), "15"], check=True, capture_output=True, text=True)
        lines = [ln.split() for ln in out.stdout.splitlines()]
        _, ms, style_ns, mapped = lines[0]
        ms, style_ns = float(ms), float(style_ns)
        print(f"face record, {title}: {ms:.3f} ms (target < {limit} ms); style map {style_ns:.1f} ns per "
              f"mapped code over {mapped} codes")
        for _, fmt, ns, _sum in lines[1:]:
            print(f"  lookup through a format {fmt} charmap: {float(ns):.1f} ns")
        ok = ok and ms < limit and style_ns < STYLE_NS
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
