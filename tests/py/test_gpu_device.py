"""The GPU device as a Python program meets it: made once per process on
first use, reported by its error when it cannot be made, and never changing
a pipeline's bytes."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _core_parallel as m

Image = m.Image


# A child that checks results, not the guard that keeps batches estimated
# near the device's wait on the host, turns that guard off: which back end
# runs its batches then never depends on how busy the machine is.
GUARD_OFF = "import _core_parallel\n_core_parallel._set_gpu_throughput_guard(False)\n"


def run_child(code, timeout=120, guard=False, **env_extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    env["NODEVICE_SELECT"] = "1"
    env.update(env_extra)
    code = textwrap.dedent(code) if guard else GUARD_OFF + textwrap.dedent(code)
    proc = subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def cpu_and_gpu(script, timeout=120):
    """The JSON lines a child script prints with only the CPU active, then
    with the GPU active (its guard off); the script reads GPU_ACTIVE to
    choose."""
    return [[json.loads(line) for line in run_child(script.replace("GPU_ACTIVE", str(gpu)),
                                                     timeout=timeout)]
            for gpu in (False, True)]


# One pipeline per line: its result's mode, size and bytes.
PIPELINES = textwrap.dedent("""
    import hashlib
    import _core_parallel as m
    Image = m.Image

    def source(mode, w, h):
        n = w * h * len(mode)
        return Image.frombytes(mode, (w, h), bytes((i * 7 + 3) % 256 for i in range(n)))

    def pipelines():
        for mode in ("L", "RGB", "RGBA"):
            for w, h in ((1, 1), (7, 5), (33, 17)):
                im = source(mode, w, h)
                yield m.chops_invert(im)
                yield im.transpose(0).rotate(90, resample=0, expand=True)
                yield im.resize((w * 2 + 1, h + 3), 2)
                yield m.chops_add(im, m.chops_invert(im), 2.0, 1).crop((0, 0, w, h))

    def digest():
        for out in pipelines():
            data = out.tobytes_unpacked()
            print(out.mode, out.size, hashlib.sha256(data).hexdigest())
""")


def pipeline_lines(gpu_active, **env):
    body = PIPELINES + ("m.enable_backend('gpu')\n" if gpu_active else "") + "digest()\n"
    return run_child(body, **env)


def test_gpu_is_listed_first_and_can_be_activated():
    assert m.available_backends()[0] == "gpu"
    lines = run_child("""
        import _core_parallel as m
        print(m.enable_backend("gpu"))
        print(m.active_backends())
    """)
    assert lines == ["True", "['gpu', 'cpu']"]


def test_same_bytes_with_and_without_the_gpu():
    cpu = pipeline_lines(False)
    assert len(cpu) == 36
    assert pipeline_lines(True) == cpu
    assert pipeline_lines(True, WGPU_LIB_PATH="/nonexistent/libwgpu_native.so") == cpu


@pytest.mark.parametrize("path, reason", [
    ("/nonexistent/libwgpu_native.so", "cannot load /nonexistent/libwgpu_native.so: "),
    # A library that loads but is not the GPU layer.
    ("libm.so.6", "libm.so.6 does not export wgpuGetVersion"),
])
def test_unusable_library_is_reported_once(path, reason):
    lines = run_child("""
        import _core_parallel as m
        for _ in range(2):
            try:
                m._gpu_device()
            except ValueError as e:
                print(e)
        print(m._gpu_device_attempts())
    """, WGPU_LIB_PATH=path)
    assert len(lines) == 3
    assert lines[0].startswith("GPU device initialization failed: " + reason)
    assert lines[1] == lines[0]
    assert lines[2] == "1"


@pytest.mark.parametrize("env, enabled, route", [
    ({}, "True", "gpu None"),
    ({"WGPU_LIB_PATH": "/nonexistent/libwgpu_native.so"}, "False", "cpu None"),
])
def test_routing_asks_the_gpu_pool_with_and_without_a_device(env, enabled, route):
    lines = run_child("""
        import _core_parallel as m
        print(m.enable_backend("gpu"))
        m.set_pipeline_telemetry(True)
        out = m.chops_invert(m.Image.frombytes("L", (2, 1), bytes([1, 2])))
        print(list(out.tobytes_unpacked()))
        t = m.take_pipeline_telemetry()
        print(t["actual_backend"], t["fallback_reason"])
        print(m._gpu_device_attempts())
    """, **env)
    assert lines == [enabled, "[254, 253]", route, "1"]


def test_a_gpu_that_has_failed_since_is_named_as_failed():
    lines = run_child("""
        import _core_parallel as m
        print(m.enable_backend("gpu"))
        m._gpu_mark_failed("lost for the test")
        m.set_pipeline_telemetry(True)
        out = m.chops_invert(m.Image.frombytes("L", (2, 1), bytes([1, 2])))
        print(list(out.tobytes_unpacked()))
        t = m.take_pipeline_telemetry()
        print(t["actual_backend"], t["fallback_reason"])
        print(m.enable_backend("gpu"), m.disable_backend("gpu"), m.enable_backend("gpu"))
    """)
    assert lines == ["True", "[254, 253]", "cpu GPU device failed: lost for the test",
                     "False True False"]


# Without its library the GPU is not switched on, and the GPU classes say why.
UNAVAILABLE = """
    import _core_parallel as m
    print(m.enable_backend("gpu"), m.enable_backend("GPU"), m.backend_enabled("gpu"))
    print(m.active_backends())
    try:
        m.GpuBatchExecutor()
    except m.GpuBatchError as e:
        print(e.stage, e.kind)
        print(e)
