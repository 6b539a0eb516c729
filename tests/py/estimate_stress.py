"""The GPU guard's estimate on a busy machine, outside the suite (pytest does
not collect this file; it takes minutes):

    PYTHONPATH=build/python-test python3 tests/py/estimate_stress.py [processes] [kinds...]

For each kind, fresh processes (12 unless told) run it with every core made
busy by spinning processes during their first contact with the GPU and their
first small batches; then the machine is left quiet and each process runs the
large batch again, up to REPEATS times. A kind whose device time is well under
the wait must reach the GPU in every process within those repeats; no batch
may wait out the wait; each kind's estimates are printed against the times
the device took. Exits 1 when a process breaks either rule."""
import json
import os
import re
import statistics
import subprocess
import sys
import textwrap
import time

REPEATS = 8
AT_ONCE = 4  # processes of a kind that run side by side

# name, image size, call, whether the device runs it well within the wait
KINDS = [
    ("gaussian blur", (600, 600), "im.gaussian_blur(5)", True),
    ("box blur", (600, 600), "im.box_blur(5)", True),
    ("median", (600, 600), "im.median_filter(5)", True),
    ("min", (600, 600), "im.min_filter(5)", True),
    ("rank", (600, 600), "im.rank_filter(3, 2)", True),
    ("5x5 kernel", (600, 600), 'im.filter_name("SMOOTH_MORE")', True),
    ("3x3 kernel", (600, 600), 'im.filter_name("SHARPEN")', True),
    ("unsharp mask", (600, 600), "im.unsharp_mask(2, 150, 3)", True),
    ("bicubic enlargement", (600, 600), "im.resize((im.size[0] * 2, im.size[1] * 2), 3)", True),
    ("bilinear reduction", (600, 600), "im.resize((im.size[0] // 3 or 1, im.size[1] // 3 or 1), 2)",
     True),
    ("nearest rotation", (600, 600), "im.rotate(30, 0, True)", True),
    # About 4 s on an idle machine, 10 to 20 s on a loaded one: near half
    # the wait, so either road is right.
    ("bilinear rotation", (600, 600), "im.rotate(30, 2, True)", False),
    ("bicubic 4000x3000 to 1600x1200", (4000, 3000),
     "im.resize((im.size[0] * 2 // 5 or 1, im.size[1] * 2 // 5 or 1), 3)", True),
    # 15 s or more on the software device: at least half the wait.
    ("bilinear rotation, large", (1200, 1000), "im.rotate(30, 2, True)", False),
]

CHILD = """
import json, logging, logging.handlers, random, re, sys, time
import _core_parallel as m

W, H = SIZE
gpu_log = logging.handlers.BufferingHandler(1 << 20)
logging.getLogger("compute.gpu").setLevel(logging.DEBUG)
logging.getLogger("compute.gpu").addHandler(gpu_log)

def image(w, h):
    return m.Image.frombytes("RGB", (w, h), random.Random(w * 7919 + h).randbytes(w * h * 3))

def call(im):
    return CALL

large = image(W, H)
tiny = [image(w, h) for w, h in ((1, 1), (2, 2), (4, 4), (8, 8), (16, 16))]
cpu = call(large).tobytes_unpacked()
m.enable_backend("gpu")
if ONLY_GPU:
    for b in list(m.active_backends()):
        if b != "gpu":
            m.disable_backend(b)
m.set_pipeline_telemetry(True)

def run(im, want=None):
    gpu_log.flush()
    started = time.perf_counter()
    raw = call(im).tobytes_unpacked()
    took = time.perf_counter() - started
    t = m.take_pipeline_telemetry()
    records = [r.getMessage() for r in gpu_log.buffer]
    # The batch's own estimate is the last one logged (its samples' come
    # first), or the one its refusal gives.
    estimate = [float(x) for r in records + [t["fallback_reason"] or ""]
                for x in re.findall(r"(?:estimated at|would take about) ([0-9.e+-]+)s", r)]
    return {"backend": t["actual_backend"], "reason": t["fallback_reason"], "seconds": took,
            "estimate": estimate[-1] if estimate else None,
            "same": None if want is None else raw == want}

busy = [run(im) for im in tiny] + [run(large, cpu)]
print(json.dumps(busy), flush=True)
sys.stdin.readline()
quiet = []
for _ in range(REPEATS):
    quiet.append(run(large, cpu))
    if quiet[-1]["backend"] == "gpu":
        break
print(json.dumps(quiet), flush=True)
print(json.dumps("gpu" in m.active_backends()), flush=True)
"""


