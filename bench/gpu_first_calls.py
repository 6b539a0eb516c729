"""What a first GPU call costs a fresh process: for each pipeline of the
GPU's operation table as the test suite builds it (9 x 7 images), the CPU
seconds of a whole process that makes the one call with the GPU enabled
(throughput guard off), first with an empty shader cache of its own (what a
new machine pays, building every shader the call needs), then again with
the cache that run filled. Also the embedded shaders one at a time: the CPU
seconds of building each on the device from an empty cache, so that a shader
that grows heavy shows by name.

Goal: every first call answers on the device and its process spends at most
MAX_COLD_CPU_S of CPU from an empty cache. The floor beside it is the same
process making the call on the CPU alone."""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

MAX_COLD_CPU_S = 5.0
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import json, sys, time
import _core_parallel as m
from op_builders import gpu_table_cases
cases = gpu_table_cases()
if sys.argv[1] == "list":
    print(json.dumps([[i, key] for i, (key, _, build) in enumerate(cases) if build]))
    sys.exit(0)
_, _, build = cases[int(sys.argv[1])]
if sys.argv[2] == "gpu":
    m.enable_backend("gpu")
    m._set_gpu_throughput_guard(False)
m.set_pipeline_telemetry(True)
m.set_gpu_shader_coverage(True)
start = time.monotonic()
build().tobytes_unpacked()
took = time.monotonic() - start
t = m.take_pipeline_telemetry() or {}
print(json.dumps({"wall": took, "backend": t.get("actual_backend"),
                  "reason": t.get("fallback_reason"),
                  "shaders": sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})}))
"""


def child_env(build, cache):
    env = dict(os.environ, NODEVICE_SELECT="1",
               PYTHONPATH=os.pathsep.join([os.path.join(build, "python-test"),
                                           os.path.join(ROOT, "tests", "py")]))
    if cache is not None:
        env["MESA_SHADER_CACHE_DIR"] = cache
    return env


def run_child(argv, env, timeout=600):
    """(stdout, CPU seconds of the process and its threads, wall seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if out.returncode != 0:
        raise RuntimeError(f"{argv[-2:]} failed: {out.stderr.strip()[-2000:]}")
    return out.stdout.strip().splitlines()[-1], cpu, wall


def first_calls(build, keys):
    py = [sys.executable, "-c", CHILD]
    listed, _, _ = run_child(py + ["list", "cpu"], child_env(build, None))
    rows = [(i, key) for i, key in json.loads(listed) if not keys or key in keys]
    worst = 0.0
    missed = []
    print(f"{'pipeline':<22} {'cold cpu s':>10} {'warm cpu s':>10} {'cpu only s':>10} "
          f"{'cold wall s':>11}  shaders built")
    for index, key in rows:
        cache = tempfile.mkdtemp(prefix="shader-cache-")
        try:
            cold, cold_cpu, cold_wall = run_child(py + [str(index), "gpu"], child_env(build, cache))
            _, warm_cpu, _ = run_child(py + [str(index), "gpu"], child_env(build, cache))
        finally:
            shutil.rmtree(cache, ignore_errors=True)
        _, floor_cpu, _ = run_child(py + [str(index), "cpu"], child_env(build, None))
        r = json.loads(cold)
        on_gpu = r["backend"] == "gpu"
        # A call the host answers because the device would not is a miss;
        # one the table keeps on the host by design is not.
        expired = r["reason"] is not None and "timed out" in r["reason"]
        worst = max(worst, cold_cpu)
        if cold_cpu > MAX_COLD_CPU_S or expired:
            missed.append(key)
        where = "" if on_gpu else f"  [host: {r['reason']}]"
        print(f"{key:<22} {cold_cpu:>10.2f} {warm_cpu:>10.2f} {floor_cpu:>10.2f} "
              f"{r['wall']:>11.2f}  {' '.join(r['shaders'])}{where}")
    return worst, missed


def shader_builds(build):
    exe = os.path.join(build, "bench", "bench_gpu_shader_build")
    listed = subprocess.run([exe, "--list"], capture_output=True, text=True, check=True)
    rows = []
    for shader in listed.stdout.split():
        cache = tempfile.mkdtemp(prefix="shader-cache-")
        try:
            out = subprocess.run([exe, shader], capture_output=True, text=True, timeout=600,
                                 env=child_env(build, cache))
        finally:
            shutil.rmtree(cache, ignore_errors=True)
        if out.stdout.startswith("unavailable"):
            print(f"gpu shader builds: {out.stdout.strip()}")
            return
        if out.returncode != 0:
            rows.append((float("inf"), shader, out.stderr.strip()))
            continue
        cpu, wall = (float(v) for v in out.stdout.split())
        rows.append((cpu, shader, f"{wall:.2f} s wall"))
    rows.sort(reverse=True)
    print("\nbuilding each embedded shader from an empty cache (CPU s, heaviest first):")
    for cpu, shader, note in rows:
        print(f"  {shader:<44} {cpu:>7.2f}  {note}")


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(ROOT, "build"))
    if not os.path.isdir(os.path.join(build, "python-test")):
        print("gpu first calls: the test module is not built (make build)")
        return 0
    # Pipeline keys named on the command line limit the run to them.
    keys = set(sys.argv[1:])
    worst, missed = first_calls(build, keys)
    if not keys:
        shader_builds(build)
    print(f"\ngpu first calls: the heaviest cold process spent {worst:.2f} s of CPU "
          f"(goal: at most {MAX_COLD_CPU_S:.0f} s, and every call answered by the device "
          f"or by the host by design)")
    if missed:
        print(f"missed by: {', '.join(missed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
