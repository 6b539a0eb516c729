"""The GPU batch policy seen from Python: every chain gives the CPU's bytes
whatever the mode, trivial batches end without device work, a batch that
changes mode in its middle runs as two batches, and a refused batch that
asked for the GPU says in the log that the host computed it."""
import json

from test_gpu_device import cpu_and_gpu, run_child

LOGICAL = "GPU logical-mode operation contract is not proven"
NATIVE = ("L", "LA", "RGB", "RGBA")
# Modes whose every chain below is refused by the logical-mode rules.
UNPROVEN = ("1", "La", "RGBX", "HSV", "YCbCr", "LAB", "I", "F", "I;16", "I;16B")

CHAINS = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(78)

    def source(mode, w, h):
        n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * w * h
        return m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))

    chains = {
        "invert": lambda im: m.chops_invert(im),
        "invert duplicate": lambda im: m.chops_duplicate(m.chops_invert(im)),
        "constant": lambda im: m.chops_constant(im, 77),
        "constant invert": lambda im: m.chops_invert(m.chops_constant(im, 77)),
        "duplicate constant": lambda im: m.chops_constant(m.chops_duplicate(im), 9),
    }
    out = []
    for mode in ("1", "L", "P", "LA", "La", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK",
                 "YCbCr", "HSV", "LAB", "I", "F", "I;16", "I;16B"):
        for w, h in ((0, 5), (1, 1), (7, 3), (17, 5)):
            im = source(mode, w, h)
            for name, chain in chains.items():
                res = chain(im)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([mode, w, h, name, res.mode, list(res.size),
                            hashlib.sha256(raw).hexdigest(), t["actual_backend"],
                            t["fallback_reason"], t["dispatch_count"],
                            sum(r["handoff_count"] for r in t["operation_telemetry"])])
    print(json.dumps(out))
"""


def test_chains_on_every_mode_give_the_cpu_bytes():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(CHAINS))
    assert len(cpu) == len(gpu) == 18 * 4 * 5
    for c, g in zip(cpu, gpu):
        assert g[:7] == c[:7], g
        mode, w, h, name, backend, reason, dispatches, handoffs = g[:4] + g[7:]
        if w * h == 0:
            assert backend == "cpu", g
        elif mode in NATIVE:
            # One dispatch per operation; the split chain's halves add up.
            assert (backend, reason, dispatches) == ("gpu", None, 1 + (" " in name)), g
        elif mode in UNPROVEN:
            # Handed to the CPU pool once; after a constant, the inversion
            # of its "L" result runs on the device, which the record names.
            ran = "gpu" if name == "constant invert" else "cpu"
            assert (backend, reason, handoffs) == (ran, LOGICAL, 1), g
        if backend == "cpu":
            assert reason == LOGICAL or reason.startswith(
                ("GPU does not support ", "unsafe primary image dimensions")), g


CONSTANT = """
    import json
    import _core_parallel as m

    m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    im = m.Image.frombytes("RGB", (6, 4), bytes(range(72)))
    out = []
    for res in (m.chops_constant(im, 77), m.chops_invert(m.chops_constant(im, 77))):
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        r = t["resource"]
        out.append([raw.hex(), t["actual_backend"], t["dispatch_count"], r["upload_bytes"],
                    r["readback_bytes"]])
    print(json.dumps(out))
"""


def test_a_lone_constant_uploads_nothing_and_split_halves_add_up():
    alone, split = json.loads(run_child(CONSTANT)[0])
    # Packed grey samples read back: 24 bytes, and nothing uploaded.
    assert alone == [bytes([77] * 24).hex(), "gpu", 1, 0, 24]
    # Constant, then Invert on its "L" result: one dispatch and transfer
    # record per half, summed.
    assert split == [bytes([178] * 24).hex(), "gpu", 2, 96, 24 + 96]


TRIVIAL = """
    import json
    import _core_parallel as m

    m.enable_backend("gpu")
    for b in list(m.active_backends()):
        if b != "gpu":
            m.disable_backend(b)
    m.set_pipeline_telemetry(True)
    im = m.Image.frombytes("L", (7, 5), bytes(range(35)))
    def times(n, f, x):
        for _ in range(n):
            x = f(x)
        return x
    batches = {
        "sharpness 1.0": im.enhance_sharpness(1.0),
        "flipped twice": times(2, lambda x: x.transpose(0), im),
        "four quarter turns": times(4, lambda x: x.transpose(2), im),
    }
    out = {}
    for name, b in batches.items():
        raw = b.lock_active_backend().tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out[name] = [raw == im.tobytes_unpacked(), t["requested_backend"], t["actual_backend"],
                     t["dispatch_count"], t["resource"]]
    print(json.dumps(out))
