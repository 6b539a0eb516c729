"""Quantisation and the palette, transparency and alpha methods."""
import io
import subprocess

import numpy as np
import pytest

from _core_parallel import Image
from pngmake import png
from test_convert import fs_model, nearest_entry, paletted, px, rgb

RGBA_MSG = ("Fast Octree (method == 2) and libimagequant (method == 3) are the only valid "
            "methods for quantizing RGBA images")


class Wrap:
    def __init__(self, im):
        self._inner_image = im


def photo_like(w=37, h=23, seed=7):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


def entries(im):
    pal = im.getpalette_with_input("RGB")
    return [tuple(pal[i:i + 3]) for i in range(0, len(pal), 3)]


# ---- arguments -----------------------------------------------------------------------

@pytest.mark.parametrize("mode,kwargs,exc,msg", [
    ("RGB", dict(colors=0), ValueError, "bad number of colors"),
    ("RGB", dict(colors=257), ValueError, "bad number of colors"),
    ("RGB", dict(method=3), ValueError, "dependency required by this method was not enabled at compile time"),
    ("RGBA", dict(method=3), ValueError, "dependency required by this method was not enabled at compile time"),
    ("RGBA", dict(method=0), ValueError, RGBA_MSG),
    ("RGBA", dict(method=1), ValueError, RGBA_MSG),
    ("RGB", dict(kmeans=-1), ValueError, "kmeans must not be negative"),
    ("LAB", dict(), ValueError, "image has wrong mode"),
])
def test_quantize_refusals(mode, kwargs, exc, msg):
    im = Image.new(mode, (3, 2))
    with pytest.raises(exc, match="^" + msg.replace("(", r"\(").replace(")", r"\)") + "$"):
        im.quantize(**kwargs)


def test_bad_colors_before_decoding():
    broken = Image.open(io.BytesIO(png(4, 4, 2, [bytes(12)] * 4)[:-30]))
    with pytest.raises(ValueError, match="^bad number of colors$"):
        broken.quantize(0)


def test_palette_argument_checks():
    pal = Wrap(paletted([0], bytes([1, 2, 3])))
    with pytest.raises(ValueError, match="^bad mode for palette image$"):
        rgb([(1, 2, 3)]).quantize(palette=Wrap(rgb([(0, 0, 0)])))
    with pytest.raises(ValueError, match="^only RGB or L mode images can be quantized to a palette$"):
        Image.new("RGBA", (1, 1)).quantize(palette=pal)
    for bad in (3, object(), Image.new("P", (1, 1))):
        with pytest.raises(TypeError, match="^quantize\\(\\) argument 'palette' must be an object holding "
                                            "an Image in '_inner_image', not"):
            rgb([(1, 2, 3)]).quantize(palette=bad)


def test_methods_other_than_0_to_3_are_median_cut():
    im = Image.frombytes("RGB", (37, 23), photo_like().tobytes())
    ref = im.quantize(16, method=0)
    for m in (7, -1):
        out = im.quantize(16, method=m)
        assert px(out) == px(ref) and entries(out) == entries(ref)


@pytest.mark.parametrize("method,n", [(0, 1), (1, 1), (2, 0)])
def test_empty_image(method, n):
    out = Image.new("RGB", (0, 4)).quantize(method=method)
    assert out.mode == "P" and px(out) == b"" and entries(out) == [(0, 0, 0)] * n


@pytest.mark.parametrize("method", [0, 1, 2])
def test_every_result_holds_exactly_colors_entries(method):
    im = Image.frombytes("RGB", (37, 23), photo_like().tobytes())
    for colors in (1, 5, 256):
        out = im.quantize(colors, method=method)
        assert out.mode == "P" and len(entries(out)) == colors
        assert max(px(out)) < colors


