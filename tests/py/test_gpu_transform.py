"""Transforms and rotations with the GPU active give the CPU-only bytes on
random images. Maps whose own evaluation the host proves run on the device
through "transform.wgsl" (nearest affine maps alone on grey, grey-alpha or
RGB storage through the packed nearest shaders); projective maps the host
computes the positions of run through the "transform_geometry_*.wgsl"
shader of their filter; the others stay on the host with the road's worded
reason."""

from test_gpu_device import cpu_and_gpu

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(83)

    def image(mode, w, h):
        data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
        return m.Image.frombytes(mode, (w, h), data)

    def calls(w, h):
        half = w // 2
        return {
            "shift": lambda im: im.transform((w, h), 0, (1, 0, 3, 0, 1, -2), resample=0),
            "shear": lambda im: im.transform((w, h), 0, (1, 0.5, -2, 0, 1, 0), resample=0),
            "scale up": lambda im: im.transform((2 * w, 2 * h), 0, (0.5, 0, 0, 0, 0.5, 0),
                                                resample=0),
            "scale down": lambda im: im.transform((half + 1, h // 2 + 1), 0,
                                                  (2, 0, 0.5, 0, 2, 0), resample=0),
            "identity perspective": lambda im: im.transform((w, h), 2, (1, 0, 0, 0, 1, 0, 0, 0),
                                                            resample=0),
            "identity perspective bilinear": lambda im: im.transform(
                (w, h), 2, (1, 0, 0, 0, 1, 0, 0, 0), resample=2),
            "identity quad": lambda im: im.transform((w, h), 3, (0, 0, 0, h, w, h, w, 0),
                                                     resample=0),
            "identity quad bilinear": lambda im: im.transform((w, h), 3, (0, 0, 0, h, w, h, w, 0),
                                                              resample=2),
            "two-record mesh": lambda im: im.transform(
                (w, h), 4, [((0, 0, half, h), (0, 0, 0, h, half, h, half, 0)),
                            ((half, 0, w, h), (1, 0, 1, h, w, h, w, 0))], resample=0),
            "rotate 0": lambda im: im.rotate(0, 0),
            "rotate 90 expand": lambda im: im.rotate(90, 0, True),
            "rotate 90": lambda im: im.rotate(90, 0),
            "rotate 30": lambda im: im.rotate(30, 0),
            "rotate 30 expand": lambda im: im.rotate(30, 0, True),
            "rotate 45": lambda im: im.rotate(45, 0),
            "rotate 45 expand": lambda im: im.rotate(45, 0, True),
            "rotate 30 bilinear": lambda im: im.rotate(30, 2),
            "rotate 45 bilinear expand": lambda im: im.rotate(45, 2, True),
            "rotate 30 bicubic": lambda im: im.rotate(30, 3),
            "rotate 45 bilinear then shift": lambda im: im.rotate(45, 2).transform(
                (w, h), 0, (1, 0, 3, 0, 1, -2), resample=0),
            "general perspective bilinear": lambda im: im.transform(
                (w, h), 2, (1.1, 0.2, -1, 0.1, 0.9, 1, 0.002, -0.001), resample=2),
            "affine bilinear": lambda im: im.transform((w, h), 0, (1, 0.5, -2, 0, 1, 0),
                                                       resample=2),
            "quad past any bound": lambda im: im.transform(
                (w, h), 3, (0, 0, 0, 1e300, w, h, w, 0), resample=2),
        }

    out = []
    for w, h in ((37, 23), (17, 12), (5, 3)):
        for mode in ("L", "LA", "RGB", "RGBA"):
            src = image(mode, w, h)
            for name, f in calls(w, h).items():
                res = f(src)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry() or {}
                out.append([name, mode, [w, h], res.mode, list(res.size),
                            hashlib.sha256(raw).hexdigest(), t.get("actual_backend"),
                            t.get("fallback_reason"),
                            (t.get("resource") or {}).get("auxiliary_bytes")])
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""

# Maps the host proves for "transform.wgsl" or a packed nearest shader, or
# lowers to a copy or a transpose.
ON_THE_GPU = {"shift", "shear", "scale up", "scale down", "identity perspective",
              "identity perspective bilinear", "identity quad", "identity quad bilinear",
              "rotate 0", "rotate 90", "rotate 90 expand", "rotate 30", "rotate 30 expand", "rotate 45",
              "rotate 45 expand"}
# Maps only host-computed geometry can sample.
GEOMETRY = {"two-record mesh", "rotate 30 bilinear", "rotate 45 bilinear expand",
            "rotate 30 bicubic", "rotate 45 bilinear then shift", "general perspective bilinear",
            "affine bilinear"}
# One geometry shader a filter: "two-record mesh" is nearest.
GEOMETRY_FILES = {"transform_geometry_nearest.wgsl", "transform_geometry_bilinear.wgsl",
                  "transform_geometry_bicubic.wgsl"}
PACKED = {"L": "transform_l_nearest_packed.wgsl", "LA": "transform_la_nearest_packed.wgsl",
          "RGB": "transform_rgb_nearest_packed.wgsl"}


def test_transforms_give_the_cpu_bytes_and_the_admitted_maps_run_on_the_gpu():
    (cpu, cpu_files), (gpu, files) = cpu_and_gpu(DIFFERENTIAL)
    assert cpu_files == []
    assert len(gpu) == len(cpu)
    for c, g in zip(cpu, gpu):
        assert g[:6] == c[:6], g  # same mode, size and bytes
        assert c[6] in ("cpu", None)
        name, mode = g[0], g[1]
        if name in ON_THE_GPU or name in GEOMETRY:
            assert g[6:8] == ["gpu", None], g
        if name in GEOMETRY:
            # Thirteen words of host-computed geometry a pixel, the arena
            # slice aligned to 256 bytes.
            out_w, out_h = g[4]
            assert 0 <= g[8] - 52 * out_w * out_h < 256, g
        if name == "quad past any bound":
            assert g[6:8] == ["cpu", "exact host semantic control: Transform projective sample "
                              "layout or geometry storage exceeds the native contract"], g
    assert {"transform.wgsl", *GEOMETRY_FILES, *PACKED.values()} <= set(files)


# Every side from 1 to 256 and beyond, along either axis, under maps that
# land on or near pixel centres. For some sides n, n * (1 / n) is not 1 in
# binary64, so the CPU's quad and mesh positions fall a hair off the centres
# and its filtered samples blend in a neighbour: the device may only run
# what gives those very bytes.
SIDES = """
    import hashlib, json, sys
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    MODES = ["L", "LA", "RGB", "RGBA", "PA", "P", "1", "I", "F", "I;16"]
    OTHER = [1, 3, 2, 1, 6]

    def source(mode, w, h):
        n = len(m.Image.new(mode, (w, h)).tobytes_unpacked())
        return m.Image.frombytes(mode, (w, h), bytes((i * 37 + 11) % 256 for i in range(n)))

    def maps(W, H, near):
        # Relocations, which may run on the device as they stand.
        quad = (0, 0, 0, H, W, H, W, 0)
        yield "quad", (W, H), 3, quad
        yield "quad shift", (W, H), 3, (1, 0, 1, H, W + 1, H, W + 1, 0)
        yield "quad swapped", (H, W), 3, (0, 0, W, 0, W, H, 0, H)
        yield "perspective", (W, H), 2, (1, 0, 0, 0, 1, 0, 0, 0)
        yield "perspective shift", (W, H), 2, (1, 0, -1, 0, 1, 1, 0, 0)
        yield "affine", (W, H), 0, (1, 0, 0, 0, 1, 0)
        yield "mesh", (W, H), 4, [((0, 0, W, H), quad)]
        yield "mesh shift", (W, H), 4, [((0, 0, W, H), (1, 0, 1, H, W + 1, H, W + 1, 0))]
        if near:
            # Halves, edges and hairs off the centres.
            yield "quad stretch", (2 * W, H), 3, quad
            yield "quad half off", (W, H), 3, (0.5, 0, 0.5, H, W + 0.5, H, W + 0.5, 0)
            yield "perspective tilt", (W, H), 2, (1, 0, 0, 0, 1, 0, 1e-12, 0)
            yield "affine stretch", (2 * W, H), 0, (0.5, 0, 0, 0, 1, 0)

    def inexact(n):
        return n * (1 / n) != 1

    larger = [n for n in range(257, 5000) if inexact(n)][:4]
    shapes = []
    for i, n in enumerate(list(range(1, 257)) + larger):
        other = OTHER[i % len(OTHER)]
        near = n <= 64 or inexact(n)
        shapes += [((n, other), MODES[i % len(MODES)], near),
                   ((other, n), MODES[(i + 3) % len(MODES)], near)]
    shapes += [((49, 103), "L", True), ((103, 49), "RGBA", True), ((98, 15), "RGB", True),
               ((6, 107), "LA", True), ((161, 6), "PA", True), ((3, 49), "RGB", True)]
    for (w, h), mode, near in shapes:
        src = source(mode, w, h)
        for name, size, method, data in maps(w, h, near):
            for f in (0, 2, 3):
                try:
                    out = src.transform(size, method, data, f).tobytes_unpacked()
                    out = hashlib.sha256(out).hexdigest()[:20]
                except (ValueError, OSError) as e:
                    out = f"{type(e).__name__}: {e}"
                t = m.take_pipeline_telemetry() or {}
                print(json.dumps([name, mode, w, h, f, out, t.get("actual_backend")]))
"""


def test_transforms_of_every_side_give_the_cpu_bytes():
    # Thousands of device runs: the bound is a hang guard with room for a
    # loaded machine.
    cpu, gpu = cpu_and_gpu(SIDES, timeout=900)
    assert len(gpu) == len(cpu) > 12_000
    wrong = [(c, g) for c, g in zip(cpu, gpu) if g[:6] != c[:6]]
    assert wrong == [], f"{len(wrong)} differ, first {wrong[:4]}"
    # The maps ran on the device, the sides whose reciprocal is inexact among them.
    def inexact(r):
        return any(n * (1 / n) != 1 for n in r[2:4])
    ran = [g for g in gpu if g[1] in ("L", "LA", "RGB", "RGBA") and g[6] == "gpu"]
    for name in ("quad", "quad shift", "quad swapped", "perspective", "mesh", "mesh shift"):
        for f in (0, 2, 3):
            assert any(g[0] == name and g[4] == f and inexact(g) for g in ran), (name, f)
