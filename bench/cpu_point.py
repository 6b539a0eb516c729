"""Per-pixel table operations on a 4096 x 4096 RGBA image against memory copy.

Runs build/bench/bench_cpu_point and prints each operation's speed as a ratio of
the speed of copying the same bytes on all cores: kernels against a copy into a
warm buffer, whole operations (which make a new image) against a copy into a new
buffer. Every ratio must be at least 0.5.
"""
import os
import subprocess
import sys

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_cpu_point")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
times = {}
for line in out.splitlines():
    name, value = line.split()
    times[name] = float(value)

print(f"workers: {int(times.pop('workers'))}")
print(f"copy into warm buffer: {times['copy_warm']:.2f} ms; into new buffer: {times['copy_new']:.2f} ms")
ok = True
for name, ms in times.items():
    if name.startswith("copy"):
        continue
    base = times["copy_warm"] if name.startswith("kernel") else times["copy_new"]
    ratio = base / ms
    ok = ok and ratio >= 0.5
    print(f"{name:18s} {ms:8.2f} ms  ratio {ratio:5.2f}  {'ok' if ratio >= 0.5 else 'BELOW 0.5'}")
sys.exit(0 if ok else 1)
