"""Whom a batch waits for at the GPU device's door, and what it is told.

The device runs one submission at a time. A call into the module that
finds other callers' work there waits for at most one wait limit, counted
over all its submissions, whatever it runs underneath; when it leaves, its
reason names what held the device: other callers' work, or work whose wait
ran out, and the latter only once some wait ran out. Work that the same
thread submitted for another caller (an executor's flight) is such other
work: a batch never takes it for its own, is never charged with its
expiry, and its kind is not kept from the device for it. Each case runs in
a child on the software device slowed to one thread, bounded in time and
address space."""
import json
import re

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



# Threads whose batches (a 5x5 median of "RGBA") are sized to take about a
# quarter of the wait limit each, so that a call at the door finds one on
# the device most of the time and waits its whole limit often.
# `others_busy(limit, count)` sizes them at the current limit, sets
# `limit`, starts `count` of them and gives their image's side, one batch's
# time and the function that stops them.
OTHERS_BUSY = """
    def others_busy(limit, count):
        def others_image(side):
            return m.Image.frombytes("RGBA", (side, side),
                                     bytes(i * 7 % 251 for i in range(side * side * 4)))
        image = others_image(384)
        def other():
            image.median_filter(5).load()
        def timed_other():
            start = time.monotonic()
            other()
            return time.monotonic() - start
        other()  # shaders
        side = min(896, int(384 * (limit / 4 / timed_other()) ** 0.5) // 8 * 8)
        image = others_image(side)
        unit = min(timed_other() for _ in range(2))
        m._set_gpu_wait_limit(limit)
        done = threading.Event()
        def loop():
            while not done.is_set():
                other()
        threads = [threading.Thread(target=loop) for _ in range(count)]
        for t in threads:
            t.start()
        time.sleep(2 * unit)
        def stop():
            done.set()
            for t in threads:
                t.join()
        return side, unit, stop
"""