def test_modes_are_rendered_before_quantising():
    # "P" indices are not colours: a two-entry palette image quantises to its colours.
    im = paletted([0, 1, 1, 0], bytes([200, 10, 30, 5, 60, 250]))
    out = im.quantize(2)
    assert sorted(entries(out)) == [(5, 60, 250), (200, 10, 30)]
    cmyk = Image.new("CMYK", (2, 2), (0, 255, 0, 0))
    assert entries(cmyk.quantize(1)) == [(255, 0, 255)]


# ---- onto a given palette --------------------------------------------------------------

def test_onto_palette_nearest_first_and_carried_entries():
    pal = bytes([0, 0, 0, 10, 10, 10, 10, 10, 10] + [255, 255, 255] * 253)
    target = Wrap(paletted([0], pal))
    out = rgb([(9, 9, 9), (200, 200, 200), (1, 1, 1)]).quantize(palette=target, dither=False)
    assert px(out) == bytes([1, 3, 0])
    assert out.getpalette_with_input("RGB") == list(pal)
    # No palette: every index 0.
    bare = Image.new("P", (1, 1))
    assert px(rgb([(9, 9, 9), (200, 1, 1)]).quantize(palette=Wrap(bare))) == bytes(2)


@pytest.mark.parametrize("load", [False, True])
def test_onto_palette_carries_alpha(load):
    # The file's palette zero-filled to 256 entries, opened or loaded first,
    # with its two alpha bytes and the opaque rest.
    target = paletted([0, 1], bytes([0, 0, 0, 255, 255, 255]), trns=bytes([0, 128]))
    if load:
        target.load()
    target.apply_transparency()
    out = rgb([(250, 250, 250)]).quantize(palette=Wrap(target))
    assert out.getpalette_with_input("RGBA") == [0, 0, 0, 0, 255, 255, 255, 128] + [0, 0, 0, 255] * 254


