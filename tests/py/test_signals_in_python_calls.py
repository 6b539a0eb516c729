"""A signal that arrives while the module runs Python code (a package
look-up, the logging bridge, a caller's conversion or function) ends the
script as it would anywhere else: the exception its handler raises is
never taken for an ordinary error that the module may ignore or reword.

Each case runs in a child with a time and memory bound. The hooked Python
call sends the signal to its own process; os.kill runs the handler before it
returns, so the handler's exception is raised inside that call."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import _core_parallel as m
from exit_stress import WAIT_FOR_CHILD

PRELUDE = """
import importlib.util, logging, os, resource, signal, sys, time
import _core_parallel as m
""" + WAIT_FOR_CHILD + """
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(7))
SIG = getattr(signal, sys.argv[1])

def arm(owner, name):
    # The first call of owner.name raises the signal in its own process.
    original = getattr(owner, name)
    def hooked(*args, **kwargs):
        setattr(owner, name, original)
        os.kill(os.getpid(), SIG)
        return original(*args, **kwargs)
    setattr(owner, name, hooked)
"""

# The place, the hook, and the call that runs it.
PLACES = {
    "first enable_backend": """
        arm(importlib.util, "find_spec")
        m.enable_backend("gpu")
    """,
    "first GpuBatchExecutor": """
        arm(importlib.util, "find_spec")
        m.GpuBatchExecutor()
    """,
    # A caller's code that the module runs in place of an ordinary error's
    # fallback (a conversion tried before another) or rewording (a LUT
    # function's failure).
    "argument conversion": """
        class Radius:
            def __float__(self):
                os.kill(os.getpid(), SIG)
                return 2.0
        m.Image.new("L", (4, 4)).gaussian_blur(Radius())
    """,
    "point() function": """
        def lut(v):
            os.kill(os.getpid(), SIG)
            return v
        m.Image.new("L", (4, 4)).point(lut)
    """,
    "logging bridge, new logger": """
        arm(logging, "getLogger")
        m._log("warn", "signal::probe", "a record")
    """,
    "logging bridge, handler": """
        arm(logging.Logger, "handle")
        m._log("warn", "signal::probe", "a record")
    """,
    # The parent makes the device; the child's warning that it cannot use
    # it goes through the bridge. The parent reports the child's status.
    "forked child's GPU warning": """
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        m.chops_invert(m.Image.new("RGB", (8, 8))).tobytes_unpacked()
        assert m.take_pipeline_telemetry()["actual_backend"] == "gpu"
        pid = os.fork()
        if pid == 0:
            arm(logging.Logger, "handle")
            m.enable_backend("gpu")
            print("child went on", flush=True)
            sys.exit(0)
        print("child", wait_for_child(pid, 90), flush=True)
        sys.exit(0)
    """,
}

SIGNALS = {"SIGTERM": (7, ""), "SIGINT": (-signal.SIGINT, "KeyboardInterrupt")}


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("place", PLACES)
def test_a_signal_during_the_modules_python_calls_ends_the_script(place, sig):
    script = PRELUDE + textwrap.dedent(PLACES[place]) + 'print("went on", flush=True)\n'
    env = dict(os.environ, NODEVICE_SELECT="1")
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", script, sig], env=env, capture_output=True,
                          text=True, timeout=180)
    status, last_line = SIGNALS[sig]
    if place.startswith("forked"):
        assert (proc.returncode, proc.stdout) == (0, f"child {status}\n"), proc.stderr
    else:
        assert (proc.returncode, proc.stdout) == (status, ""), proc.stderr
    assert (proc.stderr.splitlines() or [""])[-1] == last_line, proc.stderr