# One call into the module beside seven threads whose batches (a 5x5
# median of "RGBA", sized to take about a quarter of the wait limit of 3 s)
# get on between the call's submissions, on the software device slowed to
# one thread. The call's batches share its one wait, whatever it runs
# underneath: an executor's next_result whose flight is declined (its host
# answer never comes back to the device), a read whose chain holds second
# images pending one to three deep, a tiled "F" resize of 50 tiles, a batch
# of 7,680 steps cut into 30 chunks, an executor's flights with and without
# resident output, and downloads of resident results. Each round times every
# call of the road (made fresh each round); alone, the same calls give the
# call's own time.
ONE_CALL = OTHERS_BUSY + """
    import struct
    road = sys.argv[1]
    LIMIT, ROUNDS, THREADS = 3.0, 3, 7

    def source(k, size=64):
        return m.Image.frombytes("RGB", (size, size),
                                 bytes(i * (3 + k) % 251 for i in range(size * size * 3)))

    def telemetry_reason():
        t = m.take_pipeline_telemetry()
        return t and t["fallback_reason"]

    # A road: `prepare()` gives one round's calls (each returning what it
    # gave and the reason the host computed it, if so) and a cleanup, and
    # `want()` what the CPU gives for those calls.
    def read(make):
        def prepare():
            image = make()
            def call():
                data = image.tobytes_unpacked()
                return data, telemetry_reason()
            return [call], lambda: None
        return prepare, lambda: [make().tobytes_unpacked()]

    def jobs(n):
        return [m.chops_invert(source(k)).box_blur(2) for k in range(n)]

    def executor(n, resident):
        def prepare():
            ex = m.GpuBatchExecutor(max_jobs=n, max_in_flight=n)
            ex.set_resident_output(resident)
            for k, job in enumerate(jobs(n)):
                ex.submit(job, key=k)
            def call():
                try:
                    _, key, image = ex.next_result()
                except m.GpuBatchError as e:
                    return [e.input_key, str(e)], None
                if resident:
                    return [key, "resident"], None
                return [key, image.tobytes_unpacked()], telemetry_reason()
            return [call] * n, ex.close
        want = lambda: [[k, "resident" if resident else data]
                        for k, data in enumerate(j.tobytes_unpacked() for j in jobs(n))]
        return prepare, want

    if road.startswith("second image"):
        depth = int(road.split()[2])
        def nested():
            image = m.chops_invert(source(0))
            for k in range(1, depth + 1):
                image = m.chops_difference(source(k), image)
            return image
        prepare, want = read(nested)
    elif road == "declined flight":
        prepare, want = executor(1, False)
    elif road == "executor flights":
        prepare, want = executor(3, False)
    elif road == "resident flights":
        prepare, want = executor(3, True)
    elif road == "tiled F resize":
        n = 1_000_000
        img = m.Image.frombytes("F", (n, 1), struct.pack(f"<{n}f", *(i % 97 * 0.5 for i in range(n))))
        prepare, want = read(lambda: img.resize((2, 1), 2))
    elif road == "chunked batch":
        img = source(0)
        def mirrors():
            r = img
            for _ in range(7680):
                r = m.ops_mirror(r)
            return r
        prepare, want = read(mirrors)
    else:
        # Resident results made beforehand, one downloaded a round.
        ex = m.GpuBatchExecutor(max_jobs=ROUNDS, max_in_flight=1)
        ex.set_resident_output(True)
        for _ in range(ROUNDS):
            ex.submit(jobs(1)[0])
        results = [ex.next_result()[2] for _ in range(ROUNDS)]
        def prepare():
            result = results.pop()
            def call():
                try:
                    return result.download().tobytes_unpacked(), None
                except ValueError as e:
                    return str(e), None
            return [call], lambda: None
        want = lambda: [jobs(1)[0].tobytes_unpacked()]

    def rounds(count):
        # Every call's time, what it gave and its reason.
        out = []
        for _ in range(count):
            calls, cleanup = prepare()
            for call in calls:
                m.set_pipeline_telemetry(True)
                m.take_pipeline_telemetry()
                start = time.monotonic()
                value, why = call()
                out.append([time.monotonic() - start, value, why])
            cleanup()
        return out

    m.disable_backend("gpu")
    start = time.monotonic()
    wanted = want()
    cpu_time = time.monotonic() - start
    m.enable_backend("gpu")
    m._set_gpu_wait_limit(30)
    if road == "downloads":
        alone = [[0.0]]
    else:
        rounds(1)  # shaders
        alone = rounds(ROUNDS)
    own = max(cpu_time, max(took for took, *_ in alone))
    side, unit, stop = others_busy(LIMIT, THREADS)
    beside = rounds(ROUNDS)
    stop()
    # Each call's time, whether it gave the CPU's bytes (or was refused by
    # name: its text), and its reason.
    calls = []
    for i, (took, value, why) in enumerate(beside):
        if isinstance(value, list):  # an executor's job, by its key
            key, value = value
            refused = isinstance(value, str) and value != "resident"
            same = value if refused else [key, value] == wanted[key]
        else:
            same = value if isinstance(value, str) else value == wanted[i % len(wanted)]
        calls.append([took, same, why])
    print(json.dumps({"limit": LIMIT, "unit": unit, "side": side, "own": own, "calls": calls}),
          flush=True)
"""

DECLINED_BY_NAME = {"resident flights", "downloads"}
# The steps a read's batches submit at: channel operations take a native road.
READ = {"GPU batch submission", "GPU native byte operation submission"}


