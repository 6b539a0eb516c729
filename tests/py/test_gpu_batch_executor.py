"""GpuBatchExecutor in a fresh process (so the GPU device exists only there):
construction bounds, admission order and its refusals, the ledger charges a
submitted job holds, and closing."""
import json
import os

from test_gpu_device import run_child

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = """
    import _core_parallel as m

    E, Err = m.GpuBatchExecutor, m.GpuBatchError
    KEYS = {"gpu_bytes", "host_bytes", "live_jobs", "in_flight", "submitted_jobs",
            "submissions", "dispatches", "upload_bytes", "readback_bytes",
            "largest_submission"}

    def rgb(w=5, h=3):
        return m.Image.frombytes("RGB", (w, h), bytes(range(w * h * 3)))

    def raises(f, kind, stage, message, job_id=None, key=None):
        try:
            f()
        except Err as e:
            got = (str(e), e.kind, e.stage, e.job_id, e.input_key)
            assert got == (message, kind, stage, job_id, key), got
        else:
            raise AssertionError("no error")
"""


def test_construction_bounds_and_fresh_stats():
    run_child(CHILD + """
    for name in ("gpu_bytes", "host_bytes", "max_jobs", "max_in_flight"):
        raises(lambda: E(**{name: 0}), "Limit", "setup", "all resource bounds must be nonzero")
    for bad in ({"queue": 1}, {"gpu_bytes": -1}, {"max_jobs": "2"}):
        try:
            E(**bad)
        except (TypeError, OverflowError) as e:
            assert repr(next(iter(bad))) in str(e), e
        else:
            raise AssertionError(bad)
    try:
        E(True)
    except TypeError:
        pass
    else:
        raise AssertionError("positional")
    s = E().stats()
    assert set(s) == KEYS and set(s.values()) == {0}, s
    """)


def test_admission_order_and_refusals():
    run_child(CHILD + """
    ex = E(host_bytes=1 << 20)
    assert ex.submit(m.chops_invert(rgb())) == 0
    assert ex.submit(rgb(), key="a") == 1
    for bad in (True, -1, 1 << 64, 2.0):
        try:
            ex.submit(rgb(), key=bad)
        except TypeError as e:
            assert str(e) == "batch input keys must be strings or unsigned 64-bit integers"
        else:
            raise AssertionError(bad)
    # Refused keys take no id; a refusal after the id step uses one up.
    raises(lambda: ex.submit(rgb(), key="k" * ((1 << 20) + 1)), "Limit", "admission",
           "input key exceeds host budget", 2, "k" * ((1 << 20) + 1))
    raises(lambda: ex.submit(m.Image.new("F", (4, 4))), "Unsupported", "admission",
           "no native GPU graph layout for F", 3)
    # 600x600 RGBA copied: S = A = 1,440,000, P = 360,000, one operation.
    big = m.Image.frombytes("RGBA", (600, 600), bytes(600 * 600 * 4))
    raises(lambda: ex.submit(big, key=9), "Limit", "admission",
           "job needs 5896200 GPU and 7269704 host bytes; configured caps are 536870912 "
           "and 1048576", 4, 9)
    raises(lambda: ex.set_resident_output(True), "State", "driver",
           "drain existing work before changing output policy")
    assert ex.stats()["live_jobs"] == 2
    ex.close()
    ex.close()
    assert ex.stats()["live_jobs"] == 0
    raises(lambda: ex.submit(rgb(), key=3), "State", "admission", "executor is closed", None, 3)
    ex.set_resident_output(True)

    one = E(max_jobs=1)
    assert one.submit(rgb()) == 0
    raises(lambda: one.submit(rgb()), "QueueFull", "admission",
           "live work or returned GPU leases fill the resource budget", 1)
    """)


