"""Resizes of "F", "I" and 16-bit grey images with the GPU active: the host
decides by its exactness proofs before any device work. A batch whose proof
chose arithmetic the resize shaders compute runs on the device; every other
one is computed on the host, with the CPU's bytes and the refusal reason in
the telemetry. The first road still runs its inverts on the GPU."""
import struct

from test_gpu_device import cpu_and_gpu

DIFFERENTIAL = """
    import hashlib, json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(74)

    def resize_passes():
        files = sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()
                        if c["shader_file"].startswith("resize_convolution")})
        m.set_gpu_shader_coverage(False)
        m.set_gpu_shader_coverage(True)
        return files

    def source(mode, w, h):
        if mode == "F":
            vals = [rng.uniform(-1000, 1000) for _ in range(w * h)]
            vals[0] = float("nan") if w * h > 3 else 1.5
            return m.Image.frombytes(mode, (w, h), struct.pack("<%df" % (w * h), *vals))
        if mode == "I":
            return m.Image.frombytes(mode, (w, h), struct.pack(
                "<%di" % (w * h), *[rng.randrange(-70000, 70000) for _ in range(w * h)]))
        fmt = ">%dH" if mode == "I;16B" else "<%dH"
        return m.Image.frombytes(mode, (w, h), struct.pack(
            fmt % (w * h), *[rng.randrange(65536) for _ in range(w * h)]))

    out = []
    for mode in ("F", "I", "I;16", "I;16B"):
        for (w, h), (tw, th) in (((7, 5), (3, 2)), ((4, 4), (2, 2)), ((5, 3), (11, 7)),
                                 ((1, 9), (3, 4))):
            im = source(mode, w, h)
            for f in ("bilinear", "bicubic", "box", "nearest"):
                res = im.resize((tw, th), f)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([mode, w, h, tw, th, f, hashlib.sha256(raw).hexdigest(),
                            t["actual_backend"], t["fallback_reason"], resize_passes()])
    raw = m.chops_invert(m.Image.frombytes("L", (5, 3), bytes(range(15)))).tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    out.append([raw.hex(), t["actual_backend"]])
    print(json.dumps(out))
"""

NOT_PROVEN = "Resize typed ordered arithmetic or coefficient storage is not proven"
HOST = "exact host semantic control: "


def test_typed_resizes_give_the_cpu_bytes_and_a_reason():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(DIFFERENTIAL))
    assert len(cpu) == len(gpu) == 4 * 4 * 4 + 1
    reasons = set()
    on_gpu = set()
    f_passes = set()
    for c, g in zip(cpu[:-1], gpu[:-1]):
        assert g[:7] == c[:7], g
        # Nearest resizes copy whole words, which the road does too; a
        # filtered resize runs there wherever a proof chose its arithmetic,
        # "I" and 16-bit grey on the passes without the float roads, "F" on
        # the full passes or, on an exact marker, the ones without the
        # ordered emulation.
        if g[5] == "nearest" or g[7] == "gpu":
            assert g[7:9] == ["gpu", None], g
            if g[5] != "nearest":
                on_gpu.add(tuple(g[:6]))
                kinds = ("_typed.wgsl", "_typed_exact.wgsl") if g[0] == "F" else ("_typed_int.wgsl",)
                assert g[9] and all(f.endswith(kinds) for f in g[9]), g
                if g[0] == "F":
                    f_passes.update(g[9])
        else:
            assert g[7] == "cpu"
            reasons.add(g[8])
    # Every mode has proven resizes on the device, the "F" Box upscale (one
    # word copied a pixel, its NaN made quiet) among them; the unproven ones
    # stay under exact host control.
    assert {k[0] for k in on_gpu} == {"F", "I", "I;16", "I;16B"}, on_gpu
    assert ("F", 5, 3, 11, 7, "box") in on_gpu
    assert {"resize_convolution_h_typed_exact.wgsl", "resize_convolution_v_typed_exact.wgsl"} <= f_passes
    assert reasons == {HOST + NOT_PROVEN}
    assert gpu[-1] == [cpu[-1][0], "gpu"]


# Whole batches handed to the GPU pool (the only active back end, locked):
# the host replays resizes together with the operations that move words.
BATCHES = """
    import hashlib, json, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
        for b in list(m.active_backends()):
            if b != "gpu":
                m.disable_backend(b)
    m.set_pipeline_telemetry(True)

    def image(mode, w, h, f):
        code = "f" if mode == "F" else "i"
        return m.Image.frombytes(mode, (w, h), struct.pack("<%d%s" % (w * h, code),
                                                           *[f(i) for i in range(w * h)]))

    eighths = image("F", 6, 4, lambda i: (i * 7 % 23 - 11) / 8)
    wide = image("F", 40, 2, lambda i: (i * 37 % 1000) / 7 + 0.1)
    flat = image("F", 5, 5, lambda i: 3.0)
    ints = image("I", 6, 4, lambda i: i * 1000 - 7000)
    batches = [
        eighths.crop((1, 0, 5, 3)).resize((2, 2), "bilinear"),
        eighths.transpose(2).resize((2, 3), "bicubic"),
        eighths.resize((12, 8), "nearest").crop((2, 2, 10, 6)),
        wide.resize((1, 2), "box"),
        wide.transpose(0).resize((1, 2), "box"),
        eighths.transpose(1).resize((3, 4), "bilinear").transpose(5),
        flat.resize((3, 7), "bicubic").resize((2, 2), "lanczos"),
        eighths.resize((6, 4), "hamming"),
        ints.crop((0, 0, 4, 4)).resize((2, 2), "box"),
    ]
    out = []
    for im in batches:
        if GPU_ACTIVE:
            im = im.lock_active_backend()
        raw = im.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([hashlib.sha256(raw).hexdigest(), t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
"""


