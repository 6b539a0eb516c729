"""The process outlives its own threads and forks, on every back-end set: a
daemon thread still working when the interpreter exits leaves the exit
status the program's own, a child forked while the worker pool and the GPU
are busy computes the parent's bytes and exits normally, and a child of a
parent that ran any one piece of work leaves with the status its way out
asks for. Each case runs in a child process bounded in time and address
space, repeated so that a one-in-three failure shows."""
import concurrent.futures
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _core_parallel as m
import exit_stress
import fork_stress
from exit_stress import BACKEND_SETS, WAIT_FOR_CHILD
RUNS = 10

# Enables the back ends named in argv[1] (joined by "+"), runs one pipeline
# to set up the pool and the device, then caps the address space a little
# above what is used.
PRELUDE = """
import os, resource, sys, threading, time
import _core_parallel as m
""" + WAIT_FOR_CHILD + """
for b in ("gpu", "simd"):
    (m.enable_backend if b in sys.argv[1].split("+") else m.disable_backend)(b)
source = m.Image.frombytes("RGBA", (400, 300), bytes(i * 7 % 251 for i in range(400 * 300 * 4)))
def work(size=(380, 290)):
    return source.resize(size, 2).gaussian_blur(2.0).tobytes_unpacked()
parent_bytes = work()
def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
cap = vm_bytes() + (2 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


def run(script, backends, timeout, prelude=PRELUDE, args=()):
    env = dict(os.environ, NODEVICE_SELECT="1")
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    code = prelude + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code, backends, *args], env=env, capture_output=True,
                          text=True, timeout=timeout)


# The main thread ends while a daemon thread is inside the module; small
# images keep the daemon thread asking for the interpreter lock back often
# while the interpreter is being torn down.
DAEMON_AT_EXIT = """
    started = threading.Event()
    def loop():
        while True:
            work((90, 70))
            source.gaussian_blur(1.0).load()
            started.set()
    threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("main thread done", flush=True)
"""


@pytest.mark.parametrize("backends", BACKEND_SETS)
def test_interpreter_exit_with_a_daemon_thread_inside_the_module(backends):
    for i in range(RUNS):
        proc = run(DAEMON_AT_EXIT, backends, timeout=120)
        assert "terminate called" not in proc.stderr
        assert (proc.returncode, proc.stdout) == (0, "main thread done\n"), (i, proc.stderr)


# Daemon threads doing codecs, text, drawing, pipelines and GPU batches
# while the main thread leaves each way: on small images, on large ones
# (device work in flight as it leaves), and with a daemon thread forking
# children that leave by sys.exit(0) in that thread. tests/py/exit_stress.py
# runs the same with a count of its own.
STRESS_SHAPES = [(b, "small", 8) for b in BACKEND_SETS] + [
    (b, shape, 6) for b in ("gpu", "gpu+simd") for shape in ("large", "fork")]


@pytest.mark.parametrize("backends, shape, runs", STRESS_SHAPES)
def test_exits_while_daemon_threads_work_in_the_module(backends, shape, runs):
    assert exit_stress.run_many(backends, runs, shape=shape) == []


# The runtime runs static destructors at exit while daemon threads may be
# inside the module, using what those statics hold: the module registers
# none (common/no_destructor.h). The only functions that call __cxa_atexit
# register, before a fork, the child's early exit.
def test_the_module_registers_no_destructor_to_run_at_exit():
    if shutil.which("nm") is None or shutil.which("objdump") is None:
        pytest.skip("binutils are not installed")
    out = subprocess.run(["nm", "-D", "--undefined-only", m.__file__], capture_output=True, text=True,
                         check=True).stdout
    imported = {word.split("@")[0] for word in out.split()}
    assert "PyModuleDef_Init" in imported  # the listing was read
    assert "atexit" not in imported
    callers = set()
    with subprocess.Popen(["objdump", "-d", "-C", "--no-show-raw-insn", m.__file__], stdout=subprocess.PIPE,
                          text=True) as code:
        for line in code.stdout:
            if line.endswith(">:\n"):
                function = line[line.index("<") + 1:-3]
            elif re.search(r"\s(call|jmp)\s.*<__cxa_atexit@plt>", line):
                callers.add(function)
    assert code.returncode == 0
    # (the compiler may inline the one into the others)
    registrars = {f"common::(anonymous namespace)::{f}()" for f in ("add_exit_entry", "before_fork")}
    registrars.add("common::before_interpreter_fork()")
    assert callers and callers <= registrars, callers


# A child of a parent whose worker pool or GPU driver started leaves by
# every way out before the C exit handlers registered until the fork: those
# of the scheduler and the drivers act on the parent's threads. Each
# process registers a C handler that prints a line: the parent's before the
# fork, the child's after it. The child's own runs; the parent's runs in a
# child only when the parent started no threads. The busy parent's daemon
# threads keep the pool and the device at work while it forks; the child
# saves a PNG and draws Type 1 text first. The third way out forks from a
# daemon thread, and that thread's sys.exit(0) ends the child's last thread:
# the C library then exits without the interpreter's finalization.
CHILD_WAYS_OUT = """
import ctypes, io, os, resource, sys, threading, time
import _core_parallel as m
""" + WAIT_FOR_CHILD + """
parent, way = sys.argv[1], sys.argv[2]
m._add_exit_entries_in_fork_handlers(sys.argv[3] == "fork handlers")
libc = ctypes.CDLL(None)
libc.strdup.restype = ctypes.c_void_p
def c_handler(text):
    libc.__cxa_atexit(ctypes.cast(libc.puts, ctypes.c_void_p), ctypes.c_void_p(libc.strdup(text)), None)
