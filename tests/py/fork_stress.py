"""Children forked while the parent's threads do their first work in the
module, outside the suite (test_exit_and_fork.py runs a short one):

Each parent is a new interpreter whose daemon threads start, each on a
job list of its own, the first codec, text, conversion, drawing, pipeline
(and, with the GPU, batch) work of the process, while one of its threads,
the main one or another, forks children from the first moment on. Each
child does first work of its own (what its parent had not done yet at the
fork is first work there too) and leaves by os._exit(0), sys.exit(0) or
the end of its script. A child that has not ended within its bound is
killed and counted as left behind.

    python tests/py/fork_stress.py PROCESSES [BACKEND_SET ...] [--per-parent N]

forks PROCESSES children in all, N (10) to a parent, the parents spread
over the back-end sets (all four by default), prints the count of children
left behind and of other failures, and exits 1 if there was any. With
--backtraces a hung child's threads are printed (gdb) before it is killed.
"""
import argparse
import concurrent.futures
import json
import os
import sys

from exit_stress import BACKEND_SETS, WORK, run_script

PARENT = WORK + r"""
import json, subprocess
backends, seed, count, backtraces = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
rgb_size, rgba_size = (160, 120), (130, 90)
rng = random.Random(seed)
use_backends(backends)
FONTS = os.path.join(sys.argv[5], "fonts")

class FirstWork(Work):
    def codecs(self):
        for fmt in ("PNG", "JPEG", "WEBP", "GIF", "TIFF", "BMP", "ICO"):
            out = io.BytesIO()
            self.rgb.save(out, fmt)
            m.Image.open(io.BytesIO(out.getvalue())).load()

    def font_files(self):
        d = m.ImageDraw(m.Image.new("RGB", (160, 90), 0), None)
        for i, name in enumerate(("dejavu-subset.ttf", "inter-subset.ttf", "cff2-variable.otf",
                                  "../type1/small.pfb")):
            font = m.ImageFont.truetype(os.path.join(FONTS, name), 16)
            d.text((2, 2 + 20 * i), "Fork %d" % i, font=font, fill=(255, 200, 0))
        d.image.load()

    def conversions(self):
        for mode in ("L", "LA", "1", "P", "CMYK", "LAB", "YCbCr", "HSV", "I", "F", "RGBA"):
            self.rgb.convert(mode).tobytes_unpacked()
        self.rgba.convert("P").convert("RGB").tobytes_unpacked()

    def gpu_batch(self):
        try:
            super().gpu_batch()
        except m.GpuBatchError as e:
            # The device's threads stay with the process that made it.
            if str(e) != "the device was made by the parent process":
                raise

JOBS = ["codecs", "font_files", "conversions", "text", "drawing", "pipelines"]
if "gpu" in backends:
    JOBS.append("gpu_batch")
WAYS = ["os._exit", "sys.exit", "end"]

def hung(pid):
    if backtraces:
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                             capture_output=True, text=True).stdout
        print(out, file=sys.stderr, flush=True)

def loop(jobs):
    work = FirstWork()
    while True:
        for job in jobs:
            getattr(work, job)()

for _ in range(rng.randrange(2, 7)):
    threading.Thread(target=loop, args=(rng.sample(JOBS, rng.randrange(1, len(JOBS) + 1)),),
                     daemon=True).start()

# The child's way out, or, in the parent, the statuses of its children.
results = []
def fork_all():
    for i in range(count):
        time.sleep(rng.random() * 0.02)
        jobs, way = rng.sample(JOBS, rng.randrange(1, 4)), rng.choice(WAYS)
        pid = os.fork()
        if pid == 0:
            work = FirstWork()
            for job in jobs:
                getattr(work, job)()
            sys.stdout.flush()
            if way == "os._exit":
                os._exit(0)
            if way == "sys.exit":
                sys.exit(0)
            return way
        results.append(wait_for_child(pid, 60, hung))

if rng.random() < 0.5:
    way = fork_all()
else:
    # A child forked from this thread before any pool started would start
    # its own, whose threads outlive the thread (README "Processes"): an
    # image large enough to be cut into bands starts the parent's first.
    m.Image.new("L", (1024, 1024), 7).gaussian_blur(3).tobytes_unpacked()
    assert len(os.sched_getaffinity(0)) == 1 or len(os.listdir("/proc/self/task")) > 1, \
        "the worker pool did not start"
    t = threading.Thread(target=lambda: results.append(fork_all()))
    t.start()
    t.join()
    way = results.pop()
if way is None:
    print(json.dumps(results), flush=True)
"""


def run_parent(backends, seed, count, backtraces, timeout=600):
    """The statuses of one parent's children ("hung" for those killed), or
    the reason it failed as a whole."""
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
    ran = run_script(PARENT, [backends, str(seed), str(count), "1" if backtraces else "0", fixtures],
                     timeout)
    if ran is None:
        return None, "the parent hung"
    returncode, stdout, stderr, behind = ran
    if returncode != 0 or behind or (stderr and not backtraces):
        return None, f"status {returncode}, stderr {stderr[-2000:]!r}" + (
            ", a process was left behind" if behind else "")
    try:
        return json.loads(stdout), stderr
    except ValueError:
        return None, f"stdout {stdout[-400:]!r}, stderr {stderr[-2000:]!r}"


def run(processes, sets=BACKEND_SETS, per_parent=10, jobs=4, first_seed=0, backtraces=False):
    """(children, left behind, failures as (seed, what))."""
    counts = [min(per_parent, processes - i) for i in range(0, processes, per_parent)]
    seeds = range(first_seed, first_seed + len(counts))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda a: run_parent(sets[a[0] % len(sets)], a[0], a[1], backtraces),
                                zip(seeds, counts)))
    children = behind = 0
    failures = []
    for seed, (statuses, what) in zip(seeds, results):
        if statuses is None:
            failures.append((seed, what))
            continue
        children += len(statuses)
        behind += statuses.count("hung")
        if any(s != 0 for s in statuses) or what:
            failures.append((seed, f"statuses {statuses}" + (f"\n{what}" if what else "")))
    return children, behind, failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("processes", type=int)
    parser.add_argument("sets", nargs="*", default=BACKEND_SETS)
    parser.add_argument("--per-parent", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=4, help="parents at once")
    parser.add_argument("--seed", type=int, default=0, help="first parent's seed")
    parser.add_argument("--backtraces", action="store_true")
    a = parser.parse_intermixed_args(argv)
    children, behind, failures = run(a.processes, a.sets, a.per_parent, a.jobs, a.seed, a.backtraces)
    print(f"{children} children of {-(-a.processes // a.per_parent)} parents on {'/'.join(a.sets)}: "
          f"{behind} left behind, {len(failures)} parents with failures", flush=True)
    for seed, what in failures[:10]:
        print(f"  seed {seed}: {what[-3000:]}", flush=True)
    return 1 if behind or failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
