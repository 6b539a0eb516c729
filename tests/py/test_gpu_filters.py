"""Kernel, blur, order-statistic and sharpness filters on the GPU give the CPU's
bytes on 8-bit L, LA, RGB and RGBA images of awkward sizes, name their
shaders, and what the GPU does not take stays on the CPU with its reason.
Each side runs in a fresh process so that the GPU is active only there."""
import json

from test_gpu_device import run_child

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    FILTERS = [
        ("binomial", lambda i: i.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3))),
        ("fractions", lambda i: i.kernel_filter(
            [0.1, -0.7, 0.3, 1.9, 0.2, -0.4, 0.5, 0.6, 0.7], 2.5, 3, (3, 3))),
        ("smooth", lambda i: i.filter_name("SMOOTH")),
        ("smooth_more", lambda i: i.filter_name("SMOOTH_MORE")),
        ("contour", lambda i: i.filter_name("CONTOUR")),
        ("blur5", lambda i: i.filter_name("BLUR")),
        ("median3", lambda i: i.median_filter(3)),
        ("median5", lambda i: i.median_filter(5)),
        ("max3", lambda i: i.max_filter(3)),
        ("min5", lambda i: i.min_filter(5)),
        ("rank1", lambda i: i.rank_filter(3, 1)),
        ("rank_last", lambda i: i.rank_filter(5, 24)),
        ("rank9", lambda i: i.rank_filter(9, 40)),
        ("sharp0", lambda i: i.enhance_sharpness(0.0)),
        ("sharp2", lambda i: i.enhance_sharpness(2.0)),
        ("sharp_third", lambda i: i.enhance_sharpness(0.333)),
    ] + [("box%s" % r, lambda i, r=r: i.box_blur(r)) for r in (0, 1, 2, 1.5, 5)] + [
        ("gauss%s" % r, lambda i, r=r: i.gaussian_blur(r)) for r in (0, 1, 2, 1.5, 5)]
    rng = random.Random(80)
    out = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        for w, h in ((1, 1), (2, 2), (7, 3), (37, 23), (1023, 3)):
            data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
            im = m.Image.frombytes(mode, (w, h), data)
            for name, f in FILTERS:
                raw = f(im).tobytes_unpacked()
                t = m.take_pipeline_telemetry() or {}
                out.append([name, mode, w, h, hashlib.sha256(raw).hexdigest(),
                            t.get("actual_backend"), t.get("fallback_reason")])
    # Grey rows of whole words take the packed 5x5 window and the packed 9x9
    # rank search.
    for w, h in ((8, 5), (36, 23)):
        im = m.Image.frombytes("L", (w, h), bytes(rng.randrange(256) for _ in range(w * h)))
        for name, f in (("blur5", lambda i: i.filter_name("BLUR")),
                        ("smooth_more", lambda i: i.filter_name("SMOOTH_MORE")),
                        ("rank9", lambda i: i.rank_filter(9, 40))):
            raw = f(im).tobytes_unpacked()
            t = m.take_pipeline_telemetry() or {}
            out.append([name, "L", w, h, hashlib.sha256(raw).hexdigest(),
                        t.get("actual_backend"), t.get("fallback_reason")])
    # What the GPU does not take: an unproven sharpness factor, a window past
    # the largest size, blur windows wider than the shaders' 64-sample radius
    # and a mode outside the road.
    im = m.Image.frombytes("RGB", (9, 4), bytes(range(108)))
    for name, f in (("sharp_odd", lambda i: i.enhance_sharpness(0.1234)),
                    ("median17", lambda i: i.median_filter(17)),
                    ("box", lambda i: i.box_blur(65)),
                    ("gauss", lambda i: i.gaussian_blur(120)),
                    ("median_cmyk", lambda i: m.Image.frombytes(
                        "CMYK", (9, 4), bytes(range(144))).median_filter(3))):
        raw = f(im).tobytes_unpacked()
        t = m.take_pipeline_telemetry() or {}
        out.append([name, hashlib.sha256(raw).hexdigest(), t.get("actual_backend"),
                    t.get("fallback_reason")])
    print(json.dumps(out))
    print(json.dumps(m.take_gpu_shader_coverage()))
"""


def differential(gpu):
    lines = run_child(DIFFERENTIAL.replace("GPU_ACTIVE", str(gpu)))
    return json.loads(lines[0]), json.loads(lines[1])


def test_filters_on_the_gpu_give_the_cpu_bytes_and_name_their_shaders():
    cpu, cpu_coverage = differential(False)
    gpu, coverage = differential(True)
    assert cpu_coverage == []
    assert len(gpu) == len(cpu) == 4 * 5 * 26 + 2 * 3 + 5
    for c, g in zip(cpu[:-5], gpu[:-5]):
        assert g[:5] == c[:5], (c, g)
        assert c[5] == "cpu"
        assert g[5] == "gpu", g
    files = {c["shader_file"] for c in coverage}
    # Lone 3x3 windows, sharpness and the blurs on the images' own bytes
    # take the packed and native variants; a blur of radius 0 is a copy.
    assert files == {"filter_3x3.wgsl", "filter_5x5.wgsl", "median_filter.wgsl", "median_filter_3x3.wgsl",
                     "max_filter.wgsl", "min_filter.wgsl", "rank_filter.wgsl",
                     "sharpness.wgsl",
                     "filter_3x3_la_binomial_packed.wgsl", "filter_5x5_la_packed.wgsl",
                     "max_filter_3x3_la_packed.wgsl", "max_filter_3x3_luma_packed.wgsl",
                     "max_filter_3x3_rgb_packed.wgsl", "median_filter_3x3_la_packed.wgsl",
                     "median_filter_3x3_luma_packed.wgsl", "median_filter_3x3_rgb_packed.wgsl",
                     "rank_filter_3x3_la_packed.wgsl", "rank_filter_3x3_luma_packed.wgsl",
                     "sharpness_l_native.wgsl", "sharpness_la_native.wgsl",
                     "sharpness_rgb_native.wgsl", "filter_5x5_luma_packed.wgsl",
                     "rank_filter_9x9_luma_packed.wgsl", "rank_filter_9x9_luma_row_packed.wgsl",
                     "duplicate.wgsl"} | {
                         "box_blur_%s%s.wgsl" % (axis, layout) for axis in "hv"
                         for layout in ("", "_luma_packed", "_la_packed", "_rgb_packed")}
    for c, g in zip(cpu[-5:], gpu[-5:]):
        assert g[:2] == c[:2]
        assert g[2] == "cpu"
    assert [g[3] for g in gpu[-5:]] == [
        "GPU does not support Sharpness",
        "GPU does not support MedianFilter",
        "GPU does not support BoxBlur",
        "GPU does not support GaussianBlur",
        "GPU logical-mode operation contract is not proven",
    ]
