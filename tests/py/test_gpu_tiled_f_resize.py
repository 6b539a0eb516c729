"""Very wide "F" resizes with the GPU active: windows of more than 16,384
taps, however long, run on the device in tiles and give the CPU's bytes;
their dispatch count is the number of tile submissions."""

from test_gpu_device import cpu_and_gpu

WIDE = """
    import hashlib, json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(82)

    def source(w, h):
        vals = [rng.uniform(-1000, 1000) * 2.0 ** rng.randrange(-20, 20) for _ in range(w * h)]
        vals[3] = float("inf")
        return m.Image.frombytes("F", (w, h), struct.pack("<%df" % (w * h), *vals))

    out = []
    for (w, h), (tw, th), f in (((16385, 3), (1, 3), "box"),
                                ((40000, 2), (5, 2), "lanczos"),
                                ((3, 20000), (3, 1), "bilinear"),
                                ((40000, 3), (2, 2), "box"),
                                ((16384, 2), (1, 2), "box"),
                                ((140000, 1), (1, 1), "box")):
        im = source(w, h)
        raw = im.resize((tw, th), f).tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([w, h, tw, th, f, hashlib.sha256(raw).hexdigest(),
                    t["actual_backend"], t["dispatch_count"], t["fallback_reason"]])
    print(json.dumps(out))
"""


def test_wide_float_resizes_run_in_tiles_with_the_cpu_bytes():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(WIDE))
    for c, g in zip(cpu, gpu):
        assert g[:6] == c[:6], g
        assert g[6] == "gpu" and g[8] is None, g
    # Submissions: two slices and a store on one group of three rows; three
    # slices and a store on a group of five; the vertical pass alone; both
    # passes, the vertical one a slice and a store; 16,384 taps, which the
    # general road's two dispatches hold; and a window of 140,000 taps,
    # longer than one dispatch may loop, in nine slices and a store.
    assert [g[7] for g in gpu] == [3, 4, 3, 5, 2, 10]