photo = m.Image.frombytes("RGB", (900, 700), (bytes(range(256)) * 7400)[:900 * 700 * 3])
m.disable_backend("simd")
m.disable_backend("gpu")
# The busy threads stop before the parent leaves: with device work still in
# flight at its exit, a parent on a loaded machine would leave without its
# C handlers (as the README says), and its line would be missing.
stop = threading.Event()
workers = []
if parent == "busy":
    m.enable_backend("gpu")
    m.enable_backend("simd")
    def busy():
        while not stop.is_set():
            photo.resize((700, 500), 3).gaussian_blur(2.0).rotate(11, 2, True).tobytes_unpacked()
            ex = m.GpuBatchExecutor()
            ex.submit(m.chops_invert(photo))
            while ex.next_result() is not None:
                pass
    workers = [threading.Thread(target=busy, daemon=True) for _ in range(3)]
    for w in workers:
        w.start()
    time.sleep(0.3)
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
c_handler(b"parent's handler")

def child():
    c_handler(b"child's handler")
    photo.save(io.BytesIO(), "PNG")
    font = m.ImageFont.truetype("/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb", 30)
    m.ImageDraw(photo.copy(), None).text((10, 10), "Child", font=font, fill=(255, 0, 0))
    sys.stdout.flush()
    if way == "C exit":
        libc.exit(5)
    sys.exit(0)

def fork_and_wait():
    pid = os.fork()
    if pid == 0:
        child()
    print("status", wait_for_child(pid), flush=True)

if way == "thread sys.exit":
    t = threading.Thread(target=fork_and_wait)
    t.start()
    t.join()
else:
    fork_and_wait()
stop.set()
for w in workers:
    w.join()