def test_batches_are_replayed_whole():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(BATCHES))
    # A proven batch runs on the device, crops and transposes around its
    # resizes included; an unproven one stays on the host with the proof's
    # reason.
    proven = [True, True, True, True, False, True, True, True, False]
    assert len(gpu) == len(cpu) == len(proven)
    for c, g, ok in zip(cpu, gpu, proven):
        assert g[0] == c[0]
        assert g[1:] == (["gpu", None] if ok else ["cpu", HOST + NOT_PROVEN]), g


# The end of the scripts below: each batch's name, words, back end and reason.
REPORT = """
    out = []
    for name, im in batches.items():
        raw = im.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([name, raw.hex(), t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
"""

# "F" resizes whose proofs choose the shaders' own arithmetic: a constant
# image stores its constant, a Box upscale copies one word a pixel (NaN made
# quiet, -0.0 made +0.0), a resize to the same size is the identity, an
# exact 2:1 Box averages two halves, and dyadic weights sum exactly in
# integers.
MARKERS = """
    import json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    SNAN = "snan"  # the signalling NaN word 0x7f800001

    def F(w, h, vals):
        return m.Image.frombytes("F", (w, h), b"".join(
            bytes.fromhex("0100807f") if v == SNAN else struct.pack("<f", v) for v in vals))

    odd = [1.0, -0.0, SNAN, 4.5, -7.25, 1e30, float("-inf"), 3e-39, 0.0]
    rng = random.Random(6)

    def mixed(n):  # signs, zeros and three exponents
        return [rng.choice((0.0, 1.0, -1.0)) * rng.uniform(0.5, 4) for _ in range(n)]
    batches = {
        "constant bicubic": F(5, 3, [2.75] * 15).resize((7, 2), "bicubic"),
        "constant lanczos": F(4, 4, [-1.5] * 16).resize((9, 3), "lanczos"),
        "constant chain": F(3, 5, [1e-30] * 15).resize((8, 2), "hamming").resize((2, 9), "bilinear"),
        "box upscale": F(3, 3, odd).resize((7, 5), "box"),
        "box upscale wide": F(3, 3, odd).resize((8, 3), "box"),
        "box upscale chain": F(3, 3, odd).resize((5, 4), "box").resize((11, 9), "box"),
        "same size": F(3, 3, odd).resize((3, 3), "bicubic"),
        "box half": F(6, 4, [0.5 + i for i in range(24)]).resize((3, 2), "box"),
        "box half wide": F(6, 4, [0.5 + i * 3.25 for i in range(24)]).resize((3, 4), "box"),
        "box half tall": F(4, 6, [-(0.25 + i) for i in range(24)]).resize((4, 3), "box"),
        # Dyadic weights: the integer sums, rounded once.
        "integer bilinear up": F(4, 4, mixed(16)).resize((8, 8), "bilinear"),
        "integer bilinear odd": F(3, 3, mixed(9)).resize((6, 6), "bilinear"),
        "integer box 4:1": F(16, 2, mixed(32)).resize((4, 2), "box"),
        "integer box both": F(8, 8, mixed(64)).resize((2, 2), "box"),
        "integer box mixed": F(8, 3, mixed(24)).resize((5, 7), "box"),
        # 1 + 2^-22 and 1 weighted 1/4 and 3/4: half an ulp above 1, a tie.
        "integer tie": F(3, 1, [1 + 2 ** -22, 1.0, 1 + 2 ** -22]).resize((6, 1), "bilinear"),
    }
""" + REPORT


def test_f_resizes_proven_for_the_shaders_run_on_the_gpu():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(MARKERS))
    assert len(cpu) == len(gpu) == 16
    for c, g in zip(cpu, gpu):
        assert g[:2] == c[:2], g
        assert g[2:] == ["gpu", None], g
    words = dict((g[0], bytes.fromhex(g[1])) for g in gpu)
    # Quiet NaN and +0.0 where the upscale copied the signalling NaN and -0.0.
    assert words["box upscale"][8:12] == bytes.fromhex("00000000")
    assert bytes.fromhex("0100c07f") in words["box upscale"]
    assert words["same size"][4:12] == bytes.fromhex("000000800100807f")
    assert struct.unpack("<6f", words["integer tie"])[2:4] == (1.0, 1.0)