@pytest.mark.parametrize("road, steps", [
    ("declined flight", {"GPU stream submission"}),
    ("second image 1 deep", READ),
    ("second image 2 deep", READ),
    ("second image 3 deep", READ),
    ("tiled F resize", {"GPU tiled F resize submission", "GPU batch submission"}),
    ("chunked batch", {"GPU batch submission"}),
    ("executor flights", {"GPU stream submission"}),
    ("resident flights", {"GPU stream submission"}),
    ("downloads", {"resident GPU download"}),
])
def test_one_call_into_the_module_waits_for_others_one_limit_in_all(road, steps):
    lines, _, status, stderr = run_timed(ONE_CALL, [road])
    assert status == 0, stderr
    r = json.loads(lines[-1])
    limit = r["limit"]
    # Its own time, measured alone, may run slower beside the others.
    bound = limit + 1.5 * r["own"] + 2
    for took, same, why in r["calls"]:
        assert took <= bound, (r, bound)
        if same is not True:
            # Refused by name, on the roads that have no host answer.
            assert road in DECLINED_BY_NAME and isinstance(same, str) and same, r
        for text in (why, same):
            if not isinstance(text, str):
                continue
            if text.startswith(OTHERS):
                # The call's whole wait, in the step that ended it.
                step, waited = re.fullmatch(re.escape(OTHERS) + r" \((.+) waited ([\d.]+)s\)",
                                            text).groups()
                assert step in steps, text
                assert limit - 0.01 <= float(waited) <= limit + 0.5, (limit, text)
            else:
                assert text.startswith(BUSY), text


# Other threads read pending images while six threads' batches hold the
# device, and 0.3 s after the last of them started, the calling thread
# reads an image built on theirs: through a channel operation, a paste, or
# an executor's job with resident output (its submit, next_result and
# download each a call). One level deep, A reads x and the call reads y(x);
# two deep, C reads z, A reads x(z) and the call reads y(x). The wait for a
# thread computing an image the call needs is part of its one wait. With
# the call first, the others start 0.05 s apart once the call is under way
# on an image of its own that y reads before x: its wait mostly runs out
# while A still computes x, and it computes x itself. The first image holds
# a spread, which draws once however many threads want it. Alone, the same
# calls give the call's own time.
PENDING = OTHERS_BUSY + """
    road, depth, call_first = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "call first"
    LIMIT, ROUNDS, THREADS, START, LAG = 3.0, 3, 6, 12345, 0.3

    def source(k, size=64):
        return m.Image.frombytes("RGB", (size, size),
                                 bytes(i * (3 + k) % 251 for i in range(size * size * 3)))

    class Wrap:  # what the Python layer passes for an image argument
        def __init__(self, inner):
            self._inner_image = inner

    def images():
        # The images the other threads read, in the order they start, and
        # the calling thread's. An executor composes the images its job
        # reads into its own flight, which takes no random step.
        first = source(0) if road == "resident download" else source(0).effect_spread(3)
        pending = [m.chops_invert(first.box_blur(2))]
        for k in range(1, depth):
            pending.append(m.chops_difference(source(k), pending[-1]))
        if road == "paste":
            y = m.ops_mirror(source(9))
            y.paste(Wrap(pending[-1]), (8, 8))
        else:
            base = source(9)
            if call_first:  # computed before x, as y's first second image
                base = m.chops_difference(base, source(8).box_blur(2))
            y = m.chops_difference(base, pending[-1])
        return pending, y

    def reason():
        t = m.take_pipeline_telemetry()
        return t and t["fallback_reason"]

    def timed(call):
        # [seconds, bytes or the refusal's text, the host's reason]
        m.take_pipeline_telemetry()
        start = time.monotonic()
        try:
            value = call()
        except (ValueError, m.GpuBatchError) as e:
            return [time.monotonic() - start, str(e), None]
        return [time.monotonic() - start, value, reason()]

    def calls(y):
        # The calling thread's calls, each timed; the last gives y's bytes
        # unless one is refused.
        if road != "resident download":
            return [timed(y.tobytes_unpacked)]
        ex = m.GpuBatchExecutor(max_jobs=1, max_in_flight=1)
        ex.set_resident_output(True)
        out = [timed(lambda: ex.submit(y)), timed(ex.next_result)]
        result = out[-1][1]
        if not isinstance(result, str):
            out.append(timed(lambda: result[2].download().tobytes_unpacked()))
        ex.close()
        return out

    def one_round(readers):
        # Fresh images from the same generator state, read by `readers`
        # other threads and the calling thread. The calls, the readers'
        # bytes and where the generator ended.
        m._set_effect_rng_state(START)
        pending, y = images()
        read = [None] * len(pending)
        def reader(i):
            read[i] = pending[i].tobytes_unpacked()
        threads = [threading.Thread(target=reader, args=(i,)) for i in range(readers)]
        def start_readers():
            for t in threads:
                time.sleep(LAG / 6 if call_first else 0)
                t.start()
                time.sleep(0 if call_first else LAG)
        starter = threading.Thread(target=start_readers)
        starter.start()
        if not call_first:
            starter.join()
        out = calls(y)
        for t in [starter, *threads]:
            t.join()
        return out, read[:readers], m._set_effect_rng_state(START)

    m.set_pipeline_telemetry(True)
    m.disable_backend("gpu")
    start = time.monotonic()
    m._set_effect_rng_state(START)
    pending, y = images()
    want = y.tobytes_unpacked()
    want_read = [p.tobytes_unpacked() for p in pending]
    want_end = m._set_effect_rng_state(START)
    cpu_time = time.monotonic() - start
    m.enable_backend("gpu")
    m._set_gpu_wait_limit(30)
    one_round(0)  # shaders
    alone = [one_round(0)[0] for _ in range(2)]
    own = max([cpu_time] + [sum(c[0] for c in a) for a in alone])
    side, unit, stop = others_busy(LIMIT, THREADS)
    beside = [one_round(depth) for _ in range(ROUNDS)]
    stop()
    out = []
    for made, read, end in beside:
        # Each call's time, whether it gave y's bytes (or its refusal's
        # text), and its reason.
        for call in made:
            if isinstance(call[1], bytes):
                call[1] = call[1] == want
            elif not isinstance(call[1], str):
                call[1] = None
        out.append([made, read == want_read, end == want_end])
    print(json.dumps({"limit": LIMIT, "unit": unit, "side": side, "own": own, "rounds": out}),
          flush=True)
"""


