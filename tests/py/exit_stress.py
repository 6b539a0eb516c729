"""Interpreter exits while daemon threads work inside the module.

Each run is a fresh interpreter on one back-end set in a session of its own.
1 to 8 daemon threads loop over codecs, text, drawing, pipelines and GPU
batches, and the main thread leaves by sys.exit(0), sys.exit(3), an uncaught
exception or the end of the script while they run. The shape of a run says
what else happens:

- small: small images, so that the threads pass in and out of the module
  (and ask for the interpreter lock back) often while it is torn down;
- large: large images, so that device work (submissions, shader builds,
  readbacks) is in flight when the main thread leaves;
- fork: as large, and one more daemon thread keeps forking children that
  save a PNG and draw Type 1 text, then end by sys.exit(0) in that thread:
  the child's C exit handlers then run without the interpreter's
  finalization. Each child must leave with status 0.

A run passes when its status is the one its exit asks for, nothing but the
expected traceback reaches stderr, and no process of its session is left
once it has ended.

    python tests/py/exit_stress.py RUNS [BACKEND_SET ...] [--shape SHAPE]

runs RUNS interpreters per back-end set (all four by default), prints a
line per set and the seeds of the runs that failed, and exits 1 if any did.
A seed fixes a run's threads, their work and its way out: `1 --seed SEED
BACKEND_SET --shape SHAPE` reruns one.
"""
import argparse
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import time

BACKEND_SETS = ["cpu", "simd", "gpu", "gpu+simd"]
SHAPES = {"small": ((96, 64), (80, 60)), "large": ((1200, 900), (900, 700)), "fork": ((1200, 900), (900, 700))}

# How the main thread leaves, and the status that asks for.
EXITS = {"sys.exit(0)": 0, "sys.exit(3)": 3, "raise": 1, "end": 0}

# For the scripts that fork: the exit status of a child, or "hung" once it
# has outlived the bound and been killed (`on_hang(pid)` runs first).
WAIT_FOR_CHILD = """
def wait_for_child(pid, bound=60, on_hang=None):
    deadline = time.monotonic() + bound
    while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            if on_hang:
                on_hang(pid)
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)
    return os.waitstatus_to_exitcode(status[1])
"""

# The module's work in a script: imports, wait_for_child, the back ends
# named by `backends` enabled, the address space capped, and the jobs of
# class Work (on images of the sizes `rgb_size` and `rgba_size`, globals the
# script sets before making one).
WORK = r"""
import io, os, random, resource, sys, threading, time
import _core_parallel as m
""" + WAIT_FOR_CHILD + r"""
def use_backends(backends):
    for b in ("gpu", "simd"):
        (m.enable_backend if b in backends.split("+") else m.disable_backend)(b)
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (6 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))

PATTERN = bytes((i * 7 + i // 97) % 251 for i in range(1 << 16))
def image(mode, size):
    n = size[0] * size[1] * len(mode)
    return m.Image.frombytes(mode, size, (PATTERN * (n // len(PATTERN) + 1))[:n])
T1 = "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb"

# Images and fonts belong to the thread that made them: each thread makes its own.
class Work:
    def __init__(self):
        self.rgb, self.rgba = image("RGB", rgb_size), image("RGBA", rgba_size)
        self.fonts = [m.ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 17),
                      m.ImageFont.truetype(T1, 15)]

    def codecs(self):
        for fmt in ("PNG", "JPEG", "WEBP", "TIFF", "GIF"):
            out = io.BytesIO()
            self.rgb.save(out, fmt)
            m.Image.open(io.BytesIO(out.getvalue())).load()

    def text(self):
        d = m.ImageDraw(m.Image.new("RGB", (120, 40), 0), None)
        for i, f in enumerate(self.fonts):
            d.text((2, 2 + 18 * i), "Exit %d" % i, font=f, fill=(255, 200, 0))

    def drawing(self):
        w, h = rgba_size
        d = m.ImageDraw(self.rgba.copy(), None)
        d.line([(0, 0), (w - 1, h - 1), (w // 8, h * 5 // 6)], fill=(1, 2, 3, 255), width=3)
        d.ellipse((5, 5, w * 7 // 8, h * 2 // 3), fill=(9, 9, 9, 128), outline=(200, 0, 0, 255), width=2)
        d.polygon([(0, 0), (w * 5 // 8, h // 6), (w * 3 // 8, h * 11 // 12)], fill=(5, 5, 5, 200),
                  outline=None, width=1)
        d.image.load()

    def pipelines(self):
        w, h = rgba_size
        self.rgba.resize((w * 3 // 4, h * 3 // 4), 3).gaussian_blur(1.5).rotate(17, 2, True) \
            .convert("L").tobytes_unpacked()
        self.rgb.resize((rgb_size[0] // 2, rgb_size[1] // 2), 2).box_blur(2).tobytes_unpacked()

    def gpu_batch(self):
        ex = m.GpuBatchExecutor()
        ex.submit(m.chops_invert(self.rgb), key=1)
        ex.submit(self.rgba.transpose(2).box_blur(1), key=2)
        while ex.next_result() is not None:
            pass
"""

