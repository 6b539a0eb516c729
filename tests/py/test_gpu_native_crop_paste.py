"""RGB crops, merges of three "L" bands into RGB, HSV pads and the paste
family on the GPU give the CPU's mode, size and bytes on the images' own
stored bytes: crops inside and at every edge of an odd-sized image,
same-mode and masked pastes clipped on every side (a source larger than the
destination at every corner among them), RGB pasted onto RGBA, HSV pads
that keep the image's size; what no native path takes runs on the general
road or stays on the host with a reason. Each side runs in a fresh process so that the GPU is active
only there."""
import hashlib
import json

from test_gpu_device import run_child

CROP_BOXES = ((3, 4, 20, 15), (0, 5, 10, 15), (5, 0, 15, 10), (27, 5, 37, 15), (5, 13, 15, 23),
              (7, 7, 8, 8), (0, 0, 37, 23), (0, 0, 4, 1), (30, 20, 38, 23))
# Destination 11 × 7; sources 4 × 3 and 14 × 9 (larger than the destination).
OFFSETS = ((-3, -2), (0, 0), (2, 3), (9, 5), (-2, 4), (8, -1), (20, 20), (-30, 0))
BIG_OFFSETS = ((0, 0), (-3, -2), (-3, 0), (0, -2), (-1, -1), (-20, -20))

PROGRAM = """
    import hashlib, json, random
    import _core_parallel as m

    class W:
        def __init__(self, inner):
            self._inner_image = inner

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(86)
    out = []

    def image(mode, w, h):
        n = w * h * (3 if mode == "HSV" else len(mode))
        return m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256) for _ in range(n)))

    def record(name, res):
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry() or dict.fromkeys(
            ("actual_backend", "dispatch_count", "fallback_reason", "resource"))
        r = t["resource"] or {}
        out.append([name, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t["actual_backend"], t["dispatch_count"], t["fallback_reason"],
                    r.get("parameter_bytes"), r.get("upload_bytes"), r.get("readback_bytes"),
                    r.get("auxiliary_bytes")])

    def paste(name, dest, src, at, mask=None):
        d = dest.copy()
        d.paste(W(src), at, W(mask) if mask is not None else None)
        record(name, d)

    im = image("RGB", 37, 23)
    for box in CROP_BOXES:
        record("crop %r" % (box,), im.crop(box))
    for mode in ("L", "LA", "RGB", "PA", "HSV"):
        dest = image(mode, 11, 7)
        for w, h, offsets in ((4, 3, OFFSETS), (14, 9, BIG_OFFSETS)):
            src = image(mode, w, h)
            for at in offsets:
                paste("paste %s %dx%d %r" % (mode, w, h, at), dest, src, at)
    for mode in ("L", "LA", "PA", "RGB", "HSV", "RGBA"):
        dest = image(mode, 11, 7)
        for w, h, offsets in ((4, 3, OFFSETS), (14, 9, BIG_OFFSETS)):
            src, mask = image(mode, w, h), image("L", w, h)
            for at in offsets:
                paste("masked %s %dx%d %r" % (mode, w, h, at), dest, src, at, mask)
    dest = image("RGBA", 11, 7)
    for w, h, offsets in ((4, 3, OFFSETS), (14, 9, BIG_OFFSETS)):
        src = image("RGB", w, h)
        for at in offsets:
            paste("rgb-on-rgba %dx%d %r" % (w, h, at), dest, src, at)
    for w, h in ((1, 1), (5, 3), (7, 5), (37, 23)):
        bands = [W(image("L", w, h)) for _ in range(3)]
        record("merge RGB %dx%d" % (w, h), m.image_merge("RGB", bands))
        # An HSV target takes the general road; a palette band stays on the host.
        record("merge HSV %dx%d" % (w, h), m.image_merge("HSV", bands))
        record("merge P band %dx%d" % (w, h),
               m.image_merge("RGB", [W(image("P", w, h))] + bands[1:]))
    # HSV pads whose contained size is the image's own; then ones that
    # need another width or a resize, which the general road computes.
    hsv = image("HSV", 8, 4)
    for target, colour, centering in (((8, 10), None, (0.5, 0.5)), ((8, 9), (10, 20, 30), (0, 0)),
                                      ((8, 7), (200, 100, 50), (1, 1)), ((8, 4), None, (0.5, 0.5)),
                                      ((12, 10), None, (0.5, 0.5)), ((16, 10), None, (0.5, 0.5))):
        record("pad %r %r" % (target, colour), m.ops_pad(hsv, target, None, colour, centering))
    record("pad odd", m.ops_pad(image("HSV", 7, 4), (7, 9), None, None, (0.5, 0.5)))
    # Worked examples: m = 128 blends s = 255 over d = 0 to 128; a masked
    # RGB paste onto 5 pixels reads back 16 bytes and keeps 15.
    paste("half", m.Image.new("L", (3, 1), 0), m.Image.new("L", (3, 1), 255), (0, 0),
          m.Image.new("L", (3, 1), 128))
    paste("five", image("RGB", 5, 1), image("RGB", 2, 1), (1, 0), image("L", 2, 1))
    # No native path for a "1" mask, an alpha-band mask or an "LA" mask: the
    # general road's paste shader takes them.
    dest, src = image("RGB", 11, 7), image("RGB", 4, 3)
    paste("mask 1", dest, src, (1, 1), image("L", 4, 3).convert("1"))
    paste("mask LA", dest, src, (1, 1), image("LA", 4, 3))
    paste("mask RGBA", dest, src, (1, 1), image("RGBA", 4, 3))
    print(json.dumps(out))
    print(json.dumps(m.take_gpu_shader_coverage()))
"""