"""


def test_trivial_batches_end_without_device_work():
    out = json.loads(run_child(TRIVIAL)[0])
    assert out == {name: [True, "gpu", "gpu", 0, None]
                   for name in ("sharpness 1.0", "flipped twice", "four quarter turns")}


EMPTY_PAIRS = """
    import json
    import _core_parallel as m

    m.enable_backend("gpu")
    for b in list(m.active_backends()):
        if b != "gpu":
            m.disable_backend(b)
    m.set_pipeline_telemetry(True)
    empty = m.Image.new("L", (0, 5))
    out = []
    for second in (m.Image.new("L", (0, 5)), m.Image.new("L", (3, 5))):
        for res in (m.chops_add(empty, second, 1.0, 0), m.chops_multiply(empty, second)):
            res = res.lock_active_backend()
            raw = res.tobytes_unpacked()
            t = m.take_pipeline_telemetry()
            out.append([res.mode, list(res.size), raw.hex(), t["actual_backend"],
                        t["fallback_reason"], t["dispatch_count"], t["resource"]])
    print(json.dumps(out))
"""


def test_a_two_input_batch_on_an_empty_image_is_copied_or_refused():
    same_add, same_multiply, other_add, other_multiply = json.loads(run_child(EMPTY_PAIRS)[0])
    # An empty partner: a copy of the empty image, no device work.
    assert same_add == same_multiply == ["L", [0, 5], "", "gpu", None, 0, None]
    # A partner of another size: refused before the device, computed by the host.
    for row in (other_add, other_multiply):
        assert row[:5] == ["L", [0, 5], "", "cpu",
                           "exact host semantic control: unsafe or incomplete empty-image inputs"]


STRICT_LOG = """
    import json, logging, struct
    import _core_parallel as m

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    lg = logging.getLogger("compute.gpu")
    lg.setLevel(logging.DEBUG)
    lg.addHandler(Keep())

    CPU_ONLY
    m.set_pipeline_telemetry(True)
    # An unproven float resize: refused by its proof, whatever shaders exist.
    im = m.Image.frombytes("F", (40, 2), struct.pack("<80f", *[(i * 37 % 1000) / 7 + 0.1
                                                               for i in range(80)]))
    res = im.transpose(0).resize((1, 2), "box")
    if not CPU_ONLY_FLAG:
        res = res.lock_active_backend()
    raw = res.tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    print(json.dumps([raw.hex(), t["actual_backend"], t["fallback_reason"],
                      [r for r in records if "exact host" in r]]))
"""


def test_a_refused_batch_that_asked_for_the_gpu_is_logged():
    lock = """m.enable_backend("gpu")
    for b in list(m.active_backends()):
        if b != "gpu":
            m.disable_backend(b)"""
    cpu = json.loads(run_child(STRICT_LOG.replace("CPU_ONLY_FLAG", "True")
                               .replace("CPU_ONLY", ""))[0])
    gpu = json.loads(run_child(STRICT_LOG.replace("CPU_ONLY_FLAG", "False")
                               .replace("CPU_ONLY", lock))[0])
    assert gpu[0] == cpu[0]
    assert gpu[1] == "cpu"
    assert gpu[2].startswith("exact host semantic control: ")
    assert gpu[3] == ["[GPU] " + gpu[2]]
    assert cpu[3] == []


CONSTANT_BLUR = """
    import json, logging
    import _core_parallel as m

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    # Every record of the GPU back end, the batch summary too, comes on one logger.
    lg = logging.getLogger("compute.gpu")
    lg.setLevel(logging.DEBUG)
    lg.addHandler(Keep())

    if GPU_ACTIVE:
        m.enable_backend("gpu")
        for b in list(m.active_backends()):
            if b != "gpu":
                m.disable_backend(b)
    m.set_pipeline_telemetry(True)
    out = []
    for w in (1000, 1100):
        res = m.Image.new("L", (w, 1000), 90).gaussian_blur(2)
        if GPU_ACTIVE:
            res = res.lock_active_backend()
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([raw == bytes([90]) * (w * 1000), t["actual_backend"], t["dispatch_count"],
                    records.count("[GPU] lowering constant blur to one identity dispatch")])
    print(json.dumps(out))
    print(json.dumps([r for r in records if "op(s)" in r]))
