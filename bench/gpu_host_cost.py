"""What the GPU back end costs the caller's host before and around the
device's work, with the throughput guard on as a user has it.

A declined call: a filtered "F" resize (1920 x 1080 to 1056 x 594,
lanczos) that the estimate keeps on the host, timed call after call in a
process with the GPU enabled and in one on the CPU alone; the median of
each. The contain and thumbnail of "F" beside it are for information.

A batch the device runs: a 1024 x 1024 nearest perspective map (an affine
one, and the CPU's whole transform, for information), the CPU seconds the
calling thread spends on each call after the first.

Goals: the declined resize's median with the GPU on is at most 1.5 x the
CPU-only median + 10 ms; the perspective on the device costs the caller's
thread at most 0.10 s of CPU a call. Every result's bytes equal the CPU's."""
import json
import os
import statistics
import subprocess
import sys

DECLINED_RATIO, DECLINED_SLACK_S = 1.5, 0.010
MAX_CALLER_CPU_S = 0.10
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import hashlib, json, random, struct, sys, time
import _core_parallel as m

case, gpu, calls = sys.argv[1], sys.argv[2] == "gpu", int(sys.argv[3])
rng = random.Random(5)
if case.startswith("f "):
    W, H = 1920, 1080
    im = m.Image.frombytes("F", (W, H), struct.pack("<%df" % (W * H),
                                                    *[rng.uniform(-1000, 1000) for _ in range(W * H)]))
    def thumbnail():
        t = im.copy()
        t.thumbnail((1056, 594), 1)
        return t
    call = {"f resize": lambda: im.resize((1056, 594), "lanczos"),
            "f contain": lambda: m.ops_contain(im, (1056, 594), 1),
            "f thumbnail": thumbnail}[case]
else:
    S = 1024
    im = m.Image.frombytes("RGB", (S, S), rng.randbytes(S * S * 3))
    method, data = {"perspective": (2, (1, 0.0625, -8, -0.0625, 1, 8, 0, 0)),
                    "affine": (0, (1, 0.0625, -8, -0.0625, 1, 8))}[case]
    call = lambda: im.transform((S, S), method, data, 0)
if gpu:
    m.enable_backend("gpu")
m.set_pipeline_telemetry(True)
rows = []
for _ in range(calls):
    wall, cpu = time.monotonic(), time.thread_time()
    out = call().tobytes_unpacked()
    wall, cpu = time.monotonic() - wall, time.thread_time() - cpu
    t = m.take_pipeline_telemetry() or {}
    rows.append([wall, cpu, t.get("actual_backend"), t.get("fallback_reason"),
                 hashlib.sha256(out).hexdigest()])
print(json.dumps(rows))
"""


def run(build, case, where, calls):
    env = dict(os.environ, NODEVICE_SELECT="1", PYTHONPATH=os.path.join(build, "python"))
    out = subprocess.run([sys.executable, "-c", CHILD, case, where, str(calls)], env=env,
                         capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(f"{case} on {where} failed: {out.stderr.strip()[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def same_bytes(cpu, gpu, case):
    if {r[4] for r in cpu} != {r[4] for r in gpu}:
        raise RuntimeError(f"{case}: the GPU's bytes differ from the CPU's")


def declined(build, case, calls=21):
    """(CPU-only median s, GPU-enabled median s, the GPU run's last reason)."""
    cpu, gpu = run(build, case, "cpu", calls), run(build, case, "gpu", calls)
    same_bytes(cpu, gpu, case)
    reasons = {r[3] for r in gpu}
    return (statistics.median(r[0] for r in cpu), statistics.median(r[0] for r in gpu),
            gpu[-1][2], gpu[-1][3] if len(reasons) == 1 else "; ".join(map(str, reasons)))


def on_device(build, case, calls=7):
    """Caller-thread CPU s: median of the GPU calls after the first, and of
    the CPU-only calls; where the last GPU call ran."""
    cpu, gpu = run(build, case, "cpu", calls), run(build, case, "gpu", calls)
    same_bytes(cpu, gpu, case)
    return (statistics.median(r[1] for r in gpu[1:]), statistics.median(r[1] for r in cpu),
            gpu[0][1], gpu[-1][2], gpu[-1][3])


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(ROOT, "build"))
    if not os.path.isdir(os.path.join(build, "python")):
        print("gpu host cost: the module is not built (make build)")
        return 0
    missed = []
    print("declined calls (median wall s of 21 calls, each process fresh):")
    for case in ("f resize", "f contain", "f thumbnail"):
        cpu_s, gpu_s, backend, reason = declined(build, case)
        goal = DECLINED_RATIO * cpu_s + DECLINED_SLACK_S
        mark = ""
        if case == "f resize":
            mark = f"  goal <= {goal:.4f}"
            if gpu_s > goal:
                missed.append(case)
        print(f"  {case:<12} cpu only {cpu_s:.4f}  gpu on {gpu_s:.4f}{mark}  [{backend}: {reason}]")
    print("caller thread CPU s a call on the device (median after the first call):")
    for case in ("perspective", "affine"):
        gpu_cpu, cpu_cpu, first, backend, reason = on_device(build, case)
        mark = ""
        if case == "perspective":
            mark = f"  goal <= {MAX_CALLER_CPU_S:.2f}"
            if gpu_cpu > MAX_CALLER_CPU_S or backend != "gpu":
                missed.append(case)
        where = "" if backend == "gpu" else f"  [host: {reason}]"
        print(f"  {case:<12} gpu {gpu_cpu:.4f} (first call {first:.3f})  "
              f"cpu only {cpu_cpu:.4f}{mark}{where}")
    if missed:
        print(f"gpu host cost: missed by {', '.join(missed)}")
        return 1
    print("gpu host cost: every goal met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