"""

WAYS_OUT = {"end of script": 0, "thread sys.exit": 0, "C exit": 5}
# A child of an idle parent starts a worker pool of its own, whose threads
# outlive its last Python thread: that child must leave otherwise. Where the
# C library runs fork handlers under its own lock, the entry is made before
# the interpreter's forks instead (forced here).
CHILDREN = [("busy", way, entries) for way in WAYS_OUT for entries in ("fork handlers", "before forks")] + [
    ("idle", "end of script", "fork handlers"), ("idle", "C exit", "fork handlers")]


@pytest.mark.parametrize("parent, way, entries", CHILDREN)
def test_a_child_leaves_by_every_way_before_the_handlers_it_inherited(parent, way, entries):
    inherited = "parent's handler\n" if parent == "idle" else ""
    want = f"child's handler\n{inherited}status {WAYS_OUT[way]}\nparent's handler\n"
    for i in range(3):
        proc = run("", parent, timeout=120, prelude=CHILD_WAYS_OUT, args=(way, entries))
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, want, ""), i


# Once the interpreter exits, the runtime's exit handlers tear the worker
# pool's scheduler down while daemon threads may still be inside the module:
# one that started the pool then (a GPU batch falling back to the CPU at
# exit did) called into freed state and aborted. From the module's own exit
# handler on, bands run on the thread that asks: work in a later exit
# handler, the first in the process to want the pool, starts no worker
# thread and gives the bytes the pool gives.
LATE_WORK = """
import atexit, hashlib, resource
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
def threads():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads"))
def late():
    print(threads(), hashlib.sha256(work()).hexdigest(), flush=True)
atexit.register(late)  # before the import: runs after the module's own handler
import _core_parallel as m
m.disable_backend("gpu")
m.disable_backend("simd")
big = m.Image.frombytes("RGB", (1200, 800), bytes(i * 7 % 251 for i in range(1200 * 800 * 3)))
def work():
    return big.resize((1500, 1000), 2).gaussian_blur(3.0).tobytes_unpacked()
print(threads(), flush=True)
"""


def test_work_after_the_interpreter_began_to_exit_starts_no_pool():
    big = m.Image.frombytes("RGB", (1200, 800), bytes(i * 7 % 251 for i in range(1200 * 800 * 3)))
    active = m.active_backends()
    for b in ("gpu", "simd"):
        m.disable_backend(b)
    try:
        with_pool = hashlib.sha256(big.resize((1500, 1000), 2).gaussian_blur(3.0).tobytes_unpacked())
    finally:
        for b in active:
            m.enable_backend(b)
    proc = run("", "cpu", timeout=120, prelude=LATE_WORK)
    assert (proc.returncode, proc.stdout) == (0, f"1\n1 {with_pool.hexdigest()}\n"), proc.stderr


# From the module's exit handler on, no new batch starts on the device: a
# pipeline in a later exit handler runs on the CPU, says why, and gives the
# CPU's bytes; the streaming executor, which has no host road, still
# computes until the device closes at the end of finalization. Before the
# exit, the same pipeline runs on the device. A device first wanted then
# is not made.
GPU_LATE = """
import atexit, hashlib, json, resource, sys
def run():
    m.set_pipeline_telemetry(True)
    m.take_pipeline_telemetry()
    raw = source.rotate(90, 0, True).tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    ex = m.GpuBatchExecutor()
    ex.submit(m.chops_invert(source))
    batch = ex.next_result()
    return [hashlib.sha256(raw).hexdigest(), t["actual_backend"], t["fallback_reason"],
            hashlib.sha256(batch[2].tobytes_unpacked()).hexdigest()]
def late():
    print(json.dumps(run()), flush=True)
atexit.register(late)  # before the import: runs after the module's own handler
import _core_parallel as m
m.disable_backend("simd")
source = m.Image.frombytes("RGB", (64, 48), bytes(range(256)) * 36)
if sys.argv[1] == "gpu":
    print(m.enable_backend("gpu"), json.dumps(run()), flush=True)
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


