"""The channel operations, colour conversions, enhancements and pixel movers
with the GPU active give the CPU-only bytes on random images of every size
around the 16-pixel workgroups; the ones the GPU road takes run there and
name their shader files."""

from test_gpu_device import cpu_and_gpu

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(79)

    def image(mode, w, h):
        if mode == "I;16":
            data = bytes(rng.randrange(256) for _ in range(2 * w * h))
            return m.Image.frombytes(mode, (w, h), data)
        data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
        im = m.Image.frombytes("L" if mode == "1" else mode, (w, h), data)
        return im.convert("1") if mode == "1" else im

    two = {name: getattr(m, "chops_" + name) for name in (
        "multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light",
        "soft_light", "add_modulo", "subtract_modulo")}
    logical = {name: getattr(m, "chops_" + name) for name in ("logical_and", "logical_or",
                                                              "logical_xor")}
    one = {
        "ops_invert": lambda im: m.ops_invert(im),
        "ops_posterize": lambda im: m.ops_posterize(im, 3),
        "ops_solarize": lambda im: m.ops_solarize(im, 100),
        "ops_grayscale": lambda im: m.ops_grayscale(im),
        "ops_colorize": lambda im: m.ops_colorize(im, (10, 20, 30), (250, 200, 100), None, 0, 255,
                                                 127),
        "ops_colorize mid": lambda im: m.ops_colorize(im, (10, 20, 30), (250, 200, 100),
                                                     (90, 0, 200), 20, 100, 230),
        "remap_palette": lambda im: im.remap_palette([(7 * i + 3) % 256 for i in range(200)]),
        "convert LAB": lambda im: im.convert("LAB"),
        "enhance_brightness": lambda im: im.enhance_brightness(1.7),
        "enhance_contrast": lambda im: im.enhance_contrast(1.3),
        "enhance_color": lambda im: im.enhance_color(0.4),
        "convert L": lambda im: im.convert("L"),
        "convert LA": lambda im: im.convert("LA"),
        "convert RGB": lambda im: im.convert("RGB"),
        "convert RGBA": lambda im: im.convert("RGBA"),
        "convert CMYK": lambda im: im.convert("CMYK"),
        "convert YCbCr": lambda im: im.convert("YCbCr"),
        "convert HSV": lambda im: im.convert("HSV"),
        "convert I": lambda im: im.convert("I"),
        "convert F": lambda im: im.convert("F"),
        "ops_flip": lambda im: m.ops_flip(im),
        "ops_mirror": lambda im: m.ops_mirror(im),
        "crop": lambda im: im.crop((1, 0, 4, 5)),
        "ops_crop_border": lambda im: m.ops_crop_border(im, 1),
        "ops_expand": lambda im: m.ops_expand(im, 2, 0),
        "chops_offset": lambda im: m.chops_offset(im, -1, 2),
        "rotate 90": lambda im: im.rotate(90, 0, True),
        "transpose": lambda im: im.transpose(5),
    }
    out = []
    def record(name, mode, size, call):
        try:
            res = call()
        except Exception as e:  # refused by the front, before any back end
            out.append([name, mode, size, "refused", type(e).__name__ + ": " + str(e)])
            return
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry() or {}  # none where no pipeline ran
        out.append([name, mode, size, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t.get("actual_backend"), t.get("fallback_reason")])

    for w, h in ((37, 23), (5, 1), (1, 7), (1023, 3)):
        for mode in ("L", "LA", "RGB", "RGBA"):
            a, b = image(mode, w, h), image(mode, w, h)
            for name, f in two.items():
                record("chops_" + name, mode, [w, h], lambda: f(a, b))
            record("chops_add", mode, [w, h], lambda: m.chops_add(a, b, 1.5, 7))
            record("chops_subtract", mode, [w, h], lambda: m.chops_subtract(a, b, 0.75, -3))
            record("image_blend", mode, [w, h], lambda: m.image_blend(a, b, 0.3))
            for name, f in one.items():
                record(name, mode, [w, h], lambda: f(a))
        a, b = image("1", w, h), image("1", w, h)
        for name, f in logical.items():
            record("chops_" + name, "1", [w, h], lambda: f(a, b))
        i16 = image("I;16", w, h)
        record("chops_offset", "I;16", [w, h], lambda: m.chops_offset(i16, 3, -1))
        p = image("L", w, h).convert("P")
        record("ops_mirror", "P", [w, h], lambda: m.ops_mirror(p))
        record("remap_palette", "P", [w, h], lambda: p.remap_palette([3, 1, 2, 0]))
        rgb = image("RGB", w, h)
        record("contrast after flip", "RGB", [w, h], lambda: m.ops_flip(rgb).enhance_contrast(2))
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""