"""


def test_a_small_constant_image_is_copied_instead_of_blurred():
    (cpu, *_), (gpu, summaries) = cpu_and_gpu(CONSTANT_BLUR)
    assert [c[0] for c in cpu] == [True, True]
    # The lowered blur is a lone Duplicate, which runs on the image's own
    # bytes: the general road summarises only the blur that is not lowered.
    assert summaries == ['[GPU] 1 op(s) 1100x1000 mode=0: ["GaussianBlur"]']
    # 10^6 pixels: one copy on the device. 1.1 × 10^6 is more than 2^20: the
    # blur is not lowered, and the device runs its three horizontal and
    # three vertical box passes.
    assert gpu[0] == [True, "gpu", 1, 1]
    assert gpu[1] == [True, "gpu", 6, 1]


GEOMETRY_CHAINS = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
        for b in list(m.active_backends()):
            if b != "gpu":
                m.disable_backend(b)
    m.set_pipeline_telemetry(True)
    rng = random.Random(7878)
    steps = [
        lambda im: im.transpose(rng.randrange(7)),
        lambda im: im.rotate(rng.choice([90, -90, 180, 270, -270, 360, 0, 450]), 0, True),
        lambda im: im.enhance_sharpness(1.0),
        lambda im: m.chops_invert(im),
    ]
    out = []
    for mode in ("L", "LA", "RGB", "RGBA", "P", "I", "CMYK"):
        for _ in range(10):
            w, h = rng.randrange(1, 9), rng.randrange(1, 9)
            n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * w * h
            im = m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))
            for _ in range(rng.randrange(1, 6)):
                try:
                    im = rng.choice(steps)(im)
                except ValueError:  # a front that refuses the mode
                    pass
            if GPU_ACTIVE:
                im = im.lock_active_backend()
            raw = im.tobytes_unpacked()
            t = m.take_pipeline_telemetry()
            out.append([mode, im.mode, list(im.size), hashlib.sha256(raw).hexdigest(),
                        t["actual_backend"] if t else None])
    print(json.dumps(out))
"""


def test_folded_transposes_and_lowered_rotations_give_the_cpu_bytes():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(GEOMETRY_CHAINS))
    assert len(cpu) == len(gpu) == 70
    for c, g in zip(cpu, gpu):
        assert g[:4] == c[:4], g
    # Right-angle rotations become transposes, runs of transposes fold into
    # one, and the device runs what is left.
    assert sum(g[4] == "gpu" for g in gpu) >= 20


LAYOUTS = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(104)
    out = []
    for w, h in ((1, 1), (5, 1), (37, 23), (1023, 3)):
        src = {mode: m.Image.frombytes(mode, (w, h), bytes(
                   rng.randrange(256) for _ in range(w * h * len(mode))))
               for mode in ("L", "LA", "RGB")}
        for name, mode, f in (
                ("convert L RGBA", "L", lambda x: x.convert("RGBA")),
                ("convert RGB RGBA", "RGB", lambda x: x.convert("RGBA")),
                ("grayscale RGB", "RGB", m.ops_grayscale),
                ("band of RGB", "RGB", lambda x: x.getchannel(1)),
                ("expand L", "L", lambda x: m.ops_expand(x, 2, 9)),
                ("expand LA", "LA", lambda x: m.ops_expand(x, 1, 9)),
                ("expand RGB", "RGB", lambda x: m.ops_expand(x, 3, 9)),
                ("invert duplicate RGB", "RGB", lambda x: m.chops_duplicate(m.chops_invert(x)))):
            res = f(src[mode])
            raw = res.tobytes_unpacked()
            t = m.take_pipeline_telemetry()
            r = t["resource"] or {}
            out.append([name, w, h, res.mode, res.size, hashlib.sha256(raw).hexdigest(),
                        t["actual_backend"], r.get("upload_bytes"), r.get("readback_bytes")])
    print(json.dumps(out))
