"""Small batches the GPU admits, from eight threads at once: each thread
runs ROUNDS rounds of three small pipelines (an inversion of 64 x 64 RGB, a
9 x 7 rotation and a 48 x 40 box blur) with the throughput guard on, as a
user has it. The device runs one submission at a time, so the threads meet
at its door. Prints the wall time of the whole run (the best of RUNS fresh
runs, each after a warm-up round), the calls the device and the host
answered, and the same run on the CPU alone beside it. For information
(the GPU here is Mesa's CPU Vulkan device): there is no goal; every call's
bytes must equal the CPU's."""
import threading
import time

import _core_parallel as m

THREADS, ROUNDS, RUNS = 8, 20, 3

square = m.Image.frombytes("RGB", (64, 64), bytes(i * 7 % 251 for i in range(64 * 64 * 3)))
small = m.Image.frombytes("RGB", (9, 7), bytes(range(189)))
strip = m.Image.frombytes("RGBA", (48, 40), bytes(i * 3 % 256 for i in range(48 * 40 * 4)))
CALLS = [lambda: m.chops_invert(square), lambda: small.rotate(30, 2),
         lambda: strip.box_blur(1)]


def one_run(want):
    """Seconds for THREADS threads of ROUNDS rounds, and the backends seen."""
    seen = {}
    lock = threading.Lock()
    start = threading.Barrier(THREADS + 1)

    def worker():
        m.set_pipeline_telemetry(True)
        mine = {}
        start.wait()
        for _ in range(ROUNDS):
            for call, bytes_ in zip(CALLS, want):
                assert call().tobytes_unpacked() == bytes_, "bytes differ from the CPU's"
                backend = m.take_pipeline_telemetry()["actual_backend"]
                mine[backend] = mine.get(backend, 0) + 1
        with lock:
            for k, v in mine.items():
                seen[k] = seen.get(k, 0) + v

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, seen


for name in m.active_backends():
    if name != "cpu":
        m.disable_backend(name)
want = [call().tobytes_unpacked() for call in CALLS]
cpu_s = min(one_run(want)[0] for _ in range(RUNS))
m.enable_backend("gpu")
for call in CALLS:
    call().load()  # shaders and first timings
runs = [one_run(want) for _ in range(RUNS)]
gpu_s, seen = min(runs, key=lambda r: r[0])
calls = THREADS * ROUNDS * len(CALLS)
print(f"{THREADS} threads x {ROUNDS} rounds x {len(CALLS)} small batches: GPU on {gpu_s * 1000:.0f} ms "
      f"({calls / gpu_s:.0f} calls/s; answered by {seen}), CPU alone {cpu_s * 1000:.0f} ms")
