"""LAB back to the colour modes: the inverse of the built-in sRGB to D50 Lab
path, checked against the formulas written out in numpy."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image

# The path the forward grid was made by: sRGB primaries and D65 white,
# Bradford adaptation to the D50 white of the Lab encoding.
D50 = np.array([0.9642, 1.0, 0.8249])
BRADFORD = np.array([[0.8951, 0.2664, -0.1614],
                     [-0.7502, 1.7135, 0.0367],
                     [0.0389, -0.0685, 1.0296]])


def xyz_of_xy(x, y):
    return np.array([x / y, 1.0, (1.0 - x - y) / y])


def rgb_to_xyz50():
    primaries = np.array([xyz_of_xy(0.64, 0.33), xyz_of_xy(0.30, 0.60),
                          xyz_of_xy(0.15, 0.06)]).T
    rgb_to_xyz = primaries * np.linalg.solve(primaries, xyz_of_xy(0.3127, 0.3290))
    d65 = rgb_to_xyz @ np.ones(3)
    adapt = np.linalg.inv(BRADFORD) @ np.diag((BRADFORD @ D50) / (BRADFORD @ d65)) @ BRADFORD
    return adapt @ rgb_to_xyz


def reference_rgb(lab):
    """Unrounded sRGB (0..255) of "LAB" byte triples."""
    lab = np.asarray(lab, np.uint8).reshape(-1, 3)
    L = lab[:, 0] * 100.0 / 255.0
    a = lab[:, 1].view(np.int8).astype(np.float64)
    b = lab[:, 2].view(np.int8).astype(np.float64)
    eps, kappa = 216 / 24389, 24389 / 27
    fy = (L + 16) / 116
    fx, fz = fy + a / 500, fy - b / 200

    def finv(f):
        return np.where(f ** 3 > eps, f ** 3, (116 * f - 16) / kappa)

    y = np.where(L > kappa * eps, fy ** 3, L / kappa)
    xyz = np.stack([finv(fx) * D50[0], y, finv(fz) * D50[2]], -1)
    lin = np.clip(xyz @ np.linalg.inv(rgb_to_xyz50()).T, 0.0, 1.0)
    enc = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055)
    return enc * 255.0


def from_bytes(mode, data):
    data = bytes(data)
    n = len(data) // len(Image.new(mode, (1, 1)).tobytes_unpacked())
    return Image.frombytes(mode, (n, 1), data)


def pixels(im, c):
    return np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(-1, c)


def test_lab_to_rgb_against_the_formulas():
    L, a, b = np.meshgrid(np.arange(256), np.arange(-128, 128, 3), np.arange(-128, 128, 5),
                          indexing="ij")
    lab = np.stack([L, a & 0xFF, b & 0xFF], -1).astype(np.uint8).reshape(-1, 3)
    ours = pixels(from_bytes("LAB", lab.tobytes()).convert("RGB"), 3).astype(int)
    want = reference_rgb(lab)
    rounded = np.floor(want + 0.5)
    # Exact, except where the formula lands on a rounding boundary within
    # what double precision can tell apart.
    near_half = np.abs(want - np.floor(want) - 0.5) < 1e-7
    assert np.all((ours == rounded) | (near_half & (np.abs(ours - rounded) <= 1)))
    assert near_half.sum() < 10


def reference_lab(rgb):
    """Unquantised D50 Lab of sRGB bytes."""
    c = np.asarray(rgb, np.float64) / 255.0
    lin = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    t = lin @ rgb_to_xyz50().T / D50
    eps, kappa = 216 / 24389, 24389 / 27
    f = np.where(t > eps, np.cbrt(t), (kappa * t + 16) / 116)
    return np.stack([116 * f[:, 1] - 16, 500 * (f[:, 0] - f[:, 1]), 200 * (f[:, 1] - f[:, 2])], -1)


def test_srgb_round_trip_stays_close():
    levels = np.arange(0, 256, 3)
    r, g, b = np.meshgrid(levels, levels, levels, indexing="ij")
    rgb = np.stack([r, g, b], -1).reshape(-1, 3).astype(np.uint8)
    rgb = np.concatenate([rgb, np.random.default_rng(1).integers(0, 256, (100000, 3), np.uint8)])
    back = pixels(from_bytes("RGB", rgb.tobytes()).convert("LAB").convert("RGB"), 3)
    # Whole units of a* and b* cannot hold every sRGB byte: near a channel's
    # zero the transfer curve is steep, and (0, 237, 252) comes back with a red
    # of 23. The colour itself stays within what the byte steps allow.
    delta_e = np.sqrt(((reference_lab(rgb) - reference_lab(back)) ** 2).sum(-1))
    assert delta_e.max() <= 1.7
    assert np.mean(np.abs(back.astype(int) - rgb).max(-1) <= 2) > 0.85


def test_greys_come_back_grey():
    grey = np.repeat(np.arange(256, dtype=np.uint8), 3)
    back = pixels(from_bytes("RGB", grey).convert("LAB").convert("RGB"), 3).astype(int)
    assert np.all(back[:, 0] == back[:, 1]) and np.all(back[:, 1] == back[:, 2])
    assert np.abs(back[:, 0] - np.arange(256)).max() <= 1
    assert back[0].tolist() == [0, 0, 0] and back[255].tolist() == [255, 255, 255]


@pytest.mark.parametrize("target", ["RGBA", "CMYK", "HSV", "YCbCr", "P", "PA"])
def test_other_colour_targets_go_on_as_from_rgb(target):
    rgb = np.random.default_rng(2).integers(0, 256, (64, 3), np.uint8)
    lab = from_bytes("RGB", rgb.tobytes()).convert("LAB")
    direct = lab.convert(target)
    via = lab.convert("RGB").convert(target)
    assert direct.mode == target
    assert direct.tobytes_unpacked() == via.tobytes_unpacked()
    if target in ("P", "PA"):
        assert direct.getpalette_with_input("RGB") == via.getpalette_with_input("RGB")


@pytest.mark.parametrize("mode", ["PA", "P"])
def test_palette_sources_go_to_lab_through_rgb(mode):
    # The Lab of the pixels' colours, not of the palette expansion's bytes.
    la = Image.frombytes("LA", (4, 1), bytes([10, 255, 200, 128, 90, 0, 255, 255]))
    pal = la.convert("PA") if mode == "PA" else la.convert("L").convert("P")
    rgb = pal.convert("RGB").tobytes_unpacked()
    want = from_bytes("RGB", rgb).convert("LAB").tobytes_unpacked()
    lab = pal.convert("LAB")
    assert lab.mode == "LAB"
    assert lab.tobytes_unpacked() == want
    assert list(want[:3]) == [7, 0, 0]  # grey 10
    assert lab.getpixel_formatted((0, 0)) == from_bytes("RGB", rgb).convert("LAB").getpixel_formatted((0, 0))
    black = Image.new("PA", (3, 3)).convert("LAB")
    assert black.getpixel_formatted((0, 0)) == from_bytes("RGB", bytes(3)).convert("LAB").getpixel_formatted((0, 0))


def test_vector_back_end_gives_the_cpu_bytes(backends):
    lab = np.random.default_rng(4).integers(0, 256, (5000, 3), np.uint8)
    outs = []
    for simd in (False, True):
        backends(simd)
        outs.append(from_bytes("LAB", lab.tobytes()).convert("RGBA").tobytes_unpacked())
    assert outs[0] == outs[1]


GPU_DIFFERENTIAL = """
    import hashlib, json
    import numpy as np
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    lab = np.random.default_rng(5).integers(0, 256, (3000, 3), np.uint8).tobytes()
    for target in ("RGB", "RGBA", "HSV"):
        out = m.Image.frombytes("LAB", (3000, 1), lab).convert(target)
        raw = out.tobytes_unpacked()
        t = m.take_pipeline_telemetry() or {}
        print(json.dumps([target, hashlib.sha256(raw).hexdigest(), t.get("actual_backend"),
                          t.get("fallback_reason")]))
"""


def test_gpu_back_end_gives_the_cpu_bytes():
    from test_gpu_device import cpu_and_gpu
    cpu, gpu = cpu_and_gpu(GPU_DIFFERENTIAL)
    assert len(cpu) == len(gpu) == 3
    # The host converts from "LAB"; a conversion on to "RGBA" or "HSV" runs
    # that second step on the device, and the record names the device with
    # the reason the first step was refused.
    refused = "GPU logical-mode operation contract is not proven"
    for c, g in zip(cpu, gpu):
        assert g[:2] == c[:2], g
        assert g[2:] == ["cpu" if c[0] == "RGB" else "gpu", refused], g