"""


def words(n):
    return (n + 3) // 4 * 4


def test_batches_move_the_layout_their_facts_prove():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(LAYOUTS))
    assert len(gpu) == len(cpu) == 32
    border = {"expand L": 2, "expand LA": 1, "expand RGB": 3}
    for c, g in zip(cpu, gpu):
        name, w, h = g[:3]
        assert g[:6] == c[:6], g  # mode, size and bytes
        assert g[6] == "gpu", g
        pixels = w * h
        if name in border:
            # The image's own bytes both ways: the expanded picture is read
            # back as interleaved bytes too.
            ch, b = len(g[3]), border[name]
            expected = (words(ch * pixels), words(ch * (w + 2 * b) * (h + 2 * b)))
        else:
            # Grey samples go up four to a word and RGB triples three
            # quarters of the transport words; the grey results of Grayscale
            # and a band come back packed, RGBA as transport words.
            expected = {
                "convert L RGBA": (words(pixels), 4 * pixels),
                "convert RGB RGBA": (words(3 * pixels), 4 * pixels),
                "grayscale RGB": (words(3 * pixels), words(pixels)),
                "band of RGB": (words(3 * pixels), words(pixels)),
                "invert duplicate RGB": (4 * pixels, 4 * pixels),
            }[name]
        assert (g[7], g[8]) == expected, g


LOGICAL_CHAINS = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(105)

    def source(mode, w, h):
        n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * w * h
        return m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))

    def putpixel(im, o):
        res = im.copy()
        res.putpixel_mode((im.size[0] - 1, 0), o.getpixel_formatted((0, 0)))
        return res

    chains = {
        "putpixel": putpixel,
        "transpose": lambda im, o: im.transpose(2),
        "transpose twice": lambda im, o: im.transpose(2).transpose(5),
        "mirror": lambda im, o: m.ops_mirror(im),
        "flip": lambda im, o: m.ops_flip(im),
        "crop": lambda im, o: im.crop((1, 0, im.size[0], im.size[1])),
        "crop transpose": lambda im, o: im.crop((0, 0, im.size[0], 2)).transpose(4),
        "crop border": lambda im, o: m.ops_crop_border(im, 1),
        "expand": lambda im, o: m.ops_expand(im, 2, 3),
        "offset": lambda im, o: m.chops_offset(im, 3, -1),
        "duplicate": lambda im, o: m.chops_duplicate(im),
        "chops invert": lambda im, o: m.chops_invert(im),
        "add": lambda im, o: m.chops_add(im, o, 2.0, 3),
        "difference": lambda im, o: m.chops_difference(im, o),
        "brightness": lambda im, o: im.enhance_brightness(1.3),
        "band": lambda im, o: im.getchannel(0),
        "resize nearest": lambda im, o: im.resize((5, 4), 0),
        "resize bilinear": lambda im, o: im.resize((5, 4), 2),
        "fit bicubic": lambda im, o: m.ops_fit(im, (5, 4), 3, 0.0, (0.5, 0.5)),
        "median": lambda im, o: im.median_filter(3),
        "kernel": lambda im, o: im.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)),
        "contrast": lambda im, o: im.enhance_contrast(1.5),
        "sharpness": lambda im, o: im.enhance_sharpness(1.5),
        "grayscale": lambda im, o: m.ops_grayscale(im),
        "convert RGB": lambda im, o: im.convert("RGB"),
        "rotate": lambda im, o: im.rotate(90, 0, True),
    }
    out = []
    for mode in MODES:
        for w, h in ((1, 1), (7, 3), (17, 5)):
            im, other = source(mode, w, h), source(mode, w, h)
            for name, chain in chains.items():
                try:
                    res = chain(im, other)
                    raw = res.tobytes_unpacked()
                except (ValueError, OSError, NotImplementedError) as e:  # refused by the front
                    m.take_pipeline_telemetry()
                    out.append([mode, w, h, name, "error", str(e)])
                    continue
                t = m.take_pipeline_telemetry() or {}
                out.append([mode, w, h, name, res.mode, list(res.size),
                            hashlib.sha256(raw).hexdigest(), t.get("actual_backend"),
                            t.get("fallback_reason")])
    # A 16-bit batch the 16-bit rules reject, on a GPU-only pipeline: exact
    # host control.
    im = source("I;16B", 7, 3)
    res = m.chops_invert(im)
    if GPU_ACTIVE:
        for b in list(m.active_backends()):
            if b != "gpu":
                m.disable_backend(b)
        res = res.lock_active_backend()
    raw = res.tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    out.append(["I;16B", 7, 3, "locked invert", res.mode, list(res.size),
                hashlib.sha256(raw).hexdigest(), t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
"""