def test_reservation_and_caller_metadata_counted_once():
    run_child(CHILD + """
    # 5x3 RGB, one operation: S = T = 45, A = 48, P = 15, n = 1, no file.
    def charge(metadata_bytes):
        ex = E()
        ex.submit(m.chops_invert(rgb()), metadata_bytes=metadata_bytes)
        s = ex.stats()
        ex.close()
        after = ex.stats()
        assert (after["gpu_bytes"], after["host_bytes"], after["live_jobs"]) == (0, 0, 0)
        return s
    base, extra = charge(0), charge(1000)
    assert base["gpu_bytes"] == 48 + 45 + 8 * 15 + 131072 + 5128, base
    # M (the image's metadata estimate) + 3 S + 65,600 n + 2 A + the key's 8.
    assert base["host_bytes"] == 4096 + 3 * 45 + 65600 + 2 * 48 + 8, base
    assert extra["host_bytes"] - base["host_bytes"] == 1000
    assert extra["gpu_bytes"] == base["gpu_bytes"] and base["live_jobs"] == 1
    """)


def test_four_channel_inversions_are_byte_stages_the_cpu_agrees_with():
    # CMYK and RGBX inversions run as plain 255 - s byte stages; that holds
    # only while the CPU computes exactly that on the stored bytes.
    run_child(CHILD + """
    ex = E()
    src = bytes((i * 37 + 5) % 256 for i in range(5 * 3 * 4))
    for mode in ("CMYK", "RGBX"):
        im = m.Image.frombytes(mode, (5, 3), src)
        chains = [m.chops_invert(im), m.chops_duplicate(im)]
        if mode == "RGBX":
            chains.append(m.ops_invert(im))
        for chain, want in zip(chains, (bytes(255 - b for b in src), src, bytes(255 - b for b in src))):
            ex.submit(chain)  # planned while the operation is still pending
            assert chain.tobytes_unpacked() == want, (mode, chain)
    assert ex.stats()["live_jobs"] == 5
    """)


def test_batch_errors_pickle_with_their_attributes():
    run_child(CHILD + """
    import pickle

    class Index:
        def __index__(self):
            return 7

    ex = E(host_bytes=1 << 20)
    assert ex.submit(rgb(), key=(1 << 64) - 1) == 0 and ex.submit(rgb(), key=Index()) == 1
    errors = []
    for f in (lambda: E(max_jobs=0),
              lambda: ex.submit(m.Image.new("F", (4, 4)), key="a"),
              lambda: ex.submit(m.Image.new("F", (4, 4)), key=5)):
        try:
            f()
        except Err as e:
            errors.append(e)
    setup, by_str, by_int = errors
    assert isinstance(setup, RuntimeError) and setup.args == ("all resource bounds must be nonzero",)
    assert (by_str.job_id, by_str.input_key, by_int.job_id, by_int.input_key) == (2, "a", 3, 5)
    for e in errors + [Err("plain")]:
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is Err and back.args == e.args, (back, e)
        for name in ("job_id", "stage", "kind", "input_key"):
            assert getattr(back, name) == getattr(e, name, None), name
    """)


RESULTS = CHILD + """
    import random
    rng = random.Random(11)

    def image(mode, w, h):
        n = w * h * len(mode)
        return m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))

    class Wrapped:  # what the front hands the module for an image argument
        def __init__(self, inner):
            self._inner_image = inner

    def same(got, chain):
        assert (got.mode, got.size) == (chain.mode, chain.size), (got, chain)
        assert got.tobytes_unpacked() == chain.tobytes_unpacked(), chain

    def drain(ex):
        out = []
        while (r := ex.next_result()) is not None:
            out.append(r)
        s = ex.stats()
        assert (s["live_jobs"], s["gpu_bytes"], s["host_bytes"]) == (0, 0, 0), s
        return out
"""


