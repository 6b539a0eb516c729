"""While the GPU device still runs work whose wait ran out (tests/py/busy_device.py),
every call answers within a bound with the CPU's bytes or a clear error,
and the process ends promptly with its own status: a resident result's
download in another thread and a small call on the main thread meanwhile,
six downloads of one result at once, a forked child's download while a
parent thread downloads, an executor's jobs admitted before the expiry, its
close, two threads' quads started together, and the end of a process whose
daemon thread is downloading. Each case runs in a child bounded in time and
address space."""
import json
import os
import re
import textwrap

import pytest

from busy_device import ANSWER_BOUND, BUSY, WAIT_LIMIT, run_exits, run_timed
from exit_stress import WAIT_FOR_CHILD

EXPIRED = f"GPU readback timed out after {WAIT_LIMIT:g}s: device did not complete the submission"
WAITED = f"ValueError: {BUSY} (resident GPU download waited {WAIT_LIMIT:g}s)"

PATHS = WAIT_FOR_CHILD + textwrap.dedent("""
    path = sys.argv[1]
    out = {}

    def timed(name, call):
        start = time.monotonic()
        try:
            value = call()
        except Exception as e:
            value = f"{type(e).__name__}: {e}"
        out[name] = [value, time.monotonic() - start]

    if path in ("download", "exit while downloading", "six downloads", "fork while downloading"):
        ex = m.GpuBatchExecutor()
        ex.set_resident_output(True)
        ex.submit(m.chops_invert(small))
        kept = ex.next_result()[2]
    if path in ("next_result", "close"):
        ex = m.GpuBatchExecutor()
        for key in range(3):
            ex.submit(m.chops_invert(small), key=key)
    if path == "two quads":
        m.disable_backend("gpu")
        want = hashlib.sha256(quad().tobytes_unpacked()).hexdigest()
        m.enable_backend("gpu")
        together = threading.Barrier(2)
        def one(name):
            together.wait()
            timed(name, lambda: hashlib.sha256(quad().tobytes_unpacked()).hexdigest() == want)
        threads = [threading.Thread(target=one, args=(f"quad {i}",)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps(out), flush=True)
        sys.exit(0)

    out["expired"] = expired()
    if path == "download":
        t = threading.Thread(target=timed, args=(
            "download", lambda: kept.download().tobytes_unpacked() == cpu[0]))
        t.start()
        time.sleep(0.1)
        timed("9x7 meanwhile", lambda: [call() for call in calls] == cpu)
        t.join()
    elif path == "six downloads":
        # Each waits as long as one wait, time behind the others included.
        together = threading.Barrier(6)
        def one(name):
            together.wait()
            timed(name, lambda: kept.download().tobytes_unpacked() == cpu[0])
        threads = [threading.Thread(target=one, args=(f"download {i}",)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif path == "fork while downloading":
        # A parent thread holds the download (at the full wait, so it holds
        # it throughout) while a child is forked, by os.fork and by a "fork"
        # pool; the child's own download answers at once.
        import multiprocessing
        m._set_gpu_wait_limit(30)
        threading.Thread(target=kept.download, daemon=True).start()
        time.sleep(0.5)
        def child_download():
            start = time.monotonic()
            try:
                value = kept.download().tobytes_unpacked() == cpu[0]
            except Exception as e:
                value = f"{type(e).__name__}: {e}"
            return [value, time.monotonic() - start]
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, json.dumps(child_download()).encode())
            os._exit(0)
        os.close(w)
        wait_for_child(pid, 20)
        answer = os.read(r, 4096).decode()
        out["os.fork child"] = json.loads(answer) if answer else ["no answer", 20]
        pool = multiprocessing.get_context("fork").Pool(1)
        try:
            out["fork pool child"] = pool.apply_async(child_download).get(timeout=20)
        except multiprocessing.TimeoutError:
            out["fork pool child"] = ["no answer", 20]
        pool.terminate()
    elif path == "next_result":
        timed("next_result", lambda: [[job, key, image.tobytes_unpacked() == cpu[0]]
                                      for job, key, image in iter(ex.next_result, None)])
    elif path == "close":
        timed("close", ex.close)
    elif path == "exit while downloading":
        downloading = threading.Event()
        def pull():
            while True:
                downloading.set()
                timed("daemon download", lambda: kept.download().tobytes_unpacked() == cpu[0])
        threading.Thread(target=pull, daemon=True).start()
        downloading.wait()
        time.sleep(0.1)
    print(json.dumps(out), flush=True)
""")