# Resizes whose proofs choose the shaders' exact sums: "F" windows of up to
# 32 taps summed exactly and rounded once, wider "F" windows through the
# ordered emulation of the CPU's double accumulator (with the horizontal
# pass's separately rounded 16-tap blocks), "I" sums rounded half away from
# zero and 16-bit sums rounded through f32, in either byte order.
SUMS = """
    import hashlib, json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(82)

    def F(w, h, vals):
        return m.Image.frombytes("F", (w, h), struct.pack("<%df" % (w * h), *vals))

    def I(w, h, vals):
        return m.Image.frombytes("I", (w, h), struct.pack("<%di" % (w * h), *vals))

    def L16(mode, w, h, vals):
        fmt = ">%dH" if mode == "I;16B" else "<%dH"
        return m.Image.frombytes(mode, (w, h), struct.pack(fmt % (w * h), *vals))

    def noise(n, lo=-1000.0, hi=1000.0):
        return [rng.uniform(lo, hi) for _ in range(n)]

    special = noise(35)
    special[3], special[17] = float("inf"), float("nan")
    batches = {
        "exact bicubic": F(7, 5, noise(35)).resize((3, 2), "bicubic"),
        "exact lanczos up": F(5, 3, noise(15)).resize((11, 7), "lanczos"),
        "exact hamming tall": F(3, 9, noise(27)).resize((3, 4), "hamming"),
        "exact specials": F(7, 5, special).resize((4, 3), "bilinear"),
        "exact tiny": F(6, 2, noise(12, -1e-38, 1e-38)).resize((4, 2), "bicubic"),
        "ordered 40 taps": F(80, 3, noise(240)).resize((2, 3), "box"),
        "exact 20 taps": F(40, 2, noise(80, 1e6, 1e7)).resize((2, 2), "box"),
        "ordered tall": F(2, 90, noise(180)).resize((2, 2), "box"),
        "I lanczos": I(7, 5, [rng.randrange(-70000, 70000) for _ in range(35)]).resize((3, 2), "lanczos"),
        "I bicubic up": I(3, 4, [rng.randrange(-70000, 70000) for _ in range(12)]).resize((7, 9), "bicubic"),
        "I half up": I(2, 1, [5, 0]).resize((1, 1), "bilinear"),
        "I half down": I(2, 1, [-5, 0]).resize((1, 1), "bilinear"),
        "I;16 lanczos": L16("I;16", 6, 5, [rng.randrange(65536) for _ in range(30)]).resize((4, 3), "lanczos"),
        "I;16B hamming": L16("I;16B", 5, 4, [rng.randrange(65536) for _ in range(20)]).resize((3, 2), "hamming"),
        # Negative lobes store 0, as the CPU clamps them.
        "I;16 ringing": L16("I;16", 6, 1, [0, 0, 65535, 65535, 0, 0]).resize((12, 1), "bicubic"),
    }
""" + REPORT


def test_exact_and_ordered_sums_run_on_the_gpu():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(SUMS))
    assert len(cpu) == len(gpu) == 15
    for c, g in zip(cpu, gpu):
        assert g[:2] == c[:2], g
        assert g[2:] == ["gpu", None], g
    words = dict((g[0], bytes.fromhex(g[1])) for g in gpu)
    assert struct.unpack("<i", words["I half up"]) == (3,)
    assert struct.unpack("<i", words["I half down"]) == (-3,)


# A filtered Pad of an "F" image whose resize the float Pad proof replays
# runs its passes on the exact sums; a fill colour or nearest keeps the Pad
# on the CPU.
PADS = """
    import json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(12)

    def F(w, h):
        vals = [rng.uniform(-1000, 1000) for _ in range(w * h)]
        return m.Image.frombytes("F", (w, h), struct.pack("<%df" % (w * h), *vals))

    HAMMING, BICUBIC, BOX, NEAREST = 5, 3, 4, 0
    calls = [
        ("hamming", F(3, 5), (22, 11), HAMMING, None),
        ("hamming down", F(24, 7), (3, 17), HAMMING, None),
        ("box", F(23, 25), (38, 31), BOX, None),
        ("bicubic wide", F(6, 12), (38, 2), BICUBIC, None),
        ("fill", F(6, 12), (38, 2), BICUBIC, 3),
        ("nearest", F(6, 12), (38, 2), NEAREST, None),
    ]
    out = []
    for name, im, size, f, fill in calls:
        raw = m.ops_pad(im, size, f, fill, (0.3, 0.6)).tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([name, raw.hex(), t["actual_backend"]])
    print(json.dumps(out))
"""


def test_proven_f_pads_run_on_the_gpu():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(PADS))
    assert [g[:2] for g in gpu] == [c[:2] for c in cpu]
    assert [g[2] for g in gpu] == ["gpu"] * 4 + ["cpu"] * 2, gpu