@pytest.mark.parametrize("road, depth, order", [
    *((road, depth, "others first") for depth in (1, 2)
      for road in ("channel operation", "paste", "resident download")),
    ("channel operation", 1, "call first"),
    ("channel operation", 2, "call first"),
])
def test_the_wait_for_a_thread_computing_a_pending_image_is_part_of_the_calls_wait(road, depth,
                                                                                     order):
    lines, _, status, stderr = run_timed(PENDING, [road, str(depth), order])
    assert status == 0, stderr
    r = json.loads(lines[-1])
    limit, own = r["limit"], r["own"]
    for made, read_same, drawn_once in r["rounds"]:
        # The other threads' images too are the CPU's, and the spread drew once.
        assert read_same and drawn_once, r
        # The last call gives y's bytes.
        assert made[-1][1] is True or isinstance(made[-1][1], str), r
        for took, value, why in made:
            assert took <= limit + own + 2, (r, took)
            if isinstance(value, str):
                # Only the device holds a resident result: refused by name.
                assert road == "resident download", r
            else:
                assert value in (True, None), r
            for text in (why, value):
                if not isinstance(text, str):
                    continue
                if text.startswith(OTHERS):
                    # The call's whole wait, the time behind the other
                    # thread included.
                    waited = float(re.search(r" waited ([\d.]+)s\)$", text).group(1))
                    assert limit - 0.01 <= waited <= limit + 0.5, (limit, text)
                    assert waited >= took - own - 1, (r, took, text)
                else:
                    assert text.startswith(BUSY), text


