"""Resizes, reductions, the fit family and Pad with the GPU active give the
CPU-only bytes on random images of odd sizes, and run on the GPU road, also
for the modes stored like grey-alpha and RGBA."""

from test_gpu_device import cpu_and_gpu

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(82)

    def image(mode, w, h):
        data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
        return m.Image.frombytes(mode, (w, h), data)

    calls = {"reduce 3": lambda im: im.reduce(3, None),
             "reduce 2x5": lambda im: im.reduce((2, 5), None),
             "ops_contain": lambda im: m.ops_contain(im, (19, 9), None),
             "ops_cover": lambda im: m.ops_cover(im, (19, 9), None),
             "ops_fit": lambda im: m.ops_fit(im, (19, 9), None, 0, (0.5, 0.5)),
             "ops_pad": lambda im: m.ops_pad(im, (41, 30), None, None, (0.5, 0.5)),
             "ops_scale": lambda im: m.ops_scale(im, 0.6, None),
             # The picture keeps its size on an odd-width canvas: L and LA
             # are placed in their packed layouts.
             "ops_pad same": lambda im: m.ops_pad(im, (im.size[0] + 4, im.size[1]), 3, None,
                                                  (0.5, 0.5)),
             # A picture 20 wide: L is resized and placed packed.
             "ops_pad packed": lambda im: m.ops_pad(im, (20, 40), 5, None, (0.3, 0.6)),
             "chain": lambda im: m.chops_invert(im.resize((21, 17), 3)).resize((9, 30), 1)
                                  .reduce(2, None)}
    for f in range(6):
        calls["resize down %d" % f] = lambda im, f=f: im.resize((13, 9), f)
        calls["resize up %d" % f] = lambda im, f=f: im.resize((51, 29), f)
    out = []
    for w, h in ((37, 23), (5, 7)):
        for mode in ("L", "LA", "RGB", "RGBA"):
            a = image(mode, w, h)
            for name, f in calls.items():
                res = f(a)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry() or {}
                out.append([name, mode, [w, h], res.mode, list(res.size),
                            hashlib.sha256(raw).hexdigest(), t.get("actual_backend"),
                            t.get("fallback_reason")])
    # Modes stored like LA and RGBA whose samples are not premultiplied
    # by the resize: already premultiplied ("La", "RGBa") or without alpha
    # ("CMYK", "RGBX"). Every fifth pixel has a zero last byte.
    for mode, n in (("La", 2), ("RGBa", 4), ("CMYK", 4), ("RGBX", 4)):
        for w, h in ((37, 23), (5, 7)):
            data = bytearray(rng.randrange(256) for _ in range(w * h * n))
            data[n - 1::5 * n] = bytes(len(data[n - 1::5 * n]))
            a = m.Image.frombytes(mode, (w, h), bytes(data))
            for name in [k for k in calls if k != "chain"]:
                res = calls[name](a)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry() or {}
                out.append([name, mode, [w, h], res.mode, list(res.size),
                            hashlib.sha256(raw).hexdigest(),
                            t.get("actual_backend"), t.get("fallback_reason")])
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""


def test_every_call_gives_the_cpu_bytes_and_reduce_runs_on_the_gpu():
    (cpu, cpu_files), (gpu, files) = cpu_and_gpu(DIFFERENTIAL)
    assert cpu_files == []
    assert len(gpu) == len(cpu)
    for c, g in zip(cpu, gpu):
        assert g[:6] == c[:6], g  # same mode, size and bytes
        # Fit on an alpha image stays on the host: its boxed resize of
        # premultiplied samples is not proven.
        if g[0] == "ops_fit" and g[1] in ("LA", "RGBA", "La"):
            assert g[6] == "cpu" and "Fit" in g[7], g
        else:
            assert g[6] == "gpu", g
    for f in ("reduce.wgsl", "resize_convolution_h.wgsl", "resize_convolution_v.wgsl",
              "pad.wgsl", "pad_luma_packed.wgsl", "pad_la_packed.wgsl"):
        assert f in files, files