def test_batches_after_the_interpreter_began_to_exit_run_on_the_cpu():
    source = m.Image.frombytes("RGB", (64, 48), bytes(range(256)) * 36)
    rotated = hashlib.sha256(source.rotate(90, 0, True).tobytes_unpacked()).hexdigest()
    inverted = hashlib.sha256(m.chops_invert(source).tobytes_unpacked()).hexdigest()
    proc = run("", "gpu", timeout=120, prelude=GPU_LATE)
    assert proc.returncode == 0, proc.stderr
    before, after = proc.stdout.splitlines()
    assert before == "True " + json.dumps([rotated, "gpu", None, inverted])
    assert json.loads(after) == [rotated, "cpu", "GPU closed: the interpreter is exiting", inverted]
    # Never made before the exit: the late executor finds no device.
    proc = run("", "none", timeout=120, prelude=GPU_LATE)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
    assert "GpuBatchError: GPU closed: the interpreter is exiting" in proc.stderr


# The parent keeps a thread running pipelines (the worker pool busy and,
# with the GPU, device batches in flight) and forks children that compute
# and then exit the ordinary way, through the interpreter's and the
# drivers' exit handlers. The parent kills a child that outlives its bound
# and reports, per child, its exit status and whether its bytes were the
# parent's.
FORK_WHILE_BUSY = """
    import json
    stop = threading.Event()
    rounds = []
    def busy():
        while not stop.is_set():
            rounds.append(work() == parent_bytes)
    worker = threading.Thread(target=busy)
    worker.start()
    while not rounds:
        time.sleep(0.005)
    children = []
    for i in range(RUNS):
        time.sleep(0.01 * (i % 3))
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, b"1" if work() == parent_bytes else b"0")
            sys.exit(0)
        os.close(w)
        children.append([wait_for_child(pid, 30), os.read(r, 1).decode()])
        os.close(r)
    stop.set()
    worker.join()
    print(json.dumps([children, all(rounds)]))
"""


@pytest.mark.parametrize("backends", BACKEND_SETS)
def test_children_forked_while_the_pool_and_device_are_busy(backends):
    proc = run(FORK_WHILE_BUSY.replace("RUNS", str(RUNS)), backends, timeout=300)
    assert proc.returncode == 0, proc.stderr
    children, parent_same = json.loads(proc.stdout)
    assert children == [[0, "1"]] * RUNS
    assert parent_same


# The codecs hand rows, tiles and batches to the pool too: the parent's
# thread encodes and decodes PNG, JPEG and WebP while children do the same.
CODEC_WORK = """
    import hashlib, io
    photo = m.Image.frombytes("RGB", (1024, 768), bytes((i * 7 + (i // 3072) * 13) % 251
                                                        for i in range(1024 * 768 * 3)))
    def work():
        files = [m._webp_encode(photo, lossless=True)]
        for fmt in ("PNG", "JPEG", "WEBP"):
            out = io.BytesIO()
            photo.save(out, fmt)
            files.append(out.getvalue())
        digest = hashlib.sha256()
        for data in files:
            digest.update(data)
            digest.update(m.Image.open(io.BytesIO(data)).tobytes_unpacked())
        return digest.hexdigest()
    parent_bytes = work()
"""


def test_children_forked_while_the_codecs_are_busy():
    proc = run(CODEC_WORK + FORK_WHILE_BUSY.replace("RUNS", str(RUNS)), "cpu", timeout=300)
    assert proc.returncode == 0, proc.stderr
    children, parent_same = json.loads(proc.stdout)
    assert children == [[0, "1"]] * RUNS
    assert parent_same


# A multiprocessing pool started the default way (fork on Linux) while this
# process's worker pool is busy in another thread.
MULTIPROCESSING = """
    import multiprocessing
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            work()
    worker = threading.Thread(target=busy)
    worker.start()
    time.sleep(0.05)
    def child_work(_):
        return work() == parent_bytes
    with multiprocessing.get_context("fork").Pool(4) as pool:
        got = pool.map_async(child_work, range(8)).get(timeout=60)
    stop.set()
    worker.join()
    print(got)
"""


@pytest.mark.parametrize("backends", ["cpu", "gpu+simd"])
def test_a_multiprocessing_pool_forked_while_busy(backends):
    proc = run(MULTIPROCESSING, backends, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, str([True] * 8) + "\n"), proc.stderr