def test_results_equal_the_cpu_in_order_with_their_keys():
    run_child(RESULTS + """
    chains = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        for w, h in ((1, 1), (5, 3), (7, 4)):
            im, other = image(mode, w, h), image(mode, w, h)
            patch = image(mode, 2, 3)
            pasted = im.copy()
            pasted.paste(Wrapped(patch), (-1, 1))
            chains += [
                im.transpose(2).transpose(0),
                im.crop((1 if w > 1 else 0, 0, w, h)).transpose(5),
                m.chops_invert(m.chops_multiply(im, other.transpose(1))),
                m.chops_screen(m.ops_posterize(im, 3) if mode in ("L", "RGB") else im, other),
                pasted.transpose(3),
            ]
            if mode == "RGB":
                chains += [im.box_blur(2).transpose(4), im.gaussian_blur(1.5)]
            if mode == "RGBA":
                chains.append(im.point([rng.randrange(256) for _ in range(1024)]))
    ex = E(max_jobs=128)
    keys = [i if i % 2 else "k%d" % i for i in range(len(chains))]
    ids = [ex.submit(c, key=k) for c, k in zip(chains, keys)]
    assert ids == list(range(len(chains)))
    got = drain(ex)
    assert [(i, k) for i, k, _ in got] == list(zip(ids, keys))
    for (_, _, result), chain in zip(got, chains):
        same(result, chain)
    assert ex.next_result() is None
    """)


def test_flights_coalesce_up_to_the_per_flight_limit():
    run_child(RESULTS + """
    # 64 jobs over 2 flights: at most 32 a flight.
    ex = E()
    for i in range(40):
        ex.submit(m.chops_invert(rgb(3, 3)), key=i)
    first = ex.next_result()
    assert first[:2] == (0, 0)
    s = ex.stats()
    assert (s["submissions"], s["largest_submission"], s["submitted_jobs"]) == (2, 32, 40), s
    # A 3x3 RGB result is 27 bytes: a 32-byte slot, 27 bytes counted.
    assert s["readback_bytes"] == 40 * 27, s
    assert len(drain(ex)) == 39
    # A flight ends at the first job that takes it past 256 operations.
    ex = E()
    long = rgb()
    for _ in range(130):
        long = long.transpose(0)
    for chain in (long, long, rgb().transpose(1), rgb().transpose(1)):
        ex.submit(chain)
    ex.next_result()
    s = ex.stats()
    assert (s["submissions"], s["largest_submission"]) == (2, 3), s
    for (_, _, got), chain in zip(drain(ex), (long, rgb().transpose(1), rgb().transpose(1))):
        same(got, chain)
    # A flight's summed work stays bounded, so one submission finishes well
    # inside the completion timeout: two of these blurs fit, a third does not.
    ex = E()
    blur = image("RGB", 512, 512).gaussian_blur(2)
    for _ in range(3):
        ex.submit(blur)
    ex.next_result()
    s = ex.stats()
    assert (s["submissions"], s["largest_submission"]) == (2, 2), s
    for _, _, got in drain(ex):
        same(got, blur)
    # Per-flight limits: ceil(max_jobs / max_in_flight).
    for jobs, flights, largest in ((3, 2, 2), (1, 1, 1), (8, 16, 1), (2, 2, 1)):
        ex = E(max_jobs=jobs, max_in_flight=flights)
        for _ in range(jobs):
            ex.submit(rgb())
        assert ex.next_result()[0] == 0
        assert ex.stats()["largest_submission"] == largest, (jobs, flights)
        drain(ex)
    """)


def test_synchronous_submit_finishes_the_job_first():
    run_child(RESULTS + """
    ex = E(queue=False)
    chain = m.chops_invert(image("RGB", 5, 3))
    assert ex.submit(chain, key="only") == 0
    s = ex.stats()
    assert (s["submitted_jobs"], s["submissions"], s["in_flight"]) == (1, 1, 0), s
    job, key, result = ex.next_result()
    assert (job, key) == (0, "only")
    same(result, chain)
    ex.submit(rgb())
    ex.submit(rgb())
    assert ex.stats()["largest_submission"] == 1
    """)