# A window of more taps than a shader loop may run (a software device stops
# near 65,535) stays on the CPU; a window inside the bound runs on the GPU.
LONG_WINDOWS = """
    import json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(3)
    out = []
    for w, f in ((140000, "box"), (40000, "bilinear"), (60000, "box")):
        im = m.Image.frombytes("L", (w, 1), bytes(rng.randrange(256) for _ in range(w)))
        raw = im.resize((1, 1), f).tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([raw.hex(), t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
"""


def test_windows_beyond_the_shader_loop_bound_stay_on_the_cpu():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(LONG_WINDOWS))
    assert [g[0] for g in gpu] == [c[0] for c in cpu]
    assert [g[1] for g in gpu] == ["cpu", "cpu", "gpu"], gpu
    assert all("more than 65,000 window taps an invocation" in g[2] for g in gpu[:2])


# One invocation runs its window once per band of the word it writes, so
# the bound counts taps × bands: wide windows of two, three and four bands
# stay on the CPU where grey ones of the same length run on the GPU.
BANDED_WINDOWS = """
    import json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(120)
    out = []
    for mode, w, f in (("RGB", 32768, 3), ("RGB", 65536, 3), ("RGBA", 24000, 3), ("LA", 65536, 3),
                       ("RGB", 24000, 1), ("L", 65536, 3), ("L", 32768, 1),
                       ("RGB", 21000, 3), ("RGBA", 16000, 3), ("LA", 30000, 3), ("RGBA", 10000, 1)):
        n = w * len(mode)
        im = m.Image.frombytes(mode, (w, 1), bytes(rng.randrange(256) for _ in range(n)))
        raw = im.resize((5, 4), f).tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([mode, w, f, raw.hex(), t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
"""


def test_window_bound_counts_the_bands_an_invocation_filters():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(BANDED_WINDOWS))
    assert [g[:4] for g in gpu] == [c[:4] for c in cpu]
    refused = "GPU does not support Resize with more than 65,000 window taps an invocation"
    assert [g[4:] for g in gpu] == [["cpu", refused]] * 5 + [["gpu", None]] * 6, gpu


# Cover on native grey and grey-alpha bytes resizes straight into packed
# rows: odd output widths leave a part-filled last word in every row (LA 5
# wide takes three words a row, L 7 wide two).
COVER_PACKED = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(130)
    out = []
    for mode, src, target in (("LA", (9, 7), (5, 3)), ("L", (13, 11), (7, 5)),
                              ("LA", (3, 5), (7, 9)), ("L", (5, 3), (11, 4)),
                              ("L", (40, 2), (3, 1))):
        data = bytearray(rng.randrange(256) for _ in range(src[0] * src[1] * len(mode)))
        if mode == "LA":
            data[1::6] = bytes(len(data[1::6]))  # every third pixel fully transparent
        im = m.Image.frombytes(mode, src, bytes(data))
        for f in (0, 2, 3):
            res = m.ops_cover(im, target, f)
            raw = res.tobytes_unpacked()
            t = m.take_pipeline_telemetry() or {}
            out.append([mode, src, f, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                        t.get("actual_backend")])
    print(json.dumps(out))
    print(json.dumps(sorted({(c["variant_name"], c["shader_file"])
                             for c in m.take_gpu_shader_coverage()})))
"""


def test_cover_of_native_grey_bytes_resizes_into_packed_rows():
    (cpu, _), (gpu, used) = cpu_and_gpu(COVER_PACKED)
    assert [g[:6] for g in gpu] == [c[:6] for c in cpu]
    assert [c[4] for c in cpu[::3]] == [[5, 4], [7, 6], [7, 12], [11, 7], [20, 1]]
    assert all(g[6] == "gpu" for g in gpu), gpu
    assert ["__internal_resize_h_cover_native_packed", "resize_convolution_h.wgsl"] in used
    assert ["__internal_resize_v_cover_native_packed", "resize_convolution_v.wgsl"] in used
    assert not any(v in ("__internal_resize_h", "__internal_resize_v") for v, _ in used), used