def run(gpu, **env):
    code = (PROGRAM.replace("GPU_ACTIVE", str(gpu)).replace("CROP_BOXES", repr(CROP_BOXES))
            .replace("BIG_OFFSETS", repr(BIG_OFFSETS)).replace("OFFSETS", repr(OFFSETS)))
    lines = run_child(code, **env)
    return json.loads(lines[0]), json.loads(lines[1])


def padded(n):
    return (n + 3) // 4 * 4


BPP = {"L": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "RGBA": 4}


def expected_shader(name):
    kind, _, rest = name.partition(" ")
    if kind == "crop":
        # A box past the edge is recorded as a paste onto a blank image.
        return "crop_native_rgb.wgsl" if eval(rest)[2] <= 37 else "paste_native_bytes.wgsl"
    if kind == "paste":
        # "PA" and "HSV" have no native paste; the general road pastes them.
        return "paste_native_bytes.wgsl" if rest.split()[0] in ("L", "LA", "RGB") else "road paste.wgsl"
    if kind == "masked":
        mode = rest.split()[0]
        return "paste_native_masked_%s.wgsl" % ("rgb" if mode == "HSV" else mode.lower())
    if kind == "rgb-on-rgba":
        return "paste_native_rgb_to_rgba.wgsl"
    if kind == "merge":
        # HSV targets and palette bands have no native merge; the general
        # road merges them.
        if rest.startswith("HSV") or rest.startswith("P band"):
            return "road merge.wgsl"
        return "merge.wgsl" if rest.startswith("RGB") else None
    if kind == "pad":
        return "pad_hsv_native_rgb.wgsl" if rest.startswith("(8, ") and rest[4] != "4" else None
    if kind in ("half", "five"):
        return "paste_native_masked_l.wgsl" if kind == "half" else "paste_native_masked_rgb.wgsl"
    if kind == "mask":
        return "road paste.wgsl"
    return None


