"""GpuBatchExecutor in a fresh process (so the GPU device exists only there):
construction bounds, admission order and its refusals, the ledger charges a
submitted job holds, and closing."""
from test_gpu_device import run_child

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