IN_CHILD = ("ValueError: GPU device unavailable during resident GPU download: "
            "the device was made by the parent process")
CASES = {
    "download": {"download": [True, WAITED], "9x7 meanwhile": [True]},
    "six downloads": {f"download {i}": [True, WAITED] for i in range(6)},
    "fork while downloading": {"os.fork child": [IN_CHILD], "fork pool child": [IN_CHILD]},
    "next_result": {"next_result": [[[0, 0, True], [1, 1, True], [2, 2, True]]]},
    "close": {"close": [None]},
    "two quads": {"quad 0": [True], "quad 1": [True]},
    "exit while downloading": {},
}


@pytest.mark.parametrize("path", CASES)
def test_each_call_answers_in_time_while_the_device_runs_expired_work(path):
    lines, after, status, stderr = run_timed(PATHS, [path])
    assert status == 0, stderr
    out = json.loads(lines[-1])
    if path != "two quads":
        assert out.pop("expired") == EXPIRED
    if path == "exit while downloading":
        # The daemon thread's download that was under way as the main thread
        # left may have answered or not; those that did gave bytes or a
        # clear error.
        if "daemon download" in out:
            value, took = out.pop("daemon download")
            assert value in (True, WAITED) and took <= ANSWER_BOUND
    for name, allowed in CASES[path].items():
        value, took = out.pop(name)
        waited = re.search(r" waited ([0-9.]+)s\)$", str(value))
        if waited:
            # A download's wait counts from its call, the time behind other
            # downloads of the result included, and it says how long it was.
            assert WAIT_LIMIT - 0.02 <= float(waited.group(1)) <= took + 0.02, (name, value, took)
            assert took <= WAIT_LIMIT + 0.75, (name, took)
            value = value[:waited.start()] + f" waited {WAIT_LIMIT:g}s)"
        assert value in allowed, (name, value)
        assert took <= (1.0 if name.endswith("child") else ANSWER_BOUND), (name, took)
    assert not out
    assert after <= ANSWER_BOUND, f"the process ended {after:.1f}s after its last line"


# Calls made on the same thread after the wait ran out answer at once on
# the host, each saying why.
LATER_CALLS = """
    reason = expired()
    later = []
    for call, want in zip(calls, cpu):
        start = time.monotonic()
        same = call() == want
        took = time.monotonic() - start
        t = m.take_pipeline_telemetry()
        later.append([same, t["actual_backend"], t["fallback_reason"], took])
    print(json.dumps([reason, later]), flush=True)
"""


def test_calls_after_an_expired_wait_answer_at_once_and_the_process_ends_promptly():
    lines, after, status, stderr = run_timed(LATER_CALLS)
    assert status == 0, stderr
    reason, later = json.loads(lines[-1])
    assert reason == EXPIRED
    for same, backend, why, took in later:
        assert [same, backend, why] == [True, "cpu", BUSY]
        assert took < WAIT_LIMIT
    assert after <= ANSWER_BOUND, f"the exit took {after:.1f}s"


# The last batch's wait runs out, and the process ends while the device,
# started from an empty shader cache beside eight busy loops, still builds
# that batch's shaders: the drivers' teardown must not meet that work (it
# faulted in about one run in four). QUARNE_BUSY_EXITS sets the number of
# runs (120 for the full check, as `python tests/py/busy_device.py 120`).
def test_exits_while_the_device_runs_expired_work():
    runs = int(os.environ.get("QUARNE_BUSY_EXITS", "12"))
    results = run_exits(runs)
    assert [wrong for _, _, wrong in results if wrong] == []