LOGICAL_MODES = ("1", "P", "PA", "La", "HSV", "YCbCr", "LAB", "RGBa", "RGBX", "CMYK", "I", "F",
                 "I;16", "I;16B")
WORD_GEOMETRY = {"transpose", "transpose twice", "mirror", "flip", "crop", "crop transpose",
                 "crop border", "offset", "duplicate"}
# What runs on the device for each mode that shares its storage: the
# logical-mode rules admit it, and the road or a native path has its shader.
ON_THE_DEVICE = {
    "1": {"putpixel", "transpose", "transpose twice", "flip", "offset", "duplicate"},
    "P": WORD_GEOMETRY | {"putpixel", "expand", "chops invert", "add", "difference"},
    "PA": WORD_GEOMETRY | {"putpixel", "expand", "chops invert", "add", "difference", "band"},
    "La": set(),
    "HSV": {"putpixel", "transpose", "transpose twice", "crop", "expand", "add", "difference", "brightness",
            "band"},
    "YCbCr": {"putpixel", "crop", "add", "difference", "brightness", "band"},
    "LAB": {"putpixel"},
    "RGBa": {"putpixel", "chops invert", "add", "difference"},
    "RGBX": {"putpixel", "transpose", "transpose twice"},
    "CMYK": WORD_GEOMETRY | {"putpixel", "expand", "chops invert", "add", "difference", "brightness", "band"},
    "I": WORD_GEOMETRY, "F": WORD_GEOMETRY, "I;16": WORD_GEOMETRY, "I;16B": WORD_GEOMETRY,
}
# Resizes and fits wait for their road, and the front converts some modes
# before the rest: only their bytes are compared.
BYTES_ONLY = {"resize nearest", "resize bilinear", "fit bicubic", "median", "kernel", "contrast",
              "sharpness", "grayscale", "convert RGB", "rotate"}


def test_logical_modes_run_on_the_device_where_admitted_with_the_cpu_bytes():
    script = LOGICAL_CHAINS.replace("MODES", repr(LOGICAL_MODES))
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(script))
    assert len(cpu) == len(gpu) == len(LOGICAL_MODES) * 3 * 26 + 1
    for c, g in zip(cpu, gpu):
        assert g[:7] == c[:7], g  # mode, size and bytes, or the same error
        mode, w, name = g[0], g[1], g[3]
        if g[4] == "error" or w == 1:
            continue  # 1 × 1: some crops are empty or reach past the edge
        if (mode, name) == ("P", "fit bicubic"):
            # Palette indices are fitted with nearest on the host and the device alike.
            assert g[7:] == ["gpu", None], g
        if name in BYTES_ONLY:
            continue
        if g[7] is None:
            # A copy, or a write straight into the storage: no pipeline.
            assert (mode, name) == ("P", "band") or (
                name == "putpixel" and mode in ("I", "F", "I;16", "I;16B")), g
            continue
        if name in ON_THE_DEVICE.get(mode, ()):
            assert g[7:] == ["gpu", None], g
        elif name != "locked invert":
            assert g[7:] == ["cpu", LOGICAL], g
    assert gpu[-1][7:] == ["cpu", "exact host semantic control: " + LOGICAL]


