"""Whom a batch waits for at the GPU device's door, and what it is told.

The device runs one submission at a time. A batch that finds other
callers' work there waits for at most one wait limit; when it leaves, its
reason names what held the device: other callers' work, or work whose wait
ran out, and the latter only once some wait ran out. Work that the same
thread submitted for another caller (an executor's flight) is such other
work: a batch never takes it for its own, is never charged with its
expiry, and its kind is not kept from the device for it. Each case runs in
a child on the software device slowed to one thread, bounded in time and
address space."""
import json

import pytest

from busy_device import run_timed

RAN_OUT = "whose wait ran out"
OTHERS = "GPU device busy: other callers' work held it for the whole wait"

# Four threads start one blur each together, under a wait of 1.5 times what
# one blur takes alone: the first runs at once, the second after it, and
# the others' waits end while the second still runs.
CROWD = """
    img = m.Image.frombytes("RGBA", (1024, 1024), bytes(i * 7 % 251 for i in range(1 << 22)))
    def blur():
        m.set_pipeline_telemetry(True)  # each thread keeps its own
        start = time.monotonic()
        img.gaussian_blur(6).load()
        t = m.take_pipeline_telemetry()
        return [t["actual_backend"], t["fallback_reason"], time.monotonic() - start]
    m._set_gpu_wait_limit(30)
    alone = sorted(blur() for _ in range(3))
    assert [a[0] for a in alone] == ["gpu"] * 3, alone
    limit = min(30.0, 1.5 * alone[1][2])
    m._set_gpu_wait_limit(limit)
    together = threading.Barrier(4)
    out = [None] * 4
    def one(i):
        together.wait()
        out[i] = blur()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps([limit, out]), flush=True)
"""


def test_a_batch_turned_away_is_told_what_held_the_device():
    lines, _, status, stderr = run_timed(CROWD)
    assert status == 0, stderr
    limit, out = json.loads(lines[-1])
    reasons = [why for _, why, _ in out if why]
    refused = [why for why in reasons if why.startswith("GPU device busy")]
    assert refused, out
    ran_out = any("timed out" in why for why in reasons)
    for why in refused:
        if RAN_OUT in why:
            assert ran_out, out
        else:
            assert why.startswith(OTHERS + " (GPU batch submission waited "), why
            waited = float(why.rsplit(" ", 1)[1][:-2])
            assert limit - 0.02 <= waited <= limit + 0.5, (limit, why)
    for backend, why, took in out:
        assert backend == ("cpu" if why else "gpu"), out


# An executor's large flight is still on the device when the thread that
# submitted it (or a new thread, which may get a finished one's id) runs a
# small rotation: the rotation waits for the flight as for anyone's work,
# and once the device is idle again the same rotation runs there.
FLIGHT = """
    m._set_gpu_throughput_guard(True)
    m.set_pipeline_telemetry(True)
    want = small.rotate(30, 2).tobytes_unpacked()
    def rotation():
        m.set_pipeline_telemetry(True)
        same = small.rotate(30, 2).tobytes_unpacked() == want
        t = m.take_pipeline_telemetry()
        return [same, t["actual_backend"], t["fallback_reason"]]
    def on_thread(call):
        if sys.argv[1] == "same thread":
            return call()
        box = []
        t = threading.Thread(target=lambda: box.append(call()))
        t.start()
        t.join()
        return box[0]
    m.disable_backend("gpu")
    cpu_rotation = rotation()
    m.enable_backend("gpu")
    warm = rotation()
    ex = m.GpuBatchExecutor(max_jobs=2, max_in_flight=2)
    def flights():
        ex.submit(m.Image.new("RGB", (16, 16), (9, 8, 7)).median_filter(3))
        ex.submit(m.Image.frombytes("RGB", (2048, 2048), bytes(range(256)) * 49152)
                  .median_filter(3))
        return ex.next_result()[0]
    first = on_thread(flights)
    during = on_thread(rotation)
    # The flight is waited for to its end: the device is idle again.
    m._set_gpu_wait_limit(30)
    while ex.next_result() is not None:
        pass
    ex.close()
    after = [rotation() for _ in range(3)]
    print(json.dumps([cpu_rotation, warm, first, during, after]), flush=True)
"""


@pytest.mark.parametrize("who", ["same thread", "new thread"])
def test_a_batch_after_an_executors_flight_is_not_charged_with_it(who):
    lines, _, status, stderr = run_timed(FLIGHT, [who])
    assert status == 0, stderr
    cpu_rotation, warm, first, during, after = json.loads(lines[-1])
    assert first == 0
    assert cpu_rotation[:2] == [True, "cpu"]
    assert warm == [True, "gpu", None]
    same, backend, why = during
    assert same
    # It ran after the flight, or was turned away while the flight ran
    # past its wait; never as if its own wait had run out.
    assert backend == "gpu" or why == "GPU device busy: a submission whose wait ran out is still running" \
        or why.startswith(OTHERS), during
    assert after == [[True, "gpu", None]] * 3