def test_onto_palette_diffusion_matches_model():
    w, h = 31, 17
    data = bytes(v for y in range(h) for x in range(w)
                 for v in ((x * 255) // (w - 1), (y * 255) // (h - 1), (x * y * 7) % 256))
    pal = [(0, 0, 0), (255, 255, 255), (200, 30, 30), (30, 200, 30), (30, 30, 200), (128, 128, 128)]
    target = Wrap(paletted([0], bytes(v for e in pal for v in e)))
    out = Image.frombytes("RGB", (w, h), data).quantize(palette=target)
    assert px(out) == fs_model(data, w, h, pal, lambda c: nearest_entry(pal, c))
    grey = Image.frombytes("L", (w, h), data[0::3]).quantize(palette=target, dither=False)
    assert px(grey) == bytes(nearest_entry(pal, (v, v, v)) for v in data[0::3])


# ---- palette and transparency methods ----------------------------------------------------

def test_indexed_color_table():
    im = paletted([0], bytes(range(9)) + b"\x01\x02")
    assert im.indexed_color_table("P") == [(0, 1, 2), (3, 4, 5), (6, 7, 8)]
    assert rgb([(1, 2, 3)]).indexed_color_table("L")[255] == (255, 255, 255)
    assert rgb([(1, 2, 3)]).indexed_color_table("P") == []
    assert im.indexed_color_table("RGB") == []


def sixteen(trns):
    return paletted([0, 3], bytes(range(48)), trns=trns)


@pytest.mark.parametrize("trns,alpha", [
    (bytes([255, 255, 255, 0]), [255, 255, 255, 0] + [255] * 12),
    (bytes(range(10, 20)), list(range(10, 20)) + [255] * 6),
])
def test_apply_transparency(trns, alpha):
    im = sixteen(trns)
    assert im.palette_mode() == "RGB" and im.has_transparency_data()
    assert im.apply_transparency() is None
    assert im.palette_mode() == "RGBA"
    assert im.getpalette_with_input("RGBA")[3::4] == alpha


def test_apply_transparency_without_anything_pending():
    im = rgb([(1, 2, 3)])
    im.apply_transparency()
    assert px(im) == bytes([1, 2, 3]) and im.palette_mode() is None


@pytest.mark.parametrize("value,alpha", [(300, 255), (-5, 0), (77, 77)])
def test_putalpha_input_values(value, alpha):
    im = rgb([(1, 2, 3), (4, 5, 6)])
    im.putalpha_input(value)
    assert im.mode == "RGBA" and px(im) == bytes([1, 2, 3, alpha, 4, 5, 6, alpha])


@pytest.mark.parametrize("mode,want", [("L", "LA"), ("RGB", "RGBA")])
def test_putalpha_input_on_a_computed_image_adds_the_band(mode, want):
    # unsharp_mask computes at once and stores its mode with the pixels.
    n = len(mode)
    im = Image.frombytes(mode, (2, 1), bytes([40] * 2 * n)).unsharp_mask(1, 100, 0)
    im.putalpha_input(77)
    assert im.mode == want and px(im) == bytes(([40] * n + [77]) * 2)


def test_putalpha_input_images_and_refusals():
    im = rgb([(1, 2, 3), (4, 5, 6)])
    im.putalpha_input(Wrap(Image.frombytes("L", (2, 1), bytes([9, 8]))))
    assert px(im) == bytes([1, 2, 3, 9, 4, 5, 6, 8])
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        im.putalpha_input(1.5)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        im.putalpha_input(Wrap(im))
    with pytest.raises(ValueError, match="^images do not match$"):
        im.putalpha_input(Wrap(Image.new("L", (3, 1))))
    assert px(im) == bytes([1, 2, 3, 9, 4, 5, 6, 8])


# ---- against ImageMagick on a photograph -----------------------------------------------

def test_median_cut_error_against_imagemagick(tmp_path, capsys):
    cv2 = pytest.importorskip("cv2")
    photo = cv2.imread("/usr/share/backgrounds/mate/nature/Garden.jpg")
    y, x = (photo.shape[0] - 1080) // 2, (photo.shape[1] - 1920) // 2
    src = cv2.cvtColor(photo[y:y + 1080, x:x + 1920], cv2.COLOR_BGR2RGB)
    raw, out = tmp_path / "photo.rgb", tmp_path / "out.rgb"
    raw.write_bytes(src.tobytes())
    subprocess.run(["convert", "-size", "1920x1080", "-depth", "8", f"rgb:{raw}", "+dither",
                    "-colors", "256", f"rgb:{out}"], check=True)
    flat = src.reshape(-1, 3).astype(np.int64)
    magick = float(((np.fromfile(out, np.uint8).reshape(-1, 3) - flat) ** 2).mean())
    im = Image.frombytes("RGB", (1920, 1080), src.tobytes())
    errors = {}
    for method, kmeans in ((0, 0), (1, 0), (2, 0), (0, 1)):
        q = im.quantize(256, method=method, kmeans=kmeans)
        pal = np.array(q.getpalette_with_input("RGB"), np.int64).reshape(-1, 3)
        assert len(pal) == 256
        errors[method, kmeans] = float(((pal[np.frombuffer(px(q), np.uint8)] - flat) ** 2).mean())
    with capsys.disabled():
        print(f"\nquantize(256) mean squared error: ImageMagick {magick:.2f}, "
              + ", ".join(f"method {m} kmeans {k} {e:.2f}" for (m, k), e in errors.items()))
    assert errors[0, 0] <= 2 * magick
    # Refinement until no pixel moves ends, and never raises the error.
    assert errors[0, 1] <= errors[0, 0]


def test_transparent_palette_image_quantises_as_rgba():
    im = paletted([0, 1, 1], bytes([200, 10, 30, 5, 60, 250]), trns=bytes([0]))
    out = im.quantize(2, method=2)
    assert out.palette_mode() == "RGBA"
    with pytest.raises(ValueError, match="^Fast Octree"):
        im.quantize(2, method=0)