def test_resident_results_stay_on_the_gpu_until_dropped():
    run_child(RESULTS + """
    chain = m.chops_invert(image("RGBA", 7, 5).transpose(2))
    probe = E()
    probe.submit(chain)
    need = probe.stats()["gpu_bytes"]
    probe.close()
    ex = E(gpu_bytes=need)
    ex.set_resident_output(True)
    ex.submit(chain, key=5)
    job, key, gpu = ex.next_result()
    assert (job, key) == (0, 5) and type(gpu).__name__ == "GpuImage"
    assert (gpu.mode, gpu.size) == ("RGBA", (5, 7))
    s = ex.stats()
    assert s["gpu_bytes"] > 0 and s["live_jobs"] == 0 and s["readback_bytes"] == 0, s
    # The held result's share keeps the same job out while it lives.
    raises(lambda: ex.submit(chain), "QueueFull", "admission",
           "live work or returned GPU leases fill the resource budget", 1)
    first, second = gpu.download(), gpu.download()
    same(first, chain)
    same(second, chain)
    ex.close()
    same(gpu.download(), chain)
    del gpu
    s = ex.stats()
    assert (s["gpu_bytes"], s["host_bytes"]) == (0, 0), s
    try:
        m.GpuImage()
    except TypeError:
        pass
    else:
        raise AssertionError("GpuImage has no constructor")
    """)


def test_close_cancels_queued_jobs_behind_a_fence():
    run_child(RESULTS + """
    ex = E()
    for i in range(3):
        ex.submit(m.chops_invert(rgb()), key=i)
    assert ex.stats()["submissions"] == 0
    ex.close()
    s = ex.stats()
    assert (s["submissions"], s["live_jobs"], s["gpu_bytes"], s["host_bytes"]) == (1, 0, 0, 0), s
    assert ex.next_result() is None
    raises(lambda: ex.submit(rgb()), "State", "admission", "executor is closed")
    # Dropping an executor with work in flight cancels it the same way.
    ex = E()
    ex.submit(rgb())
    del ex
    """)


def test_general_road_layouts_give_the_cpu_bytes():
    # Each layout switch the planner picks, on odd sizes, against the CPU.
    run_child(RESULTS + """
    def table(n):
        return [rng.randrange(256) for _ in range(n)]

    chains = []
    for w, h in ((1, 1), (5, 3), (9, 7)):
        L, LA, RGB, RGBA = (image(md, w, h) for md in ("L", "LA", "RGB", "RGBA"))
        chains += [L.point(table(256)), RGB.point(table(768)), RGBA.point(table(1024)),
                   L.median_filter(3), LA.median_filter(3), RGB.median_filter(3),
                   L.gaussian_blur(1.2), LA.box_blur(1), RGBA.gaussian_blur(2),
                   RGB.convert("RGBA"), L.convert("RGBA"), RGB.getchannel(1),
                   m.ops_grayscale(L), m.ops_grayscale(LA), m.ops_grayscale(RGB),
                   m.ops_grayscale(RGBA)]
    ex = E(max_jobs=len(chains))
    for c in chains:
        ex.submit(c)
    for (_, _, got), chain in zip(drain(ex), chains):
        same(got, chain)
    # Nearest RGBA resizes, up and down, alone and between other stages.
    chains = []
    for (w, h), size in (((3, 2), (5, 3)), ((7, 5), (3, 2)), ((1, 1), (4, 4)), ((16, 3), (5, 11))):
        im = image("RGBA", w, h)
        chains += [im.resize(size, 0), m.chops_invert(im.transpose(0).resize(size, 0).transpose(2))]
    ex = E(max_jobs=len(chains))
    for c in chains:
        ex.submit(c)
    for (_, _, got), chain in zip(drain(ex), chains):
        same(got, chain)
    """)