# Forks made from C, outside the interpreter: a small C library whose
# threads fork children that leave by exit().
@pytest.fixture(scope="module")
def c_forks(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    lib = tmp_path_factory.mktemp("c forks") / "libc_forks.so"
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "c_forks.c")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-pthread", "-o", str(lib), source], check=True)
    return str(lib)


# A plugin: a library whose C++ static has a destructor, which the C library
# registers as an exit handler when it is loaded and drops when unloaded.
@pytest.fixture(scope="module")
def cpp_plugin(tmp_path_factory):
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    folder = tmp_path_factory.mktemp("cpp plugin")
    (folder / "plugin.cpp").write_text("struct Kept { ~Kept(); } kept;\nKept::~Kept() { asm volatile(\"\"); }\n")
    lib = folder / "libplugin.so"
    subprocess.run([cxx, "-shared", "-fPIC", "-O2", "-o", str(lib), str(folder / "plugin.cpp")], check=True)
    return str(lib)


# Each fork adds an entry to the parent's list of C exit handlers, for the
# child's exit, and drops it again in the parent, whoever forks, also when
# a plugin is loaded before each fork and unloaded after it: the C heap (as
# the C library counts it) stays flat.
MANY_FORKS = """
    import ctypes
    class Heap(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                       "usmblks", "fsmblks", "uordblks", "fordblks",
                                                       "keepcost")]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Heap
    libc.dlopen.restype = ctypes.c_void_p
    libc.dlopen.argtypes = (ctypes.c_char_p, ctypes.c_int)
    libc.dlclose.argtypes = (ctypes.c_void_p,)
    c_forks = ctypes.CDLL(sys.argv[2])
    def forks(count):
        if sys.argv[3] == "C":
            assert c_forks.fork_children(1, count, 30000) == 0
            return
        for _ in range(count):
            plugin = libc.dlopen(sys.argv[4].encode(), os.RTLD_NOW) if sys.argv[3] == "plugin" else None
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            if plugin:
                assert libc.dlclose(plugin) == 0
    forks(500)
    before = libc.mallinfo2().uordblks
    forks(FORKS)
    print(libc.mallinfo2().uordblks - before)
"""


@pytest.mark.parametrize("forker", ["interpreter", "C", "plugin"])
def test_forks_leave_the_parents_c_heap_flat(c_forks, cpp_plugin, forker):
    forks = 3000
    proc = run(MANY_FORKS.replace("FORKS", str(forks)), "cpu", timeout=300, args=(c_forks, forker, cpp_plugin))
    assert proc.returncode == 0, proc.stderr
    # An entry kept per fork would take 32 bytes and more.
    assert int(proc.stdout) < forks * 32 // 8


# Threads of a C library fork children that leave by exit(), outside the
# interpreter's lock, while the main thread forks through os.fork; the pool
# and the device (where there is one) have started, so the list of C exit
# handlers is long. No child may be born with that list's lock taken by
# what the module does around another thread's fork.
FORKS_FROM_C_AND_PYTHON = """
    import ctypes, json
    c_forks = ctypes.CDLL(sys.argv[2])
    hung = []
    forker = threading.Thread(target=lambda: hung.append(c_forks.fork_children(4, 2500, 20000)))
    forker.start()
    statuses = []
    while forker.is_alive():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        statuses.append(wait_for_child(pid, 20))
    forker.join()
    print(json.dumps([hung[0], len(statuses), [s for s in statuses if s != 0]]))
"""


def test_children_forked_from_c_beside_interpreter_forks_all_end(c_forks):
    proc = run(FORKS_FROM_C_AND_PYTHON, "gpu+simd", timeout=900, args=(c_forks,))
    assert proc.returncode == 0, proc.stderr
    hung, interpreter_forks, failed = json.loads(proc.stdout)
    assert (hung, failed) == (0, []), interpreter_forks
    assert interpreter_forks > 0


