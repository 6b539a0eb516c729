"""Byte operations, composites and put-alpha on the GPU give the CPU's mode,
size and bytes, in fresh processes so that the GPU is active only there: the
channel operations, inversions, posterize, solarize, brightness, duplicate,
blend, alpha composite, masked composite and put-alpha on random images of
the 8-bit layouts, including word counts either side of one dispatch row.
Those the native road admits run there in one dispatch and name their
shader; the rest stay on the host or take the general road."""
import json

from test_gpu_device import run_child

MODES = ("1", "L", "P", "LA", "PA", "RGB", "RGBA")
# Per bytes a pixel: 5 pixels, an odd box, and more than 1024 words.
SIZES = {1: ((5, 1), (37, 23), (4100, 1)), 2: ((5, 1), (37, 23), (2050, 1)),
         3: ((5, 1), (37, 23), (1367, 1)), 4: ((5, 1), (37, 23), (1025, 1))}
CHOPS = ("multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light",
         "soft_light", "add_modulo", "subtract_modulo")
VARIANTS = {"multiply": "Multiply", "screen": "Screen", "darker": "Darker",
            "lighter": "Lighter", "difference": "Difference", "overlay": "Overlay",
            "hard_light": "HardLight", "soft_light": "SoftLight", "add_modulo": "AddModulo",
            "subtract_modulo": "SubtractModulo", "logical_and": "LogicalAnd",
            "logical_or": "LogicalOr", "logical_xor": "LogicalXor"}

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(85)
    BPP = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "RGBA": 4}
    out = []

    def image(mode, w, h):
        if mode == "1":
            grey = bytes(rng.choice((0, 255)) for _ in range(w * h))
            return m.Image.frombytes("L", (w, h), grey).convert("1")
        return m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256)
                                                      for _ in range(w * h * BPP[mode])))

    def record(name, mode, call):
        try:
            res = call()
            raw = res.tobytes_unpacked()
        except (ValueError, OSError, NotImplementedError) as e:  # refused by the front
            m.take_pipeline_telemetry()
            out.append([name, mode, "error", str(e)])
            return
        t = m.take_pipeline_telemetry()
        r = t["resource"] or {}
        out.append([name, mode, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t["actual_backend"], t["dispatch_count"], t["fallback_reason"],
                    r.get("fused_operation_count"), r.get("upload_bytes"),
                    r.get("auxiliary_bytes"), r.get("readback_bytes"),
                    r.get("parameter_bytes"), r.get("full_frame_copy_count")])

    class Wrap:
        def __init__(self, inner):
            self._inner_image = inner

    def putalpha(mode, w, h, value):
        im = image(mode, w, h)
        im.putalpha_input(value)
        return im

    for mode in MODES:
        for w, h in SIZES[BPP[mode]]:
            a, b = image(mode, w, h), image(mode, w, h)
            for name in CHOPS + ("logical_and", "logical_or", "logical_xor"):
                record(name, mode, lambda: getattr(m, "chops_" + name)(a, b))
            record("add", mode, lambda: m.chops_add(a, b, 2.0, 3))
            record("subtract", mode, lambda: m.chops_subtract(a, b, 1.5, 7))
            record("chops_invert", mode, lambda: m.chops_invert(a))
            record("invert", mode, lambda: m.ops_invert(a))
            record("duplicate", mode, lambda: m.chops_duplicate(a))
            record("posterize", mode, lambda: m.ops_posterize(a, 3))
            record("solarize", mode, lambda: m.ops_solarize(a, 100))
            for f in (0.0, -1.0, 1.0, 1.3, 16843.01):
                record("brightness %s" % f, mode, lambda: a.enhance_brightness(f))
            record("multiply screen", mode, lambda: m.chops_screen(m.chops_multiply(a, b), b))
            if mode == "1":
                twin = m.Image.frombytes("L", b.size, b.convert("L").tobytes_unpacked()).convert("1")
            else:
                twin = m.Image.frombytes(mode, b.size, b.tobytes_unpacked())
            record("multiply screen twin", mode,
                   lambda: m.chops_screen(m.chops_multiply(a, b), twin))
            record("alpha composite", mode, lambda: m.image_alpha_composite(a, b))
            for alpha in (0.0, 0.3, 1.0, 2.0, -0.5):
                record("blend %s" % alpha, mode, lambda: m.image_blend(a, b, alpha))
            for mask_mode in ("L", "1", "LA", "RGBA"):
                mask = image(mask_mode, w, h)
                record("composite " + mask_mode, mode, lambda: m.image_composite(a, b, mask))
            for value in (0, 77):
                record("putalpha %d" % value, mode, lambda: putalpha(mode, w, h, value))
            record("putalpha L", mode, lambda: putalpha(mode, w, h, Wrap(image("L", w, h))))
    for mode in ("RGB", "RGBA"):
        record("putalpha L", mode, lambda: putalpha(mode, 3, 1, Wrap(image("L", 3, 1))))
    print(json.dumps(out))
    print(json.dumps(m.take_gpu_shader_coverage()))