# Eight threads read one pending image together, round after round, and
# count in their own telemetry how often it was computed. While the
# thread computing it works on the CPU (the GPU back end disabled, or its
# guard keeping the batch on the host), the others wait for it however
# short the wait limit: it is computed once. While that thread is at the
# device (at its door behind another thread's work, or running the image's
# submissions), the others may give up after the wait limit: one of them
# computes the image on the CPU and the rest take whichever result is done
# first, so it is computed at most twice, and no reader waits longer than
# the limit and its own time.
READERS = OTHERS_BUSY + """
    case = sys.argv[1]
    ROUNDS, READERS = 3, 8

    def source(side):
        return m.Image.frombytes("RGBA", (side, side),
                                 (bytes(range(5, 256)) * (side * side * 4 // 251 + 1))[:side * side * 4])

    if case == "device busy":
        # Eight submissions of 256 steps each: between them the thread
        # computing it meets the other thread's work at the door.
        base = source(192)
        def make():
            image = m.chops_invert(base)
            for _ in range(2048):
                image = m.ops_mirror(image)
            return image
    else:
        base = source(2048)
        def make():
            return m.chops_invert(base).median_filter(13)

    def computed(t):
        # Whether the thread's read ran the image's steps: a reader that
        # took another thread's result ran none and has no telemetry.
        return int(t is not None and t["operation_count"] > 0)

    def one_round():
        image = make()
        together = threading.Barrier(READERS)
        out = [None] * READERS
        def reader(i):
            m.set_pipeline_telemetry(True)  # each thread keeps its own
            m.take_pipeline_telemetry()
            together.wait()
            start = time.monotonic()
            data = image.tobytes_unpacked()
            took = time.monotonic() - start
            t = m.take_pipeline_telemetry()
            out[i] = [took, data == want, computed(t), t and t["fallback_reason"]]
        threads = [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return out

    m.disable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.take_pipeline_telemetry()
    start = time.monotonic()
    want = make().tobytes_unpacked()
    own = time.monotonic() - start
    assert computed(m.take_pipeline_telemetry()) == 1
    if case == "gpu off":
        limit = max(0.05, own / 4)
    elif case == "guard on":
        m.enable_backend("gpu")
        m._set_gpu_throughput_guard(True)
        m._set_gpu_unmeasured_rate(100000)
        limit = max(0.05, own / 4)
    else:
        m.enable_backend("gpu")
        m._set_gpu_wait_limit(30)
        make().load()  # shaders
        for _ in range(2):
            start = time.monotonic()
            make().load()
            own = max(own, time.monotonic() - start)
        limit = 3.0
    m._set_gpu_wait_limit(limit)
    stop = others_busy(limit, 1)[2] if case == "device busy" else None
    rounds = [one_round() for _ in range(ROUNDS)]
    if stop:
        stop()
    print(json.dumps({"limit": limit, "own": own, "rounds": rounds}), flush=True)
"""


@pytest.mark.parametrize("case", ["gpu off", "guard on", "device busy"])
def test_readers_of_a_pending_image_give_up_on_its_computation_only_at_the_device(case):
    lines, _, status, stderr = run_timed(READERS, [case], timeout=400)
    assert status == 0, stderr
    r = json.loads(lines[-1])
    limit, own = r["limit"], r["own"]
    for readers in r["rounds"]:
        assert all(same for _, same, _, _ in readers), r
        times = sum(n for _, _, n, _ in readers)
        reasons = [why for _, _, _, why in readers if why]
        if case == "device busy":
            assert 1 <= times <= 2, r
            for took, _, _, why in readers:
                assert took <= limit + own + 2, (r, took)
            for why in reasons:
                assert why.startswith((OTHERS, BUSY)), r
        else:
            assert times == 1, r
            # Nobody gave up on a wait for the device.
            assert not any("busy" in why for why in reasons), r
            if case == "gpu off":
                assert reasons == [], r
