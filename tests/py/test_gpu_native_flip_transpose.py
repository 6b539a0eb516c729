"""Flips and transposes on the GPU give the CPU's mode, size and bytes: every
transpose method, ImageOps flip and mirror, on odd sizes of each 8-bit
layout, in fresh processes so that the GPU is active only there. RGB and HSV
transposes, RGB mirrors and the flips run on the image's own bytes; the
other transposes and mirrors, including those of the modes that share a
storage ("PA", "1", "I", "F", "I;16", "CMYK"), take the general road's
transport words."""
import json

import pytest

from test_gpu_device import run_child

SIZES = ((1, 1), (5, 3), (7, 3), (17, 5), (10, 7), (10, 8), (1023, 2), (1, 9))
MODES = ("L", "LA", "PA", "RGB", "HSV", "RGBA")

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(84)
    out = []

    def record(name, mode, w, h, res):
        raw = res.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([name, mode, w, h, res.mode, list(res.size), hashlib.sha256(raw).hexdigest(),
                    t["actual_backend"], t["dispatch_count"], t["fallback_reason"],
                    (t["resource"] or {}).get("parameter_bytes"),
                    (t["resource"] or {}).get("upload_bytes")])

    for mode in MODES:
        for w, h in SIZES:
            data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
            im = m.Image.frombytes(mode, (w, h), data)
            for method in range(7):
                record("transpose%d" % method, mode, w, h, im.transpose(method))
            record("flip", mode, w, h, m.ops_flip(im))
            record("mirror", mode, w, h, m.ops_mirror(im))
    # Layouts with no native road: the general road's transport words.
    for mode in ("1", "I", "F", "I;16", "CMYK"):
        size = 4 if mode in ("I", "F", "CMYK") else (2 if mode == "I;16" else 1)
        im = m.Image.frombytes(mode, (5, 3), bytes(rng.randrange(256) for _ in range(15 * size)))
        record("transpose2", mode, 5, 3, im.transpose(2))
    print(json.dumps(out))
    print(json.dumps(m.take_gpu_shader_coverage()))
""".replace("MODES", repr(MODES)).replace("SIZES", repr(SIZES))


def differential(gpu, **env):
    lines = run_child(DIFFERENTIAL.replace("GPU_ACTIVE", str(gpu)), **env)
    return json.loads(lines[0]), json.loads(lines[1])


def native_shader(name, mode, w, h):
    """The shader a native road runs for this call, or None for the host."""
    if name == "flip":
        if mode in ("L", "LA", "PA"):
            return "flip_native_byte_rows.wgsl"
        if mode == "RGBA":
            return "transpose.wgsl"
        return "transpose_rgb.wgsl" if mode == "RGB" else None
    if name == "mirror":
        if mode in ("L", "LA", "PA", "RGBA"):
            return "mirror.wgsl"  # the general road's transport words
        return "transpose_rgb.wgsl" if mode == "RGB" else None
    if mode != "RGB" and mode != "HSV":
        # The general road: one transport word a pixel (an RGBA transpose
        # on its own bytes needs a device that maps its buffers).
        return "transpose.wgsl"
    method = int(name[-1])
    out_w = h if method in (2, 4, 5, 6) else w
    tiled = method in (2, 4, 5, 6) and out_w % 4 == 0
    return "transpose_rgb_tiled.wgsl" if tiled else "transpose_rgb.wgsl"


def test_flips_and_transposes_on_the_gpu_give_the_cpu_bytes():
    cpu, cpu_coverage = differential(False)
    gpu, coverage = differential(True)
    assert cpu_coverage == []
    assert len(gpu) == len(cpu) == len(MODES) * len(SIZES) * 9 + 5
    used = {}
    for c, g in zip(cpu, gpu):
        assert g[:7] == c[:7], g  # name, source, mode, size and bytes
        assert c[7] == "cpu"
        name, mode, w, h = g[:4]
        shader = native_shader(name, mode, w, h) if mode in MODES else "transpose.wgsl"
        if shader is None:
            assert g[7] == "cpu", g
            assert g[9], g  # the host says why
            continue
        assert (g[7], g[8], g[9]) == ("gpu", 1, None), g
        used[shader] = used.get(shader, 0) + 1
        if shader in ("transpose.wgsl", "mirror.wgsl") and name != "flip":
            assert g[11] == 4 * w * h, g  # widened to one word a pixel
            continue
        flip_rows = shader == "flip_native_byte_rows.wgsl"
        assert g[10] == (16 if flip_rows else 32), g
        if flip_rows:
            row = w * len(mode)
            assert g[11] == (row + 3) // 4 * 4 * h, g
        elif mode != "RGBA":
            assert g[11] == (3 * w * h + 3) // 4 * 4, g
    got = {c["shader_file"]: c["dispatches"] for c in coverage}
    assert got == used
    # Each shader compiled once, under one variant name.
    names = {c["shader_file"]: c["variant_name"] for c in coverage}
    assert names == {
        "flip_native_byte_rows.wgsl": "__internal_flip_native_byte_rows",
        "mirror.wgsl": "Mirror",
        "transpose.wgsl": "Transpose",
        "transpose_rgb.wgsl": "__internal_transpose_rgb",
        "transpose_rgb_tiled.wgsl": "__internal_transpose_rgb_tiled",
    }


@pytest.mark.parametrize("env", [
    {"WGPU_LIB_PATH": "/nonexistent/libwgpu_native.so"},  # no library
    {"WGPU_BACKEND": "metal"},  # a library that finds no device
])
def test_without_the_library_or_a_device_the_same_calls_give_the_cpu_bytes(env):
    cpu, _ = differential(False)
    missing, coverage = differential(True, **env)
    assert coverage == []
    assert [g[:7] for g in missing] == [c[:7] for c in cpu]
    assert {g[7] for g in missing} == {"cpu"}
