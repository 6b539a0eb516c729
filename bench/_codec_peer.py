"""Codec rows against OpenCV: interleaved medians in this process on all
cores, and the same measurement again in a child pinned to one core (the
pool and OpenCV both size themselves from the affinity mask)."""
import os
import subprocess
import sys
import time

ONE = "--one-thread"


def one_thread():
    return ONE in sys.argv


def interleaved_medians(fns, runs):
    """Median seconds of each function, its runs interleaved with the
    others' so load changes hit all alike."""
    times = [[] for _ in fns]
    for r in range(runs):
        order = range(len(fns)) if r % 2 == 0 else reversed(range(len(fns)))
        for i in order:
            t0 = time.perf_counter()
            fns[i]()
            times[i].append(time.perf_counter() - t0)
    return [sorted(t)[len(t) // 2] for t in times]


def header():
    import cv2
    label = "one thread" if one_thread() else f"all cores ({len(os.sched_getaffinity(0))})"
    cv2.setNumThreads(1 if one_thread() else -1)
    return f"[{label}, load {os.getloadavg()[0]:.1f}]"


def rerun_on_one_core(script):
    """Runs `script` again in a child pinned to one core; its lines are
    printed as they stand. Returns its exit status."""
    core = max(os.sched_getaffinity(0))  # core 0 takes most of the interrupts
    r = subprocess.run([sys.executable, script, ONE], preexec_fn=lambda: os.sched_setaffinity(0, {core}),
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    return r.returncode
