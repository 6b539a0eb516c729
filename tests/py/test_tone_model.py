"""Autocontrast and equalize against a numpy model of their integer rules."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image


def autocontrast_model(a, cutoff, mask=None):
    flat = a.reshape(-1, a.shape[-1])
    sel = flat if mask is None else flat[mask.reshape(-1) != 0]
    n = len(sel)
    if n == 0:
        return a
    lo_cut = int(n * cutoff / 100)
    hi_rank = min(n - 1, int((100 - cutoff) * n / 100))
    out = np.empty_like(flat)
    for b in range(flat.shape[1]):
        s = np.cumsum(np.bincount(sel[:, b], minlength=256))
        lo = int(np.argmax(s > lo_cut)) if (s > lo_cut).any() else 0
        hi = int(np.argmax(s > hi_rank)) if (s > hi_rank).any() else 255
        table = np.arange(256)
        if lo < hi:
            scale = 255 / (hi - lo)
            x = np.arange(256) * scale - lo * scale
            table = np.where(x < 0, 0, np.where(x > 255, 255, np.trunc(x)))
        out[:, b] = table.astype(np.uint8)[flat[:, b]]
    return out.reshape(a.shape)


def equalize_model(a, mask=None):
    flat = a.reshape(-1, a.shape[-1])
    sel = flat if mask is None else flat[mask.reshape(-1) != 0]
    out = np.empty_like(flat)
    for b in range(flat.shape[1]):
        h = [int(v) for v in np.bincount(sel[:, b], minlength=256)]
        nonzero = [v for v in h if v]
        total = sum(h)
        table = list(range(256))
        if len(nonzero) > 1 and total - nonzero[-1] >= 255:
            step = (total - nonzero[-1]) // 255
            acc = (total - nonzero[-1]) // 510
            for v in range(256):
                table[v] = min(255, acc // step)
                acc += h[v]
        out[:, b] = np.array(table, np.uint8)[flat[:, b]]
    return out.reshape(a.shape)


class Wrapper:
    def __init__(self, inner):
        self._inner_image = inner


def image_of(a):
    mode = "L" if a.shape[-1] == 1 else "RGB"
    return Image.frombytes(mode, (a.shape[1], a.shape[0]), a.tobytes())


def samples(rng, h, w, c):
    # Skewed values inside a narrower range, so the stretch and the cuts matter.
    base = rng.normal(110, 35, (h, w, c)).clip(20, 230)
    return base.astype(np.uint8)


# 700 x 400 crosses the row-parallel and partial-histogram thresholds.
SHAPES = [(1, 1, 1), (37, 53, 1), (29, 31, 3), (400, 700, 1), (400, 700, 3)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("cutoff", [0, 2.5, 10, 49])
def test_autocontrast_matches_model(shape, cutoff):
    rng = np.random.default_rng(hash((shape, cutoff)) & 0xFFFF)
    a = samples(rng, *shape)
    got = m.ops_autocontrast(image_of(a), cutoff, None).tobytes_unpacked()
    assert got == autocontrast_model(a, cutoff).tobytes()
    mask = (rng.random(shape[:2]) < 0.3).astype(np.uint8) * 200
    masked = m.ops_autocontrast(image_of(a), cutoff, Wrapper(image_of(mask[..., None])))
    assert masked.tobytes_unpacked() == autocontrast_model(a, cutoff, mask).tobytes()


@pytest.mark.parametrize("shape", SHAPES)
def test_equalize_matches_model(shape):
    rng = np.random.default_rng(shape[0] * 7 + shape[2])
    a = samples(rng, *shape)
    assert m.ops_equalize(image_of(a), None).tobytes_unpacked() == equalize_model(a).tobytes()
    mask = (rng.random(shape[:2]) < 0.5).astype(np.uint8)
    masked = m.ops_equalize(image_of(a), Wrapper(image_of(mask[..., None])))
    assert masked.tobytes_unpacked() == equalize_model(a, mask).tobytes()


@pytest.mark.parametrize("rawmode", ["RGB", "RGBA"])
@pytest.mark.parametrize("masked", [False, True])
def test_equalize_of_a_palette_image_is_rgb_of_its_expansion(rawmode, masked):
    # Entries that carry alpha give three bands too, whole or in a chain.
    rng = np.random.default_rng(len(rawmode))
    palette = samples(rng, 1, 256, len(rawmode))[0]
    indices = rng.integers(0, 256, (9, 37), dtype=np.uint8)
    mask = (rng.random(indices.shape) < 0.5).astype(np.uint8) if masked else None
    expected = equalize_model(palette[indices][..., :3], mask).tobytes()
    for chained in (False, True):
        p = Image.frombytes("P", (37, 9), indices.tobytes())
        p.putpalette(palette.tobytes(), rawmode)
        if chained:
            p = m.ops_mirror(m.ops_mirror(p))
        out = m.ops_equalize(p, Wrapper(image_of(mask[..., None])) if masked else None)
        assert (out.mode, out.tobytes_unpacked()) == ("RGB", expected), chained


def test_autocontrast_mask_larger_than_image_uses_its_top_left():
    # The module function refuses such a mask; the operation itself takes its top-left part.
    rng = np.random.default_rng(5)
    a = samples(rng, 20, 30, 1)
    mask = (rng.random((25, 41)) < 0.4).astype(np.uint8)
    got = m._tone_op(image_of(a), "autocontrast", 5, image_of(mask[..., None])).tobytes_unpacked()
    assert got == autocontrast_model(a, 5, mask[:20, :30]).tobytes()
    with pytest.raises(ValueError, match="^images do not match$"):
        m._tone_op(image_of(a), "autocontrast", 5, image_of(mask[:10, :10, None])).tobytes_unpacked()
