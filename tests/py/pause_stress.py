"""Tests run as on a busy machine, outside the suite (pytest does not collect
this file):

    PYTHONPATH=build/python-test python3 tests/py/pause_stress.py [--pause S] [--load N] [--seed N] RUNS PYTEST_ARGS...

runs pytest with PYTEST_ARGS RUNS times and stops it once a run (SIGSTOP
to its process and every process it started in its session, then SIGCONT
S seconds later, 0.35 by default), as a loaded machine can keep processes
off the CPU. The moment is drawn uniformly over the time the tests take,
from the end of collection to the end of the session as a first run
without a pause measured them; this file, loaded into pytest as a plugin,
reports both ends. A run whose tests end before its moment comes is run
again, so every counted run was paused while its tests ran. With --load N,
N busy-looping processes keep the cores busy throughout.

Prints a line per run and the count that passed; exits 1 if any failed.
"""
import argparse
import os
import random
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FD_VARIABLE = "PAUSE_STRESS_FD"
STARTED, ENDED = b"s", b"e"


# ---- inside pytest: report where the tests start and end ----

def _report(what):
    fd = os.environ.get(FD_VARIABLE)
    if fd:
        os.write(int(fd), what)


def pytest_collection_finish(session):
    _report(STARTED)


def pytest_sessionfinish(session, exitstatus):
    _report(ENDED)


# ---- the driver ----

class Run:
    """One pytest session whose plugin reports through a pipe."""

    def __init__(self, pytest_args):
        r, w = os.pipe()
        env = dict(os.environ, **{FD_VARIABLE: str(w)})
        env["PYTHONPATH"] = HERE + os.pathsep + env.get("PYTHONPATH", "")
        cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "pause_stress",
               *pytest_args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env, pass_fds=(w,), start_new_session=True)
        os.close(w)
        self.reports = r

    def next_report(self, timeout=None):
        """The next report, b"" once pytest has ended, None at the timeout."""
        ready, _, _ = select.select([self.reports], [], [], timeout)
        return os.read(self.reports, 1) if ready else None

    def finish(self):
        out = self.proc.communicate()[0]
        os.close(self.reports)
        return self.proc.returncode, out


def measure(pytest_args):
    run = Run(pytest_args)
    if run.next_report() != STARTED:
        status, out = run.finish()
        sys.exit("pytest collected nothing:\n" + out)
    started = time.monotonic()
    run.next_report()
    took = time.monotonic() - started
    status, out = run.finish()
    return took, status


def paused_run(pytest_args, at, pause):
    """(what happened, exit status, output) of one run that stops its tests
    `at` seconds after they start: "paused", "ended first" (the tests ended
    before that) or "no tests" (pytest ended before any started)."""
    run = Run(pytest_args)
    if run.next_report() != STARTED:
        what = "no tests"
    elif run.next_report(timeout=at) is not None:
        what = "ended first"
    else:
        os.killpg(run.proc.pid, signal.SIGSTOP)
        time.sleep(pause)
        os.killpg(run.proc.pid, signal.SIGCONT)
        what = "paused"
    status, out = run.finish()
    return what, status, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pause", type=float, default=0.35)
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("runs", type=int)
    parser.add_argument("pytest_args", nargs=argparse.REMAINDER)
    a = parser.parse_args()
    rng = random.Random(a.seed)
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(a.load)]
    try:
        took, status = measure(a.pytest_args)
        print(f"tests take {took:.3f}s unpaused; that run {'passed' if status == 0 else 'FAILED'}",
              flush=True)
        passed = again = run = 0
        while run < a.runs:
            at = rng.uniform(0, took)
            what, status, out = paused_run(a.pytest_args, at, a.pause)
            if what == "ended first":
                again += 1
                continue
            run += 1
            passed += what == "paused" and status == 0
            last = out.strip().splitlines()[-1] if out.strip() else ""
            when = f"paused {at:.3f}s into the tests" if what == "paused" else what
            print(f"run {run}: {when}: {'passed' if status == 0 else 'FAILED'}: {last}", flush=True)
            if what != "paused" or status != 0:
                print(out, flush=True)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    print(f"{passed} of {a.runs} paused runs passed ({again} ended before their pause and ran again"
          + (f"; {a.load} busy loops)" if a.load else ")"))
    sys.exit(0 if passed == a.runs else 1)


if __name__ == "__main__":
    main()
