import logging
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _core_parallel as m

pytestmark = pytest.mark.skipif(not hasattr(m, "_log"), reason="module built without test hooks")


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def attach(name, level):
    logger = logging.getLogger(name)
    logger.setLevel(level)
    h = Collect()
    logger.addHandler(h)
    return logger, h


def test_info_record_reaches_dotted_logger_and_trace_does_not():
    # A target of its own: the bridge keeps the level a logger had at its first
    # record for the process, and the real GPU target may have had one already.
    logger, h = attach("bridge.dotted.gpu", 1)
    m._log("trace", "bridge::dotted::gpu", "never")
    m._log("info", "bridge::dotted::gpu", "adapter ready")
    m._log("debug", "bridge::dotted::gpu", "detail")
    assert [(r.name, r.levelno, r.getMessage()) for r in h.records] == [
        ("bridge.dotted.gpu", 20, "adapter ready"), ("bridge.dotted.gpu", 10, "detail")]
    r = h.records[0]
    assert r.args == ()
    # The record names the source line that made it.
    root = pathlib.Path(__file__).resolve().parents[2]
    assert r.pathname.endswith(".cpp") and r.lineno > 0
    line = (root / r.pathname).read_text().splitlines()[r.lineno - 1]
    assert "log::write(" in line


@pytest.mark.parametrize("level,number", [("warn", 30), ("error", 40)])
def test_level_numbers(level, number):
    name = f"bridge.levels.{level}"
    logger, h = attach(name, logging.DEBUG)
    m._log(level, name.replace(".", "::"), "x")
    assert [r.levelno for r in h.records] == [number]


def test_cached_level_hides_later_verbosity_but_honours_stricter():
    logger, h = attach("bridge.cache", logging.WARNING)
    m._log("info", "bridge::cache", "dropped: warning and above only")
    m._log("warn", "bridge::cache", "w1")
    logger.setLevel(logging.DEBUG)  # more verbose later: the bridge keeps its cached level
    m._log("info", "bridge::cache", "still dropped")
    logger.setLevel(logging.ERROR)  # stricter later: seen
    m._log("warn", "bridge::cache", "now dropped")
    m._log("error", "bridge::cache", "e1")
    assert [r.getMessage() for r in h.records] == ["w1", "e1"]


def test_worker_records_during_released_call_arrive_after_it():
    logger, h = attach("bridge.workers", logging.DEBUG)
    m._log_from_threads("bridge::workers", "w", 4, 50, True)
    msgs = [r.getMessage() for r in h.records]
    assert len(msgs) == 200
    for t in range(4):  # each thread's records keep their order
        assert [x for x in msgs if x.startswith(f"w {t} ")] == [f"w {t} {i}" for i in range(50)]


STRESS = textwrap.dedent("""
    import logging, threading, time
    import _core_parallel as m

    class Count(logging.Handler):
        n = 0
        def emit(self, record):
            Count.n += 1

    lg = logging.getLogger("stress.bridge")
    lg.setLevel(logging.DEBUG)
    lg.addHandler(Count())

    # Workers log while the caller waits in native code with the lock released,
    # while another Python thread competes for the lock.
    stop = False
    def spin():
        while not stop:
            sum(range(100))
    th = threading.Thread(target=spin)
    th.start()
    for _ in range(20):
        m._log_from_threads("stress::bridge", "s", 8, 200, True)
    stop = True
    th.join()
    assert Count.n == 20 * 8 * 200, Count.n

    # Workers log while the caller waits holding the lock: they must not wait
    # for it; their records are forwarded once Python code runs again.
    before = Count.n
    m._log_from_threads("stress::bridge", "h", 8, 200, False)
    deadline = time.monotonic() + 10
    while Count.n < before + 1600 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert Count.n == before + 1600, Count.n
    print("ok")
""")


def test_worker_threads_never_wait_for_the_lock():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", STRESS], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
