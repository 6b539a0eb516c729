"""Whom a batch waits for at the GPU device's door, and what it is told.

The device runs one submission at a time. A call that finds other
callers' work there waits for at most one wait limit, counted over all its
submissions; when it leaves, its reason names what held the device: other
callers' work, or work whose wait ran out, and the latter only once some
wait ran out. Work that the same
thread submitted for another caller (an executor's flight) is such other
work: a batch never takes it for its own, is never charged with its
expiry, and its kind is not kept from the device for it. Each case runs in
a child on the software device slowed to one thread, bounded in time and
address space."""
import json

import pytest

from busy_device import BUSY, run_timed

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



# Calls that reach the device in several submissions, each beside a thread
# whose batches take a unit of device time each and get on between the
# call's submissions: a tiled "F" resize of 50 tiles, a batch of 7,680
# steps cut into 30 chunks, and an executor's next_result sending 30
# resident flights. The wait limit is six units, so each submission gets
# on well within it; the call waits for others at most one limit in all,
# its own device time aside.
SEVERAL = """
    import struct
    road = sys.argv[1]

    def timed(call):
        start = time.monotonic()
        value = call()
        return [time.monotonic() - start, value]

    other_image = m.Image.frombytes("RGBA", (384, 384),
                                    bytes(i * 7 % 251 for i in range(384 * 384 * 4)))
    def other():
        other_image.median_filter(5).load()

    def pipeline(make):
        # One call: its time and reason, its bytes, its backend.
        def run(first_done):
            m.set_pipeline_telemetry(True)
            took, data = timed(lambda: make().tobytes_unpacked())
            first_done()
            t = m.take_pipeline_telemetry()
            return [[took, t["fallback_reason"]]], [data], t["actual_backend"]
        return run, lambda: [make().tobytes_unpacked()]

    if road == "tiled F resize":
        n = 1_000_000
        img = m.Image.frombytes("F", (n, 1), struct.pack(f"<{n}f", *(i % 97 * 0.5 for i in range(n))))
        run, cpu = pipeline(lambda: img.resize((2, 1), 2))
    elif road == "chunked batch":
        img = m.Image.frombytes("RGB", (64, 64), bytes(i * 5 % 251 for i in range(64 * 64 * 3)))
        def mirrors():
            r = img
            for _ in range(7680):
                r = m.ops_mirror(r)
            return r
        run, cpu = pipeline(mirrors)
    else:
        # Each flight runs long enough for the other thread to come back
        # to the door meanwhile.
        sources = [m.Image.frombytes("RGB", (128, 128), bytes(i * (3 + k) % 256 for i in range(49152)))
                   for k in range(30)]
        def jobs():
            return [m.chops_invert(source).box_blur(3) for source in sources]
        cpu = lambda: [job.tobytes_unpacked() for job in jobs()]
        def run(first_done):
            # Every next_result call's time and error.
            ex = m.GpuBatchExecutor(max_jobs=30, max_in_flight=30)
            ex.set_resident_output(True)
            for k, job in enumerate(jobs()):
                ex.submit(job, key=k)
            calls, out = [], [None] * 30
            while True:
                start = time.monotonic()
                try:
                    r, why = ex.next_result(), None
                except m.GpuBatchError as e:
                    r, why = e, str(e)
                calls.append([time.monotonic() - start, why])
                first_done()
                if why:
                    out[r.input_key] = why
                elif r is None:
                    break
                else:
                    out[r[1]] = r[2].download().tobytes_unpacked()
            ex.close()
            return calls, out, "gpu"

    m.disable_backend("gpu")
    want = cpu()
    m.enable_backend("gpu")
    m._set_gpu_wait_limit(30)
    unit = sorted(timed(other)[0] for _ in range(3))[1]
    own = min(timed(lambda: run(lambda: None))[0] for _ in range(3))
    limit = 6 * unit
    m._set_gpu_wait_limit(limit)
    stop = threading.Event()
    def others():
        while not stop.is_set():
            other()
    thread = threading.Thread(target=others)
    thread.start()
    time.sleep(unit)
    calls, out, backend = run(stop.set)
    thread.join()
    # A declined job's error stands for its bytes.
    same = [g == w or (isinstance(g, str) and g) for g, w in zip(out, want)]
    print(json.dumps({"unit": unit, "own": own, "limit": limit, "calls": calls, "same": same,
                      "backend": backend}), flush=True)
"""


@pytest.mark.parametrize("road, step", [("tiled F resize", "GPU tiled F resize submission"),
                                        ("chunked batch", "GPU batch submission"),
                                        ("resident flights", "GPU stream submission")])
def test_a_call_of_several_submissions_waits_for_others_one_limit_in_all(road, step):
    lines, _, status, stderr = run_timed(SEVERAL, [road])
    assert status == 0, stderr
    r = json.loads(lines[-1])
    limit = r["limit"]
    # Its own work, measured alone, may run slower beside the other thread.
    bound = limit + 1.5 * r["own"] + 2 * r["unit"] + 0.5
    refusals = [why for _, why in r["calls"] if why] + [s for s in r["same"] if isinstance(s, str)]
    for took, why in r["calls"]:
        assert took <= bound, (r, bound)
    for why in refusals:
        if why.startswith(OTHERS):
            # The call's whole wait, not one submission's.
            assert why.startswith(f"{OTHERS} ({step} waited "), why
            waited = float(why.rsplit(" ", 1)[1][:-2])
            assert limit - 0.01 <= waited <= limit + 0.5, (limit, why)
        else:
            assert why.startswith(BUSY), why
    assert all(s is True or isinstance(s, str) for s in r["same"]), r
    if road != "resident flights":
        assert r["backend"] == ("cpu" if refusals else "gpu"), r
