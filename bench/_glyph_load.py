"""Shared body of the glyph-loading benchmarks: our C++ driver opens a font and
loads every glyph unhinted at 16 ppem (best of 5), beside a fontTools pass over
the same font (best of 5 after a warm-up)."""
import os
import subprocess
import time

RUNS = 5


def best(f, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def compare(font_path, peer, title, peer_name, digits):
    """Prints ours, the peer's time and their ratio; 0 when the ratio is at most 1."""
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_glyf_load")
    out = subprocess.run([driver, font_path, str(RUNS)], check=True, capture_output=True, text=True)
    ours, glyphs = out.stdout.split()
    ours = float(ours)
    with open(font_path, "rb") as f:
        data = f.read()
    peer(data)
    theirs = best(lambda: peer(data), RUNS)
    ratio = ours / theirs
    print(f"{title}, {glyphs} glyphs unhinted at 16 ppem: ours {ours * 1000:.1f} ms, "
          f"{peer_name} {theirs * 1000:.1f} ms, ratio {ratio:.{digits}f} (target <= 1.0)")
    return 0 if ratio <= 1.0 else 1