def test_results_carry_their_source_file_metadata():
    # A file not yet decoded is decoded at admission; its result keeps the
    # file's format and EXIF bytes, on the host and downloaded alike.
    run_child(RESULTS + """
    import io
    block = b"Exif\\0\\0MM\\0*\\0\\0\\0\\x08\\0\\0"
    data = m._jpeg_encode(image("RGB", 5, 3), quality=95, exif=block)
    for resident in (False, True):
        im = m.Image.open(io.BytesIO(data))
        ex = E()
        ex.set_resident_output(resident)
        ex.submit(im)
        got = ex.next_result()[2]
        if resident:
            got = got.download()
        assert (got.format, got.getexif()) == ("JPEG", im.getexif()), got
        assert im.getexif().startswith(b"Exif")
        same(got, im)
    """)


def test_text_signatures_and_the_error_class():
    run_child(CHILD + """
    assert E.__text_signature__ == ("(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, "
                                    "max_jobs=64, max_in_flight=2)")
    for method, sig in (("submit", "($self, image, key=None, metadata_bytes=0)"),
                        ("set_resident_output", "($self, resident)"),
                        ("next_result", "($self)"), ("stats", "($self)"), ("close", "($self)")):
        assert getattr(E, method).__text_signature__ == sig, method
    assert m.GpuImage.download.__text_signature__ == "($self)"
    assert (Err.__module__, Err.__name__, Err.__bases__) == ("_core", "GpuBatchError", (RuntimeError,))
    assert set(vars(Err)) <= {"__module__", "__weakref__", "__dict__", "__doc__"}, vars(Err)
    for args in ((), (1, 2)):
        try:
            m.GpuImage(*args)
        except TypeError:
            pass
        else:
            raise AssertionError("GpuImage has no constructor")
    """)


THREADS = RESULTS + """
    import sys, threading, time

    class Probe:
        # Counts on its own thread each time it holds the interpreter lock.
        # With a switch interval far beyond the test's length a thread that
        # holds the lock gives it up only where it blocks or where native code
        # lets it go, so a count that moves across a call shows that the call
        # let the lock go while it ran: no clock decides.
        def __init__(self):
            sys.setswitchinterval(1000)
            self.count, self.stop = 0, False
            self.thread = threading.Thread(target=self.run, daemon=True)
            self.thread.start()

        def run(self):
            while not self.stop:
                self.count += 1
                time.sleep(0)  # hands the lock straight back

        def lets_go(self, call, arg=None):
            before = self.count
            out = call() if arg is None else call(arg)
            return self.count != before, out

        def runs_during(self, call, prepare=None):
            # A short call may end before the probe's thread is scheduled, so
            # a fresh call is tried until the probe is seen; the deadline only
            # guards against a hang.
            deadline = time.monotonic() + 60
            while True:
                seen, out = self.lets_go(call, prepare() if prepare else None)
                if seen:
                    return out
                assert time.monotonic() < deadline, "the call never let the lock go"

        def end(self):
            self.stop = True
            self.thread.join()
            sys.setswitchinterval(0.005)
"""