CHILD = WORK + r"""
backends, exit_how, seed, shape = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rgb_size, rgba_size = eval(sys.argv[5])
rng = random.Random(seed)
use_backends(backends)

# A child forked from a daemon thread does module work and ends by
# sys.exit(0) in that thread: its process then leaves by the C library's
# exit() alone, with no finalization. Its status and whether it hung go
# to `children`.
children = []
def forker():
    rgb = image("RGB", (300, 200))
    go.wait(120)
    while True:
        pid = os.fork()
        if pid == 0:
            rgb.save(io.BytesIO(), "PNG")
            d = m.ImageDraw(rgb.copy(), None)
            d.text((2, 2), "Child", font=m.ImageFont.truetype(T1, 20), fill=(255, 0, 0))
            d.image.load()
            sys.exit(0)
        children.append(wait_for_child(pid))

JOBS = ["codecs", "text", "drawing", "pipelines", "gpu_batch"]
threads = rng.randrange(1, 9)
started = threading.Barrier(threads + 1)
go = threading.Event()
def loop(jobs):
    work = Work()
    first = True
    while True:
        for job in jobs:
            getattr(work, job)()
        if first:
            first = False
            started.wait(120)
for _ in range(threads):
    threading.Thread(target=loop, args=(rng.sample(JOBS, rng.randrange(1, len(JOBS) + 1)),),
                     daemon=True).start()
if shape == "fork":
    threading.Thread(target=forker, daemon=True).start()
# On large images, half the runs leave while the threads' first round (and
# the device's first shader builds) may still be under way.
if shape != "small" and rng.random() < 0.5:
    go.set()
    time.sleep(rng.random() * 2.0)
else:
    started.wait(120)
    go.set()
    time.sleep(rng.random() * (0.5 if shape == "fork" else 0.03))
bad = [c for c in children if c != 0]
print("leaving", *(["children", bad] if bad else []), flush=True)
if exit_how == "sys.exit(0)":
    sys.exit(0)
if exit_how == "sys.exit(3)":
    sys.exit(3)
if exit_how == "raise":
    raise RuntimeError("leaving")
"""


# What the uncaught exception prints, and nothing else may.
RAISED = r'\ATraceback \(most recent call last\):\n  File "<string>", line \d+, in <module>\nRuntimeError: leaving\n'


def left_behind(pgid, grace=10.0):
    """Whether a process of the session outlives the run's grace; kills them."""
    deadline = time.monotonic() + grace
    while True:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return False
        if time.monotonic() > deadline:
            os.killpg(pgid, signal.SIGKILL)
            return True
        time.sleep(0.02)


def run_script(code, args, timeout):
    """(status, stdout, stderr, whether a process was left behind) of the
    script run with the module on its path in a session of its own, or None
    when it had not ended within `timeout` (it is then killed)."""
    module_dir = os.path.dirname(__import__("_core_parallel").__file__)
    env = dict(os.environ, NODEVICE_SELECT="1")
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen([sys.executable, "-c", code] + args, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None
    return proc.returncode, stdout, stderr, left_behind(proc.pid)


def run_once(backends, seed, shape="small", timeout=180):
    """(passed, what went wrong) for one run; its way out follows from the seed."""
    exit_how = list(EXITS)[seed % len(EXITS)]
    ran = run_script(CHILD, [backends, exit_how, str(seed), shape, repr(SHAPES[shape])], timeout)
    if ran is None:
        return False, f"{exit_how}: hung"
    returncode, stdout, stderr, behind = ran
    if exit_how == "raise":
        stderr = re.sub(RAISED, "", stderr, count=1)
    if (returncode, stdout, stderr, behind) == (EXITS[exit_how], "leaving\n", "", False):
        return True, ""
    return False, (f"{exit_how}: status {returncode}, stdout {stdout!r}, stderr {stderr[-600:]!r}"
                   + (", a process was left behind" if behind else ""))


def run_many(backends, runs, first_seed=0, jobs=4, shape="small"):
    """The failures of `runs` runs on one back-end set, as (seed, reason)."""
    seeds = range(first_seed, first_seed + runs)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda s: run_once(backends, s, shape), seeds))
    return [(s, why) for s, (ok, why) in zip(seeds, results) if not ok]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs", type=int, nargs="?", default=1)
    parser.add_argument("sets", nargs="*", default=BACKEND_SETS)
    parser.add_argument("--seed", type=int, default=0, help="first seed")
    parser.add_argument("--jobs", type=int, default=4, help="runs at once")
    parser.add_argument("--shape", choices=SHAPES, default="small")
    args = parser.parse_intermixed_args(argv)
    failed = False
    for backends in args.sets:
        failures = run_many(backends, args.runs, args.seed, args.jobs, args.shape)
        print(f"{backends}: {args.runs} {args.shape} runs, {len(failures)} failed", flush=True)
        for seed, why in failures:
            print(f"  seed {seed}: {why}", flush=True)
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
