"""Alpha-compositing one 4096 x 4096 RGBA image over another, blending and
mask-compositing them, against copying the same bytes into a new buffer on
all workers.

Runs build/bench/bench_compositing and prints each time over the copy's;
alpha compositing must stay at or below 2 (half the copy's speed), blend and
composite are printed for information.
"""
import os
import subprocess
import sys

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
exe = os.path.join(build, "bench", "bench_compositing")
out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
times = dict((name, float(value)) for name, value in (line.split() for line in out.splitlines()))

print(f"workers: {int(times.pop('workers'))}; load average: {os.getloadavg()[0]:.1f}")
copy = times.pop("copy")
print(f"copy into a new buffer: {copy:.2f} ms")
goals = {"alpha_composite": 2}
ok = True
for name, ms in times.items():
    ratio = ms / copy
    goal = goals.get(name)
    good = goal is None or ratio <= goal
    ok = ok and good
    note = "" if goal is None else (f"  goal {goal}" if good else f"  ABOVE {goal}")
    print(f"{name:16s} {ms:8.2f} ms  ratio {ratio:5.2f}{note}")
sys.exit(0 if ok else 1)