# The module's shared object loaded without an import (so its fork
# handlers are registered and nothing of the interpreter's), a fork, then an
# unload: the object stays mapped, so a later fork runs its handlers and the
# exit its child's entry, where an unloaded object would leave both
# pointing into unmapped code.
UNLOAD = """
import ctypes, os, sys, _ctypes
def fork_once():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
lib = ctypes.CDLL(sys.argv[1])
fork_once()
_ctypes.dlclose(lib._handle)
fork_once()
"""


def test_unloading_the_module_after_a_fork_leaves_forks_and_the_exit_whole():
    proc = subprocess.run([sys.executable, "-c", UNLOAD, m.__file__], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")


# The main thread ends while three threads of a C library fork children
# that leave by exit(). The exit unloads every library, each of which drops
# the fork handlers it registered, while those threads run them; the
# module's are never dropped. The C library, loaded before the module, is
# unloaded after it and takes a while, as a library with much to finish
# would. Each parent runs in a session of its own, so that children born
# while the exit held the exit-handler lock (they wait for ever, as without
# the module) can be ended after it; the control runs without the module.
EXIT_WHILE_C_FORKS = """
import ctypes, resource, sys, time
c_forks = ctypes.CDLL(sys.argv[1])
c_forks.linger_at_exit(20)
if sys.argv[2] == "with the module":
    import _core_parallel as m
    m.Image.frombytes("RGB", (300, 200), (bytes(range(256)) * 704)[:180000]).gaussian_blur(2.0).tobytes_unpacked()
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
assert c_forks.fork_until_exit(3) == 0
time.sleep(0.3)
"""


@pytest.mark.parametrize("module", ["with the module", "without"])
def test_parents_that_end_while_c_threads_fork_end_cleanly(c_forks, module):
    env = dict(os.environ, NODEVICE_SELECT="1")
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")

    def parent(_):
        # Children born hung hold any pipe the parent had: its stderr goes
        # to a file, and its status is waited for alone.
        with tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([sys.executable, "-c", EXIT_WHILE_C_FORKS, c_forks, module], env=env,
                                    stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
            try:
                status = proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = "timed out"
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            err.seek(0)
            return status, err.read().decode(errors="replace")[-300:]

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        ended = list(pool.map(parent, range(200)))
    assert [e for e in ended if e[0] != 0] == []


# A short tests/py/fork_stress.py: children forked while their parents'
# threads do their first codec, text, conversion and pipeline work all end.
def test_children_forked_during_the_parents_first_work_all_end():
    children, behind, failures = fork_stress.run(240, per_parent=10)
    assert (children, behind, failures) == (240, 0, [])


# Only the driver of the device in use is loaded: with a Vulkan adapter
# present, nothing of the OpenGL stack enters the process.
def test_the_gpu_loads_no_opengl_driver_beside_vulkan():
    proc = run("""
        maps = open("/proc/self/maps").read()
        print([lib for lib in ("libEGL", "libGLdispatch", "libglapi", "_dri.so") if lib in maps])
    """, "gpu", timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "[]\n"), proc.stderr


# What a parent may have done before it forks: each starts some of the
# process-wide machinery (the worker pool's scheduler, a codec's pipeline or
# task group, the GPU driver's threads, glyph and coefficient caches). Each
# runs in a fresh parent, so that nothing else started first hides what it
# starts; the decoders read files this process made.
ACTIONS = """
import io
photo = m.Image.frombytes("RGB", (1024, 768), bytes((i * 7 + (i // 3072) * 13) % 251
                                                    for i in range(1024 * 768 * 3)))
def save(fmt):
    photo.save(io.BytesIO(), fmt)
def decode(fmt):
    with open(os.path.join(sys.argv[4], fmt), "rb") as f:
        m.Image.open(io.BytesIO(f.read())).load()
def text():
    font = m.ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 40)
    m.ImageDraw(photo.copy(), None).text((10, 10), "Forked", font=font, fill=(255, 0, 0))
def drawing():
    d = m.ImageDraw(photo.copy(), None)
    d.ellipse((20, 20, 900, 700), fill=(9, 9, 9), outline=(200, 0, 0), width=5)
    d.polygon([(0, 0), (1000, 100), (300, 760)], fill=(5, 5, 5), outline=None, width=1)
    d.image.load()
def gpu_batch():
    try:
        ex = m.GpuBatchExecutor()
        ex.submit(m.chops_invert(photo.crop((0, 0, 64, 48))))
        while ex.next_result() is not None:
            pass
    except m.GpuBatchError as e:
        # The device's threads stay with the process that made it.
        if role == "parent" or str(e) != "the device was made by the parent process":
            raise
def pipelines():
    photo.resize((700, 500), 3).gaussian_blur(2.0).box_blur(1.0).tobytes_unpacked()
ACTIONS = {"jpeg save": lambda: save("JPEG"), "png save": lambda: save("PNG"),
           "webp save": lambda: save("WEBP"), "tiff save": lambda: save("TIFF"),
           "gif save": lambda: save("GIF"), "jpeg decode": lambda: decode("JPEG"),
           "png decode": lambda: decode("PNG"), "webp decode": lambda: decode("WEBP"),
           "text": text, "drawing": drawing, "gpu batch": gpu_batch, "pipelines": pipelines}
"""
DECODED = ("JPEG", "PNG", "WEBP")

# The parent enables the back ends of argv[1], runs the action argv[2] with
# the GPU enabled before or after it (argv[3]), then forks a child for each
# way of leaving. Each child runs the action again and leaves; the parent
# reports each child's exit status, or "hung" for one it had to kill.
FORK_AFTER_ACTION = """
import json, os, resource, sys, time
import _core_parallel as m
""" + WAIT_FOR_CHILD + """
sets, action, gpu_first = sys.argv[1].split("+"), sys.argv[2], sys.argv[3] == "gpu first"
role = "parent"
m.disable_backend("gpu")
(m.enable_backend if "simd" in sets else m.disable_backend)("simd")
""" + ACTIONS + """
if "gpu" in sets and gpu_first:
    m.enable_backend("gpu")
ACTIONS[action]()
if "gpu" in sets and not gpu_first:
    m.enable_backend("gpu")
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
statuses = []
for how in ("sys.exit(0)", "end", "raise"):
    pid = os.fork()
    if pid == 0:
        role = how
        break
    statuses.append(wait_for_child(pid))
if role == "parent":
    print(json.dumps(statuses))
else:
    ACTIONS[action]()
    if role == "sys.exit(0)":
        sys.exit(0)
    if role == "raise":
        raise RuntimeError("child leaves")
"""


@pytest.fixture(scope="module")
def parent_actions(tmp_path_factory):
    """The names of the actions, and a folder with their photo in each
    format a parent decodes."""
    scope = {"m": m, "os": os, "sys": sys}
    exec(ACTIONS, scope)
    folder = tmp_path_factory.mktemp("encoded")
    for fmt in DECODED:
        out = io.BytesIO()
        scope["photo"].save(out, fmt)
        (folder / fmt).write_bytes(out.getvalue())
    return list(scope["ACTIONS"]), str(folder)


# Every (action, GPU order) on one back-end set, a few parents at a time:
# each child's status is the one its way of leaving asks for.
@pytest.mark.parametrize("backends", BACKEND_SETS)
def test_children_of_any_parent_leave_with_their_own_status(backends, parent_actions):
    actions, encoded = parent_actions
    orders = ["gpu first", "gpu after"] if "gpu" in backends else ["no gpu"]
    cases = [(a, o) for a in actions for o in orders]

    def statuses(case):
        proc = run("", backends, timeout=240, prelude=FORK_AFTER_ACTION, args=(*case, encoded))
        if proc.returncode != 0:
            return f"parent status {proc.returncode}: {proc.stderr[-400:]}"
        return json.loads(proc.stdout)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = dict(zip(cases, pool.map(statuses, cases)))
    assert got == {c: [0, 0, 1] for c in cases}
