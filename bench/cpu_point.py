"""Per-pixel table operations on a 4096 x 4096 RGBA image against memory copy.

Runs build/bench/bench_cpu_point and prints each operation's time over the time
of copying the same bytes. Whole operations, which make a new image,
run against a copy of the image into a new buffer on all workers ("new"): these
ratios must be at most 2 (half the copy's speed), and setting up the output buffer must cost at
most a fifth of a whole new invert. For information, the kernels alone into a warm
buffer against a warm copy, on all workers ("all") and on one thread ("one");
on a busy machine the all-worker figures scatter.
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

print(f"workers: {int(times.pop('workers'))}; load average: {os.getloadavg()[0]:.1f}")
# Making an output buffer must cost at most a fifth of the whole invert that fills it.
setup = times.pop("setup_output")
setup_share = setup / times["new_invert"]
setup_ok = setup_share <= 0.2
print(f"output buffer set-up {setup:.3f} ms: {setup_share:.3f} of a new invert"
      + ("" if setup_ok else "  ABOVE 0.2"))
base = {"all": times["all_copy"], "one": times["one_copy"], "new": times["new_copy"]}
print("copies: warm, all workers {all:.2f} ms; warm, one thread {one:.2f} ms; "
      "new buffer {new:.2f} ms".format(**base))
ok = True
for name, ms in times.items():
    kind, op = name.split("_", 1)
    if op == "copy":
        continue
    ratio = ms / base[kind]
    required = kind == "new"
    good = ratio <= 2 or not required
    ok = ok and good
    note = "" if good else "  ABOVE 2"
    if not required and ratio > 2:
        note = "  (above 2; not required)"
    print(f"{kind:4s} {op:14s} {ms:8.2f} ms  ratio {ratio:5.2f}{note}")
sys.exit(0 if ok and setup_ok else 1)
