"""Cost of the vectorised back end's admission decisions, for information.

Runs build/bench/bench_simd_admission and prints nanoseconds per per-image
decision and per shape-walk step on 16 x 16 and 4096 x 4096 "RGB" images; the
two sizes should cost the same (no decision reads pixels).
"""
import os
import subprocess

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
out = subprocess.run([os.path.join(build, "bench", "bench_simd_admission")], check=True,
                     capture_output=True, text=True).stdout
rows = {}
for line in out.splitlines():
    name, side, ns = line.split()
    rows.setdefault(name, {})[int(side)] = float(ns)
for name, by_side in rows.items():
    print(f"{name:18s} " + "  ".join(f"{side}x{side}: {ns:7.1f} ns" for side, ns in sorted(by_side.items())))