"""


@pytest.mark.parametrize("hide_package, lib_path, reason", [
    (False, "/nonexistent/libwgpu_native.so",
     "cannot load /nonexistent/libwgpu_native.so: "),
    (True, "",
     "no GPU library: the wgpu package is not installed (pip install .[gpu]) and "
     "WGPU_LIB_PATH is not set"),
])
def test_gpu_without_its_library_is_unavailable_and_says_why(hide_package, lib_path, reason):
    hide = "import sys\nsys.modules['wgpu'] = None\n" if hide_package else ""
    lines = run_child(hide + textwrap.dedent(UNAVAILABLE), WGPU_LIB_PATH=lib_path)
    assert lines[:3] == ["False False False", "['cpu']", "setup Execution"]
    assert reason in lines[3], lines[3]
    assert "GPU device initialization failed: " + reason in lines[3]


# Each refusal is logged once as a warning, in the words the telemetry gives
# as the fallback reason.
WARNED = """
    import logging
    import _core_parallel as m
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.levelname, record.getMessage()))
    logging.getLogger("compute.gpu").addHandler(Keep())
    if FAILED_SINCE:
        print(m.enable_backend("gpu"))
        m._gpu_mark_failed("lost for the test")
        m.set_pipeline_telemetry(True)
        m.chops_invert(m.Image.new("L", (1, 1))).tobytes_unpacked()
        print(m.take_pipeline_telemetry()["fallback_reason"])
    print([m.enable_backend("gpu") for _ in range(3)])
    print(records)
"""


@pytest.mark.parametrize("failed_since, reason", [
    (False, "GPU unavailable: GPU device initialization failed: no GPU library: the wgpu package "
            "is not installed (pip install .[gpu]) and WGPU_LIB_PATH is not set"),
    (True, "GPU device failed: lost for the test"),
])
def test_a_refused_gpu_is_logged_once_with_its_reason(failed_since, reason):
    # Without its library the package is hidden and WGPU_LIB_PATH empty.
    hide = "" if failed_since else "import sys\nsys.modules['wgpu'] = None\n"
    env = {} if failed_since else {"WGPU_LIB_PATH": ""}
    lines = run_child(hide + textwrap.dedent(WARNED).replace("FAILED_SINCE", str(failed_since)),
                      **env)
    if failed_since:
        assert lines[:2] == ["True", reason]
    assert lines[-2:] == ["[False, False, False]",
                          repr([("compute.gpu", "WARNING", reason)])]


def test_the_installed_package_is_found_at_run_time():
    # No path from the build: the library comes from the package's folder.
    lines = run_child("""
        import importlib.util, os
        import _core_parallel as m
        folder = os.path.join(importlib.util.find_spec("wgpu").submodule_search_locations[0],
                              "resources")
        print(m.enable_backend("gpu"))
        print(any(folder in l and "wgpu_native" in l for l in open("/proc/self/maps")))
    """, WGPU_LIB_PATH="")
    assert lines == ["True", "True"]


def test_making_the_device_prints_nothing():
    # Mesa's device-selection layer warns on stderr without its quieting
    # variable; the GPU layer sets it itself.
    env = {k: v for k, v in os.environ.items() if k not in ("NODEVICE_SELECT", "XDG_RUNTIME_DIR")}
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import _core_parallel as m
        assert m.enable_backend("gpu")
        print(list(m.chops_invert(m.Image.new("L", (4, 4), 3)).tobytes_unpacked())[:2])
    """)], env=env, capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "[252, 252]\n", "")


@pytest.mark.parametrize("backends, requested", [
    ("", "Backends(0x0)"),
    (" Metal,dx12 ", "Backends(METAL | DX12)"),
])
def test_backend_list_without_a_driver_finds_no_adapter(backends, requested):
    lines = run_child("""
        import _core_parallel as m
        try:
            m._gpu_device()
        except ValueError as e:
            print(e)
    """, WGPU_BACKEND=backends)
    assert lines == [f"GPU adapter not available: requested={requested}, "
                     "enabled=Backends(VULKAN | GL), enumerated=0 adapters=[]"]