# The operations the GPU road takes on 8-bit L, LA, RGB and RGBA.
ON_THE_ROAD = {"ops_invert", "ops_posterize", "ops_solarize", "ops_grayscale", "ops_colorize",
               "ops_colorize mid", "remap_palette",
               "enhance_brightness", "enhance_contrast", "enhance_color", "ops_flip",
               "ops_mirror", "crop", "ops_crop_border", "ops_expand", "chops_offset",
               "transpose", "rotate 90"} | {
    "convert " + mode
    for mode in ("L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F", "LAB")} | {
    "chops_add", "chops_subtract"}
# The channel operations and blend of two images run on their stored bytes.
ON_NATIVE_BYTES = {"chops_" + name for name in (
    "multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light",
    "soft_light", "add_modulo", "subtract_modulo", "logical_and", "logical_or",
    "logical_xor")} | {"image_blend"}


def test_every_call_gives_the_cpu_bytes_and_the_road_runs_on_the_gpu():
    (cpu, cpu_files), (gpu, files) = cpu_and_gpu(DIFFERENTIAL)
    assert cpu_files == []
    assert len(gpu) == len(cpu)
    on_gpu = set()
    for c, g in zip(cpu, gpu):
        if c[3] == "refused":
            assert g == c
            continue
        assert g[:6] == c[:6], g  # same mode, size and bytes
        assert c[6] in ("cpu", None)
        if g[6] == "gpu":
            on_gpu.add(g[0])
        # Inside the image every call of the road runs on the device; a
        # conversion to the image's own mode runs no pipeline.
        if (g[0] in ON_THE_ROAD and g[1] in ("L", "LA", "RGB", "RGBA") and g[2] == [37, 23]
                and g[0] != "convert " + g[1]):
            assert g[6:] == ["gpu", None], g
        # The road carries "I;16" and "P" as 16-bit and grey words.
        if g[1] in ("I;16", "P") and g[0] in ON_THE_ROAD:
            assert g[6:] == ["gpu", None], g
        # The host knows the mean a Contrast centres on for the batch's input only.
        if g[0] == "contrast after flip":
            assert g[6:] == ["cpu", "Contrast midpoint requires the current host image"], g
    assert on_gpu == ON_THE_ROAD | ON_NATIVE_BYTES
    # Flips, RGB mirrors and RGB crops take the native roads on the stored
    # bytes, and so do lone byte operations (invert through the solarize
    # shader) and same-mode pastes (a crop past the edge); on RGBA such a
    # paste takes the road's paste shader.
    assert files == ["add.wgsl", "add_modulo.wgsl", "blend_module.wgsl", "brightness.wgsl",
                     "brightness_native.wgsl", "color_saturation.wgsl", "colorize.wgsl",
                     "contrast.wgsl",
                     "convert.wgsl", "crop.wgsl", "crop_border.wgsl", "crop_native_rgb.wgsl",
                     "darker.wgsl", "difference.wgsl", "expand.wgsl",
                     "flip_native_byte_rows.wgsl", "grayscale.wgsl", "hard_light.wgsl",
                     "lighter.wgsl", "logical_and.wgsl", "logical_or.wgsl", "logical_xor.wgsl",
                     "mirror.wgsl", "multiply.wgsl", "offset.wgsl", "overlay.wgsl",
                     "paste.wgsl", "paste_native_bytes.wgsl", "posterize.wgsl",
                     "remap_palette.wgsl", "rgb_to_lab.wgsl", "screen.wgsl",
                     "soft_light.wgsl", "solarize.wgsl", "subtract.wgsl",
                     "subtract_modulo.wgsl", "transpose.wgsl", "transpose_rgb.wgsl"]


# Multiply then Screen with one operand runs as one fused pass. Followed by
# another operation it takes the transport road, where CMYK's K is a band
# like the inks: the fused pass once left it at 255.
FUSED = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(17)
    out = []
    for mode in ("CMYK", "RGBA", "RGB", "LA", "L"):
        for w, h in ((7, 5), (33, 17)):
            n = w * h * len(mode)
            a = m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))
            b = m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))
            for name, after in (("alone", lambda im: im), ("then invert", m.chops_invert)):
                res = after(m.chops_screen(m.chops_multiply(a, b), b))
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([mode, [w, h], name, res.mode, hashlib.sha256(raw).hexdigest(),
                            t["actual_backend"]])
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""


def test_fused_multiply_screen_gives_the_cpu_bytes_on_every_road():
    (cpu, _), (gpu, files) = cpu_and_gpu(FUSED)
    assert [g[:5] for g in gpu] == [c[:5] for c in cpu]
    assert all(g[5] == "gpu" for g in gpu), gpu
    assert "multiply_screen.wgsl" in files and "invert_chops.wgsl" in files