def spin(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def run_kind(name, size, call, processes):
    env = dict(os.environ, NODEVICE_SELECT="1")
    only_gpu = size[0] * size[1] > 4_000_000
    code = textwrap.dedent(CHILD).replace("SIZE", repr(size)).replace("CALL", call)
    code = code.replace("ONLY_GPU", str(only_gpu)).replace("REPEATS", str(REPEATS))
    results = []
    for start in range(0, processes, AT_ONCE):
        spinners = spin(os.cpu_count() or 8)
        try:
            children = [subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                        for _ in range(min(AT_ONCE, processes - start))]
            busy = [json.loads(c.stdout.readline()) for c in children]
        finally:
            stop(spinners)
        time.sleep(1)
        for c in children:
            c.stdin.write("go\n")
            c.stdin.flush()
        for c, b in zip(children, busy):
            quiet = json.loads(c.stdout.readline())
            enabled = json.loads(c.stdout.readline())
            c.wait(timeout=600)
            results.append({"busy": b, "quiet": quiet, "enabled": enabled})
    return results


def main():
    processes = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    chosen = [k for k in KINDS if len(sys.argv) <= 2 or k[0] in sys.argv[2:]]
    bad = []
    print("| kind | first contact, busy: GPU/processes | estimates at first contact (s) | "
          "reached the GPU after repeats | estimates when admitted (s) | device times (s) | "
          "longest batch (s) |")
    print("|---|---|---|---|---|---|---|")
    for name, size, call, well_within in chosen:
        results = run_kind(name, size, call, processes)
        first = [r["busy"][-1] for r in results]
        runs = [x for r in results for x in r["busy"] + r["quiet"]]
        reached = []
        for r in results:
            on_gpu = [i for i, q in enumerate(r["quiet"]) if q["backend"] == "gpu"]
            reached.append(None if not on_gpu and r["busy"][-1]["backend"] != "gpu"
                           else 0 if r["busy"][-1]["backend"] == "gpu" else on_gpu[0] + 1)
        admitted = [x for r in results for x in r["busy"][-1:] + r["quiet"]
                    if x["backend"] == "gpu"]
        waited = [x for x in runs if x["reason"] and "timed out" in x["reason"]]
        wrong = [x for x in runs if x["same"] is False]
        if well_within and None in reached:
            bad.append((name, "never reached the GPU", reached))
        if waited:
            bad.append((name, "waited out the wait", waited[0]["reason"]))
        if wrong:
            bad.append((name, "bytes differ from the CPU's"))
        if not all(r["enabled"] for r in results):
            bad.append((name, "the GPU was disabled"))

        def spread(xs):
            xs = [x for x in xs if x is not None]
            if not xs:
                return "-"
            return "%.3g-%.3g (median %.3g)" % (min(xs), max(xs), statistics.median(xs))
        print("| %s %dx%d | %d/%d | %s | %s | %s | %s | %.3g |" % (
            name, size[0], size[1], sum(f["backend"] == "gpu" for f in first), len(first),
            spread([f["estimate"] for f in first]),
            ",".join("-" if x is None else str(x) for x in reached),
            spread([a["estimate"] for a in admitted]), spread([a["seconds"] for a in admitted]),
            max(x["seconds"] for x in runs)), flush=True)
    for b in bad:
        print("FAILED:", *b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