def test_waits_and_downloads_let_other_threads_run():
    run_child(THREADS + """
    probe = Probe()
    # The probe can fail: native calls that keep the lock are never seen.
    for keeps_lock in (lambda: sum(range(200000)), lambda: bytes(1 << 24)):
        assert not any(probe.lets_go(keeps_lock)[0] for _ in range(20))
    blur = image("RGB", 1024, 1024).gaussian_blur(5)
    ex = E()
    ex.set_resident_output(True)
    ids = []
    def submit_blur():
        ids.append(ex.submit(blur))
    job, key, gpu = probe.runs_during(ex.next_result, submit_blur)
    assert (job, key, gpu.mode, gpu.size) == (ids[-1], None, "RGB", (1024, 1024))
    assert ids == list(range(len(ids)))
    big = m.chops_invert(image("RGBA", 2048, 2048))
    ex.submit(big)
    large = ex.next_result()[2]
    same(probe.runs_during(large.download), big)
    del large
    # Dropping an executor with a flight in progress waits without the lock.
    def busy_flight():
        busy = E(max_jobs=2)  # one job a flight: the small one returns first
        busy.submit(rgb())
        busy.submit(blur)
        assert busy.next_result()[0] == 0
        return [busy]
    probe.runs_during(lambda held: held.clear(), busy_flight)
    probe.end()
    # A 640x480 result outlives its executor; downloads from several threads agree.
    chain = m.chops_invert(image("RGB", 640, 480))
    ex.submit(chain)
    gpu = ex.next_result()[2]
    assert (gpu.mode, gpu.size) == ("RGB", (640, 480))
    del ex
    results = {}
    def pull(i):
        results[i] = [gpu.download() for _ in range(3)]
    threads = [threading.Thread(target=pull, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    for images in results.values():
        for im in images:
            same(im, chain)
    """)


def test_calls_during_a_running_next_result_are_refused():
    run_child(THREADS + """
    ex = E()
    for _ in range(32):
        ex.submit(image("RGB", 512, 512).gaussian_blur(3))
    got = []
    worker = threading.Thread(target=lambda: got.append(ex.next_result()))
    worker.start()
    refused = set()
    while worker.is_alive() and len(refused) < 2:
        try:
            ex.stats()
        except RuntimeError as e:
            refused.add(str(e))
        else:
            continue
        try:
            ex.set_resident_output(False)
        except Err:
            pass
        except RuntimeError as e:
            refused.add(str(e))
    worker.join()
    assert refused == {"Already mutably borrowed", "Already borrowed"}, refused
    assert got[0][0] == 0
    ex.close()
    """)


