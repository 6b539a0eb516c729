"""A GPU device still busy with work whose wait ran out, as a program meets it.

The work: a bicubic quad over a 1600x1600 RGBA image (throughput guard off)
on the software device slowed to one thread (LP_NUM_THREADS=1), with the
wait shortened to one second: the wait runs out, the host computes the
quad, and the device works on it for about 20 s more. Every way of calling
the device meanwhile must answer within ANSWER_BOUND seconds. Each child
process is bounded in time and address space.

A process must also end within ANSWER_BOUND seconds of its last line, with
its own status, when its last batch's wait ran out and the device, started
from an empty shader cache beside busy loops, is still building shaders:

    python tests/py/busy_device.py RUNS [--jobs N] [--busy-loops N]

runs RUNS such exits (each from an empty shader cache of its own, JOBS at
a time, beside BUSY_LOOPS busy loops), prints the statuses and the times
after the last line, and exits 1 if any run failed.
"""
import argparse
import concurrent.futures
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

ANSWER_BOUND = 8.0
WAIT_LIMIT = 1.0
BUSY = "GPU device busy: a submission whose wait ran out is still running"

# The child's start: small calls and their CPU bytes, the quad, the device
# enabled with its guard off and the short wait, and a cap on the address
# space a little above what is used. `expired()` runs the quad and returns
# the reason the host computed it.
PRELUDE = textwrap.dedent("""
    import hashlib, json, os, resource, sys, threading, time
    import _core_parallel as m
    m._set_gpu_throughput_guard(False)

    W = H = 1600
    big = m.Image.frombytes("RGBA", (W, H),
                            (bytes(range(7, 256)) * (W * H * 4 // 249 + 1))[:W * H * 4])
    small = m.Image.frombytes("RGB", (9, 7), bytes(range(189)))
    calls = [lambda: m.chops_invert(small).tobytes_unpacked(),
             lambda: small.rotate(30, 2).tobytes_unpacked(),
             lambda: small.resize((5, 4), 2).tobytes_unpacked()]
    cpu = [call() for call in calls]

    def quad():
        return big.transform((W, H), 3, (1, 2, 0, H - 1, W - 1, H - 2, W - 2, 1), 3)

    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS,
                       (vm + (4 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m._set_gpu_wait_limit(WAIT_LIMIT)

    def expired():
        quad().load()
        return m.take_pipeline_telemetry()["fallback_reason"]
""").replace("WAIT_LIMIT", repr(WAIT_LIMIT))


def child_env(slow, **extra):
    module_dir = os.path.dirname(__import__("_core_parallel").__file__)
    env = dict(os.environ, NODEVICE_SELECT="1")
    env.pop("LP_NUM_THREADS", None)
    if slow:
        env["LP_NUM_THREADS"] = "1"
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


def run_timed(script, args=(), timeout=240, slow=True, **env):
    """Runs PRELUDE + script in a child (on the device slowed to one thread
    unless `slow` is false); returns its stdout lines, the seconds from its
    last line to its end, its status and its stderr. A child that outlives
    the timeout is killed and reported with the status None."""
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script), *args],
                            env=child_env(slow, **env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    lines, last = [], [time.monotonic()]

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            last[0] = time.monotonic()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
        return lines, None, None, proc.stderr.read()
    ended = time.monotonic()
    reader.join(10)
    return lines, ended - last[0], proc.returncode, proc.stderr.read()


# The last batch's wait runs out at once, and the process ends as soon as
# the host has computed the small batch: the device, with all its threads,
# is then still building the batch's shaders (one a step, built as the
# queue reaches it).
EXIT_WAIT = 0.05
EXIT_AFTER_EXPIRY = """
    img = m.Image.frombytes("RGBA", (96, 80), bytes(i * 7 % 251 for i in range(96 * 80 * 4)))
    m._set_gpu_wait_limit(EXIT_WAIT)
    r = img.resize((150, 120), 3).gaussian_blur(2.0).rotate(17, 2, True).box_blur(2)
    m.chops_invert(r.transpose(0).resize((90, 70), 1)).filter_name("SMOOTH").load()
    print("last:", m.take_pipeline_telemetry()["fallback_reason"], flush=True)
""".replace("EXIT_WAIT", repr(EXIT_WAIT))


def one_exit():
    """(status, seconds after the last line, what went wrong) of one exit
    from an empty shader cache of its own."""
    cache = tempfile.mkdtemp(prefix="shader-cache-")
    try:
        lines, after, status, stderr = run_timed(EXIT_AFTER_EXPIRY, slow=False,
                                                 MESA_SHADER_CACHE_DIR=cache)
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    want = (f"last: GPU readback timed out after {EXIT_WAIT:g}s: "
            "device did not complete the submission")
    wrong = ""
    if status != 0 or lines != [want] or after is None or after > ANSWER_BOUND:
        wrong = f"status {status}, lines {lines}, stderr {stderr[-800:]!r}"
    return status, after, wrong


@contextlib.contextmanager
def busy_loops(count):
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for p in loops:
            p.kill()
            p.wait()


def run_exits(runs, jobs=2, loops=8):
    """The results of `runs` exits, `jobs` at a time beside `loops` busy loops."""
    with busy_loops(loops), concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(lambda _: one_exit(), range(runs)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs", type=int)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--busy-loops", type=int, default=8)
    args = parser.parse_args(argv)
    results = run_exits(args.runs, args.jobs, args.busy_loops)
    after = sorted(a for _, a, _ in results if a is not None)
    failed = [(i, wrong) for i, (_, _, wrong) in enumerate(results) if wrong]
    statuses = {}
    for status, _, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    print(f"{args.runs} exits: statuses {statuses}, seconds after the last line: "
          f"median {after[len(after) // 2]:.2f}, max {after[-1]:.2f}" if after else "no run ended")
    for i, wrong in failed:
        print(f"  run {i}: {wrong}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