def test_crops_and_pastes_on_the_gpu_give_the_cpu_bytes():
    cpu, cpu_coverage = run(False)
    gpu, coverage = run(True)
    assert cpu_coverage == []
    assert len(gpu) == len(cpu)
    used = {}
    for c, g in zip(cpu, gpu):
        assert g[:4] == c[:4], g  # name, mode, size and bytes
        name, mode, (w, h) = g[0], g[1], g[2]
        if name == "pad (8, 4) None":
            continue  # the same size records no operation: a copy
        assert c[4] == "cpu"
        shader = expected_shader(name)
        if shader is None:
            if name.startswith("pad"):
                # Pads that resize run on the general road.
                assert g[4] == "gpu" and g[6] is None, g
                continue
            assert g[4] == "cpu" and g[6], g  # the host says why
            continue
        assert (g[4], g[5], g[6]) == ("gpu", 1, None), g
        road = shader.startswith("road ")
        shader = shader.removeprefix("road ")
        used[shader] = used.get(shader, 0) + 1
        if road:
            continue
        out_bytes = w * h * BPP[mode]
        if shader == "crop_native_rgb.wgsl":
            assert g[7:] == [48, padded(37 * 23 * 3), padded(out_bytes), 0], g
        elif shader == "paste_native_bytes.wgsl" and name.startswith("paste"):
            src = [int(v) for v in name.split()[2].split("x")]
            aux = padded(src[0] * src[1] * BPP[mode])
            # The destination alone is counted as uploaded.
            assert g[7:] == [48, padded(out_bytes), padded(out_bytes), aux], g
        elif shader == "paste_native_rgb_to_rgba.wgsl":
            src = [int(v) for v in name.split()[1].split("x")]
            aux = padded(src[0] * src[1] * 3)
            assert g[7:] == [48, out_bytes + aux, out_bytes, aux], g
        elif shader == "merge.wgsl":
            plane = padded(w * h)
            assert g[7:] == [32, plane + padded(2 * w * h), padded(out_bytes), padded(2 * w * h)], g
        elif shader == "pad_hsv_native_rgb.wgsl":
            assert g[7:] == [64, 8 * 4 * 3, padded(out_bytes), 0], g
        elif shader.startswith("paste_native_masked"):
            assert g[7] == 48 and g[9] == padded(out_bytes), g
            assert g[8] == g[9] + g[10], g
    # The part of the box past the edge that holds pixels is itself a crop.
    used["crop_native_rgb.wgsl"] += 1
    # The pads that resize add the general road's shaders.
    general = {"pad.wgsl", "resize_convolution_h.wgsl", "resize_convolution_v.wgsl"}
    got, names = {}, {}
    for c in coverage:
        if c["shader_file"] in general:
            continue
        got[c["shader_file"]] = got.get(c["shader_file"], 0) + c["dispatches"]
        names.setdefault(c["shader_file"], set()).add(c["variant_name"])
    assert got == used
    assert names["paste_native_bytes.wgsl"] == {"__internal_paste_native_bytes"}
    assert names["crop_native_rgb.wgsl"] == {"__internal_crop_native_rgb"}
    assert names["paste_native_masked_pa.wgsl"] == {"__internal_paste_native_masked_pa"}
    assert names["merge.wgsl"] == {"__internal_merge_native_rgb_luma", "Merge"}
    assert names["pad_hsv_native_rgb.wgsl"] == {"__internal_pad_hsv_native_rgb"}
    assert names["paste.wgsl"] == {"Paste"}


def test_worked_examples():
    gpu, _ = run(True)
    by_name = {g[0]: g for g in gpu}
    # m = 128 over s = 255, d = 0: (32,640 + 127) / 255 = 128.
    assert by_name["half"][3] == hashlib.sha256(bytes([128] * 3)).hexdigest()
    assert by_name["half"][4] == "gpu"
    # Five RGB pixels: 16 bytes read back, 15 kept.
    assert by_name["five"][9] == 16 and by_name["five"][2] == [5, 1]


def test_without_a_gpu_library_the_same_calls_give_the_cpu_bytes():
    cpu, _ = run(False)
    gpu, coverage = run(True, WGPU_LIB_PATH="/nonexistent/libwgpu.so")
    assert coverage == []
    assert [g[:4] for g in gpu] == [c[:4] for c in cpu]
    assert {g[4] for g in gpu if g[0] != "pad (8, 4) None"} == {"cpu"}