MODES = ["1", "L", "P", "PA", "LA", "La", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "LAB",
         "HSV", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"]
# The layouts the executor runs on as they are stored.
NATIVE = ["L", "LA", "RGB", "RGBA", "CMYK", "RGBX"]
# Kinds that draw from the process's one random generator: the CPU, running
# the chain after the executor, draws other values.
RANDOM_KINDS = {"EffectSpread", "EffectNoise"}


def test_every_operation_kind_on_every_mode_is_the_cpu_result_or_a_named_decline():
    # One line a mode and row of the GPU's operation table: what the builder
    # made (or why the CPU refused to make it), what the executor answered
    # for it, then what the CPU computes for the same chain.
    lines = run_child(CHILD + """
    import json, sys
    sys.path.insert(0, HERE)
    import op_builders
    from op_builders import gpu_table_cases

    for name in ("gpu", "simd"):
        m.disable_backend(name)
    op_builders.SIZE = (8, 6)
    ex = E()
    for mode in MODES:
        op_builders.MODE = mode
        for key, _, build in gpu_table_cases():
            out = {"mode": mode, "key": key, "built": build is not None}
            try:
                chain = build()
            except Exception as e:
                out["built"] = type(e).__name__
            if out["built"] is True:
                try:
                    ex.submit(chain)
                    got = ex.next_result()[2]
                    out["gpu"] = [got.mode, got.size, got.tobytes_unpacked().hex()]
                except Err as e:
                    out["declined"] = [e.kind, e.stage, str(e)]
                try:
                    out["cpu"] = [chain.mode, chain.size, chain.tobytes_unpacked().hex()]
                except Exception as e:
                    out["cpu"] = type(e).__name__
            print(json.dumps(out))
    """.replace("HERE", repr(HERE)).replace("MODES", repr(MODES)), timeout=600)
    rows = [json.loads(line) for line in lines]
    assert len(rows) % len(MODES) == 0 and {r["mode"] for r in rows} == set(MODES)
    assert [r["key"] for r in rows if r["built"] is False] == []
    taken = set()
    for r in rows:
        if r["built"] is not True:
            continue
        if "declined" in r:
            # A named decline at admission, whatever the CPU answers.
            kind, stage, text = r["declined"]
            assert kind in ("Unsupported", "Limit") and stage == "admission", r
            assert "internal" not in text, r
            continue
        # A result: the CPU's mode, size and bytes; none where the CPU refuses.
        gpu, cpu = r["gpu"], r["cpu"]
        assert isinstance(cpu, list), r
        if r["key"] in RANDOM_KINDS:
            gpu, cpu = gpu[:2], cpu[:2]
        assert gpu == cpu, r
        taken.add((r["mode"], r["key"]))
    # What reads no source pixel runs on every stored layout.
    assert {(mode, "Constant") for mode in NATIVE} <= taken, sorted(taken)
    for mode in NATIVE:
        assert {"InvertChops", "Duplicate", "Crop", "Flip", "Transpose"} <= {
            k for md, k in taken if md == mode}, mode


# Two-image steps whose second image is loaded, transposed, or a pending
# channel operation, paste or blend (one three deep among them): the second
# image's size is known without its pixels, so the device takes every job
# whose operation it has a layout for (the byte compositions, the blend and
# the paste), and gives the CPU's bytes. The others it refuses for their
# layout, never for a size.
TWO_IMAGE_STEPS = ["multiply", "screen", "darker", "lighter", "difference", "overlay",
                   "hard_light", "soft_light", "add_modulo", "subtract_modulo", "add", "subtract",
                   "blend", "paste", "composite"]


def test_jobs_with_pending_second_images_run_on_the_device():
    run_child(RESULTS + """
    def source(mode, k):
        n = 16 * 12 * len(mode)
        return m.Image.frombytes(mode, (16, 12), bytes((i * k + 11) % 256 for i in range(n)))

    def paste(a, b):
        out = a.copy()
        out.paste(Wrapped(b), (3, 2))
        return out

    def step(name, a, b):
        if name == "blend":
            return m.image_blend(a, b, 0.3)
        if name == "paste":
            return paste(a, b)
        if name == "composite":
            return m.image_composite(a, b, source("L", 5))
        if name in ("add", "subtract"):
            return getattr(m, "chops_" + name)(a, b, 1.0, 0)
        return getattr(m, "chops_" + name)(a, b)

    SECONDS = {
        "loaded": lambda b, c: b,
        "transposed": lambda b, c: b.transpose(0).transpose(0),
        "pending chops": lambda b, c: m.chops_screen(b, c),
        "pending paste": lambda b, c: paste(b, c),
        "pending blend": lambda b, c: m.image_blend(b, c, 0.5),
        "pending three deep": lambda b, c: m.chops_screen(b, paste(c, m.chops_lighter(c, b))),
    }
    LAYOUT = {"add", "subtract", "composite"}
    wrong = []
    for name in STEPS:
        for mode in ("L", "RGB", "RGBA"):
            for second, make in SECONDS.items():
                job = step(name, source(mode, 41).transpose(0).transpose(0),
                           make(source(mode, 29), source(mode, 13)))
                cpu = step(name, source(mode, 41), make(source(mode, 29), source(mode, 13)))
                ex = E()
                try:
                    ex.submit(job)
                except Err as e:
                    if name not in LAYOUT or "has no composed native" not in str(e):
                        wrong.append((name, mode, second, str(e)))
                    continue
                assert name not in LAYOUT, name
                _, _, got = ex.next_result()
                assert ex.stats()["submitted_jobs"] == 1
                if (got.mode, got.size, got.tobytes_unpacked()) != (cpu.mode, cpu.size, cpu.tobytes_unpacked()):
                    wrong.append((name, mode, second, "bytes"))
                ex.close()
    assert wrong == [], wrong
    """.replace("STEPS", repr(TWO_IMAGE_STEPS)), timeout=600)