def test_import_never_loads_the_library():
    lines = run_child("""
        import _core_parallel as m
        print(m._gpu_device_attempts())
        print(any("wgpu_native" in l for l in open("/proc/self/maps")))
    """)
    assert lines == ["0", "False"]


CONCURRENT = """
    import logging, threading
    import _core_parallel as m

    lines = []
    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())
    lg = logging.getLogger("compute.gpu")
    lg.setLevel(logging.DEBUG)
    lg.addHandler(Keep())

    answers = []
    def first_use():
        answers.append(m._gpu_device())
    threads = [threading.Thread(target=first_use) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(answers)
    print(m._gpu_device_attempts())
    print(len([l for l in lines if l.startswith("[GPU] adapter selected: AdapterInfo {")]))
"""


def test_real_device_is_made_once_for_concurrent_first_use():
    # scripts/install-deps provides the layer and a CPU Vulkan device.
    lines = run_child(CONCURRENT)
    assert lines == [str([False] * 8), "1", "1"]


# The parent makes the device and, when BUSY, keeps a thread submitting GPU
# batches; a forked child then computes at once on the CPU. The parent
# bounds the child's time and kills it past the bound.
FORK = """
    import json, os, threading, time
    import _core_parallel as m

    im = m.Image.frombytes("RGB", (64, 64), bytes(i * 7 % 251 for i in range(64 * 64 * 3)))
    cpu = im.rotate(10, 2).tobytes_unpacked()
    m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.chops_invert(im).tobytes_unpacked()
    made = m.take_pipeline_telemetry()["actual_backend"]

    stop = threading.Event()
    ran = []
    def submit():
        m.set_pipeline_telemetry(True)
        while not stop.is_set():
            im.rotate(-157.86, 3, True).tobytes_unpacked()
            ran.append(m.take_pipeline_telemetry()["actual_backend"])
    worker = threading.Thread(target=submit)
    if BUSY:
        worker.start()
        while not ran:
            time.sleep(0.01)

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        m.set_pipeline_telemetry(True)
        same = im.rotate(10, 2).tobytes_unpacked() == cpu
        t = m.take_pipeline_telemetry()
        try:
            m.GpuBatchExecutor()
            refused = None
        except m.GpuBatchError as e:
            refused = str(e)
        os.write(w, json.dumps([same, t["actual_backend"], t["fallback_reason"],
                                m.active_backends(), m.enable_backend("gpu"),
                                m.active_backends(), m.backend_enabled("gpu"),
                                refused]).encode())
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.02)
    child = os.read(r, 4096).decode()
    stop.set()
    if BUSY:
        worker.join()
    print(json.dumps([made, ran[:1], json.loads(child) if child else "no answer in time"]))
"""


@pytest.mark.parametrize("busy", [False, True], ids=["idle parent", "parent thread submitting"])
def test_a_forked_child_computes_on_the_cpu_at_once(busy):
    made, ran, child = json.loads(run_child(FORK.replace("BUSY", str(busy)), timeout=90)[0])
    assert made == "gpu"
    assert ran == (["gpu"] if busy else [])
    # The GPU the parent enabled is not active in the child, before and
    # after the child asks for it.
    reason = "the device was made by the parent process"
    assert child == [True, "cpu", None, ["cpu"], False, ["cpu"], False, reason]


def test_out_of_device_memory_fails_the_work_not_the_process():
    # The device's memory is the process's: under an address-space cap the
    # executor's resident results exhaust it.
    lines = run_child("""
        import resource
        import _core_parallel as m
        m.enable_backend("gpu")
        m.chops_invert(m.Image.new("RGBA", (64, 64))).tobytes_unpacked()
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        cap = size + (3 << 29)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        ex = m.GpuBatchExecutor(gpu_bytes=1 << 40, host_bytes=1 << 40)
        ex.set_resident_output(True)
        held, failure = [], None
        try:
            for _ in range(2000):
                ex.submit(m.chops_invert(m.Image.new("RGBA", (1024, 1024)).transpose(3)))
                held.append(ex.next_result())
        except (MemoryError, m.GpuBatchError) as e:
            failure = type(e).__name__
        del held
        print(failure)
        m.set_pipeline_telemetry(True)
        print(list(m.chops_invert(m.Image.new("L", (2, 1), 3)).tobytes_unpacked()))
        t = m.take_pipeline_telemetry()
        print(t["actual_backend"], t["fallback_reason"].startswith("GPU device failed: "))
        try:
            m.GpuBatchExecutor()
        except m.GpuBatchError as e:
            print(e.stage, e.kind)
    """, timeout=300)
    assert lines[0] in ("MemoryError", "GpuBatchError")
    assert lines[1:] == ["[252, 252]", "cpu True", "setup Execution"]
