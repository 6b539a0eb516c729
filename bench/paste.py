"""Pasting a 4096 x 4096 RGBA image onto another, without a mask and through an
"L" mask, against copying the same bytes into a new buffer on all workers.

Runs build/bench/bench_paste and prints each paste's time over the copy's;
both ratios must be at most 2 (half the copy's speed).
"""
import os
import subprocess
import sys

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_paste")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
times = dict((name, float(value)) for name, value in (line.split() for line in out.splitlines()))

print(f"workers: {int(times.pop('workers'))}; load average: {os.getloadavg()[0]:.1f}")
copy = times.pop("copy")
print(f"copy into a new buffer: {copy:.2f} ms")
ok = True
for name, ms in times.items():
    ratio = ms / copy
    good = ratio <= 2
    ok = ok and good
    print(f"{name:14s} {ms:8.2f} ms  ratio {ratio:5.2f}" + ("" if good else "  ABOVE 2"))
sys.exit(0 if ok else 1)