""".replace("MODES", repr(MODES)).replace("SIZES", repr(SIZES)).replace(
    "CHOPS", repr(CHOPS))


def differential(gpu, **env):
    lines = run_child(DIFFERENTIAL.replace("GPU_ACTIVE", str(gpu)), **env)
    return json.loads(lines[0]), json.loads(lines[1])


def native_variant(name, mode):
    """The native shader variant that runs this call, or None."""
    if name in CHOPS:
        # Of the channel operations, the logical modes admit Multiply alone
        # on "1" images.
        return VARIANTS[name] if mode != "1" or name == "multiply" else None
    if name.startswith("logical"):
        return VARIANTS[name] if mode == "1" else None
    if name == "invert":
        return "InvertNativeBytes" if mode in ("L", "P", "RGB") else None
    if name == "chops_invert":
        return "InvertNativeBytes" if mode == "P" else None
    if name == "duplicate":
        return "DuplicateNativeBytes"
    if name in ("posterize", "solarize"):
        return {"posterize": "PosterizeNativeBytes", "solarize": "Solarize"}[name] \
            if mode in ("L", "RGB") else None
    if name.startswith("brightness"):
        ok = mode in ("L", "LA", "RGB") and not name.endswith("16843.01")
        return "BrightnessNativeBytes" if ok else None
    if name == "multiply screen":
        return "__internal_multiply_screen" if mode not in ("1", "PA") else None
    if name == "alpha composite":
        return "AlphaComposite" if mode in ("LA", "RGBA") else None
    if name.startswith("blend"):
        return "BlendModule" if mode in ("L", "LA", "RGB", "RGBA") else None
    if name.startswith("composite"):
        return "__internal_composite_native" if mode in ("L", "LA", "RGB", "RGBA") else None
    if name == "putalpha L":
        return {"RGB": "PutAlphaDataNativeRGB", "RGBA": "PutAlphaDataNativeRGBA"}.get(mode)
    if name.startswith("putalpha"):
        return {"RGB": "PutAlphaNativeRGB", "LA": "PutAlphaNativeLA",
                "PA": "PutAlphaNativePA"}.get(mode)
    return None


def test_byte_operations_on_the_gpu_give_the_cpu_bytes_in_one_dispatch():
    cpu, cpu_coverage = differential(False)
    gpu, coverage = differential(True)
    assert cpu_coverage == []
    assert len(gpu) == len(cpu) == 7 * 3 * 40 + 2
    used = {}
    for c, g in zip(cpu, gpu):
        if c[2] == "error":
            assert g == c
            continue
        assert g[:5] == c[:5], g  # name, mode, result mode, size and bytes
        assert c[5] == "cpu"
        variant = native_variant(g[0], g[1])
        if variant is None:
            if g[5] == "cpu":
                assert g[7], g  # the host says why
            continue
        assert (g[5], g[6], g[7]) == ("gpu", 1, None), g
        used[variant] = used.get(variant, 0) + 1
        # Fused only where the one operand image is shared.
        assert g[8] == (2 if variant == "__internal_multiply_screen" else 0), g
    # A "PA" pair runs as two batches, one native operation each; on 8-bit
    # L, LA, RGB and RGBA, and on "P", a pair on two operands is one batch of
    # the general road, one dispatch each.
    twins = sum(1 for g in gpu if g[0] == "multiply screen twin" and g[5] == "gpu"
                and g[1] in ("L", "P", "LA", "RGB", "RGBA"))
    dispatches = {c["variant_name"]: c["dispatches"] for c in coverage}
    for variant, n in used.items():
        if variant in ("Multiply", "Screen"):
            assert dispatches[variant] == n + 6 + twins, variant
        else:
            assert dispatches[variant] == n, variant
    files = {c["variant_name"]: c["shader_file"] for c in coverage}
    assert files["InvertNativeBytes"] == files["Solarize"] == "solarize.wgsl"
    assert files["__internal_multiply_screen"] == "multiply_screen.wgsl"
    assert files["PutAlphaNativeLA"] == files["PutAlphaNativePA"] == "put_alpha_native_la.wgsl"
    assert files["__internal_composite_native"] == "composite_native.wgsl"
    assert files["BrightnessNativeBytes"] == "brightness_native.wgsl"
    assert files["HardLight"] == "hard_light.wgsl"
    rows = {(g[0], g[1], tuple(g[3])): g for g in gpu if g[2] != "error"}
    # Equal operand pixels in two images are not one operand.
    for mode in ("L", "RGB", "RGBA"):
        assert rows[("multiply screen twin", mode, (5, 1))][8] != 2
    # The factor the integer form cannot reproduce stays on the host.
    assert rows[("brightness 16843.01", "L", (5, 1))][5] == "cpu"
    # 5 "L" pixels: 8 bytes up and back; 4100 pixels: 1025 words, two rows.
    assert rows[("invert", "L", (5, 1))][9:13] == [8, 0, 8, 20]
    assert rows[("multiply", "L", (4100, 1))][9:13] == [4100, 4100, 4100, 16]
    assert rows[("blend 0.3", "RGB", (5, 1))][9:13] == [16, 16, 16, 32]
    # Put-alpha data of a 3 x 1 RGB image: 9 bytes padded to 12, a 3-byte
    # mask padded to 4, 12 bytes back; input, mask and staging copies.
    assert rows[("putalpha L", "RGB", (3, 1))][9:14] == [12, 4, 12, 16, 3]
    assert rows[("putalpha L", "RGBA", (3, 1))][9:14] == [12, 4, 12, 16, 3]
    assert rows[("putalpha 0", "RGB", (5, 1))][9:14] == [16, 0, 20, 16, 2]
    # The composite moves the image, the operand and the mask.
    assert rows[("composite RGBA", "L", (5, 1))][9:14] == [8 + 8 + 20, 28, 8, 32, 4]


def test_without_the_library_the_same_calls_give_the_cpu_bytes():
    cpu, _ = differential(False)
    missing, coverage = differential(True, WGPU_LIB_PATH="/nonexistent/libwgpu_native.so")
    assert coverage == []
    assert [g[:5] for g in missing] == [c[:5] for c in cpu]
    assert {g[5] for g in missing if g[2] != "error"} == {"cpu"}