SHAPING = """
    import hashlib, json
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    out = []
    for w, h in ((1, 1), (7, 3), (17, 5)):
        grey = m.Image.frombytes("L", (w, h), bytes(i * 37 % 256 for i in range(w * h)))
        rgb = m.Image.frombytes("RGB", (w, h), bytes(i * 11 % 256 for i in range(3 * w * h)))
        put = m.Image.frombytes("L", (w, h), grey.tobytes_unpacked())
        put.putalpha_input(77)
        for name, res in (("convert L of RGB", rgb.convert("L")),
                          ("convert RGB of L", grey.convert("RGB")),
                          ("putalpha on L", put),
                          ("equalize L", m.ops_equalize(grey, None))):
            raw = res.tobytes_unpacked()
            t = m.take_pipeline_telemetry()
            out.append([name, w, h, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                        t["actual_backend"], (t["resource"] or {}).get("readback_bytes")])
    print(json.dumps(out))
"""


def test_results_come_back_in_the_layout_the_batch_leaves():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(SHAPING))
    assert len(cpu) == len(gpu) == 12
    for c, g in zip(cpu, gpu):
        assert g[:6] == c[:6], g
        name, w, h = g[:3]
        assert g[3] == {"convert L of RGB": "L", "convert RGB of L": "RGB",
                        "putalpha on L": "LA", "equalize L": "L"}[name]
        assert g[6] == "gpu", g
        if name == "putalpha on L":
            # Grey alpha from bytes 0 and 3 of each transport word.
            assert g[7] == 4 * w * h, g
        if name == "equalize L":
            # Packed grey: four samples to a word.
            assert g[7] == (w * h + 3) // 4 * 4, g


CONSTANT_BLUR_MODES = """
    import hashlib, json
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    sources = [("L", 90), ("LA", (9, 200)), ("RGB", (1, 128, 255)), ("RGBA", (3, 4, 5, 0)),
               ("RGBX", (7, 8, 9, 10)), ("RGBa", (20, 30, 40, 50)), ("CMYK", (1, 2, 250, 4)),
               ("YCbCr", (16, 128, 240)), ("HSV", (0, 255, 1)), ("PA", (3, 9)), ("F", 1e6 + 0.5),
               ("I", 123456789), ("I", 2**31 - 1), ("I", -2**31), ("I", 2**24 + 1), ("I", 255),
               ("I;16", 65535)]
    calls = [lambda im: im.box_blur(1), lambda im: im.box_blur((0, 2)),
             lambda im: im.box_blur(64), lambda im: im.box_blur(2.5),
             lambda im: im.gaussian_blur(1), lambda im: im.gaussian_blur(2),
             lambda im: im.gaussian_blur((1, 3))]
    for mode, colour in sources:
        for size in ((5, 3), (70, 20)):
            for i, call in enumerate(calls):
                try:
                    out = call(m.Image.new(mode, size, colour))
                    got = [out.mode, hashlib.sha256(out.tobytes_unpacked()).hexdigest()]
                except Exception as e:
                    got = [type(e).__name__, str(e)]
                t = m.take_pipeline_telemetry() or {}
                print(json.dumps([mode, colour, size, i, got, t.get("actual_backend")]))
"""


def test_a_constant_image_blurs_to_the_cpu_bytes_in_every_mode():
    cpu, gpu = cpu_and_gpu(CONSTANT_BLUR_MODES)
    assert len(cpu) == len(gpu) == 17 * 2 * 7
    for c, g in zip(cpu, gpu):
        assert g[:5] == c[:5], g
    # Large "I" values keep their constant on the CPU too: the device's copy
    # stands for every blur of them.
    assert {g[5] for g in gpu if g[0] == "I"} == {"gpu"}
