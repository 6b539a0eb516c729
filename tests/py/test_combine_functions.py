"""image_merge, image_blend, image_alpha_composite and image_composite."""
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops


class Wrap:
    def __init__(self, inner):
        self._inner_image = inner


def band(mode="L", size=(2, 2), v=0):
    return Wrap(Image.new(mode, size, v))


# (target, band modes, error or None, the mode whose layout the record fills)
MERGE_TABLE = [
    ("1", ["1"], None, "1"), ("L", ["L"], None, "L"), ("P", ["P"], None, "P"),
    ("I", ["I"], None, "I"), ("F", ["F"], None, "F"), ("I;16B", ["I;16B"], None, "I"),
    ("LA", ["L", "L"], None, "LA"), ("La", ["P", "L"], None, "LA"), ("PA", ["L", "L"], None, "LA"),
    ("RGB", ["P", "L", "L"], None, "RGB"), ("LAB", ["L"] * 3, None, "RGB"),
    ("HSV", ["L"] * 3, None, "HSV"), ("YCbCr", ["L"] * 3, None, "YCbCr"),
    ("RGBA", ["L"] * 4, None, "RGBA"), ("RGBX", ["L"] * 4, None, "RGBA"),
    ("RGBa", ["L"] * 4, None, "RGBA"), ("CMYK", ["L"] * 4, None, "CMYK"),
    ("L", ["P"], "images do not match", None), ("I;16B", ["I;16"], "images do not match", None),
    ("RGB", ["L", "P", "L"], "mode mismatch", None),
    ("RGB", ["RGB"] * 3, "mode mismatch", None),
]


@pytest.mark.parametrize("target, modes, error, layout", MERGE_TABLE)
def test_merge_target_table(target, modes, error, layout):
    bands = [band(md) for md in modes]
    if error:
        with pytest.raises(ValueError, match=f"^{error}$"):
            m.image_merge(target, bands)
        return
    r = m.image_merge(target, bands)
    assert ops(r) == [("Merge", layout, target, len(modes))]
    assert r.mode == target and r.size == (2, 2)


def test_merge_error_priority():
    with pytest.raises(KeyError) as e:
        m.image_merge("XYZ", [1, 2])
    assert e.value.args == ("XYZ",)
    with pytest.raises(ValueError, match="^wrong number of bands$"):
        m.image_merge("RGB", [])
    with pytest.raises(ValueError, match="^wrong number of bands$"):
        m.image_merge("RGB", [1, 2])
    with pytest.raises(AttributeError, match="^'str' object has no attribute 'load'$"):
        m.image_merge("RGB", "abc")
    # A band of a refused mode wins over a size mismatch found later.
    with pytest.raises(ValueError, match="^mode mismatch$"):
        m.image_merge("RGB", [band(), band(size=(3, 3)), band("RGB")])
    with pytest.raises(ValueError, match="^size mismatch$"):
        m.image_merge("RGB", [band(), band(), band(size=(3, 2))])
    with pytest.raises(TypeError):
        m.image_merge("RGB", 5)
    # Native images themselves are not wrappers.
    with pytest.raises(TypeError, match="^image_merge\\(\\) argument 'bands' must be an object holding an "
                                        "Image in '_inner_image', not Image"):
        m.image_merge("L", [Image.new("L", (1, 1))])


def test_merge_pixels():
    r = Wrap(Image.frombytes("L", (2, 1), bytes([1, 2])))
    g = Wrap(Image.frombytes("L", (2, 1), bytes([3, 4])))
    b = Wrap(Image.frombytes("L", (2, 1), bytes([5, 6])))
    assert m.image_merge("RGB", [r, g, b]).tobytes_unpacked() == bytes([1, 3, 5, 2, 4, 6])



@pytest.mark.parametrize("simd", [False, True])
def test_merge_of_palette_bands_keeps_their_palette(backends, simd):
    # The indices pass through a "P" or "PA" merge, so they keep meaning the
    # colours of the palette band they came from.
    backends(simd)
    p = Image.frombytes("P", (4, 1), bytes([0, 1, 2, 3]))
    colours = [(10, 20, 30), (40, 50, 60), (70, 80, 90), (100, 110, 120)]
    p.putpalette(bytes(c for rgb in colours for c in rgb), "RGB")
    a = Wrap(Image.frombytes("L", (4, 1), bytes([9, 8, 7, 6])))
    merged = m.image_merge("P", [Wrap(p)])
    assert merged.tobytes_unpacked() == bytes([0, 1, 2, 3])
    assert [merged.convert("RGB").getpixel_formatted((x, 0)) for x in range(4)] == colours
    with_alpha = m.image_merge("PA", [Wrap(p), a]).convert("RGBA")
    assert [with_alpha.getpixel_formatted((x, 0)) for x in range(4)] == [
        c + (9 - x,) for x, c in enumerate(colours)]

def test_blend():
    a = Image.frombytes("L", (2, 1), bytes([0, 100]))
    b = Image.frombytes("L", (2, 1), bytes([200, 200]))
    assert m.image_blend(a, b, 0.5).tobytes_unpacked() == bytes([100, 150])
    assert ops(m.image_blend(a, b, 7)) == [("BlendModule",)]
    for other, text in [(Image.new("L", (3, 1)), "images do not match"),
                        (Image.new("RGB", (2, 1)), "images do not match"),
                        (Image.new("I", (2, 1)), "images do not match")]:
        with pytest.raises(ValueError, match=f"^{text}$"):
            m.image_blend(a, other, 0.5)
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        m.image_blend(Image.new("I", (2, 1)), a, 0.5)
    with pytest.raises(TypeError, match="'alpha'"):
        m.image_blend(a, b, "half")


def test_alpha_composite():
    a, b = Image.new("LA", (2, 2), 0), Image.new("LA", (2, 2), 0)
    r = m.image_alpha_composite(a, b)
    assert ops(r) == [("AlphaComposite",)] and ops(a) == []
    with pytest.raises(ValueError, match="^images do not match$"):
        m.image_alpha_composite(Image.new("RGBA", (2, 2)), b)
    with pytest.raises(ValueError, match="^images do not match$"):
        m.image_alpha_composite(a, Image.new("LA", (3, 2)))
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        m.image_alpha_composite(Image.new("RGB", (2, 2)), Image.new("RGB", (2, 2)))


def test_composite_checks_in_order():
    im = Image.new("RGB", (2, 2))
    with pytest.raises(ValueError, match="^images do not match$"):
        m.image_composite(im, im, Image.new("P", (3, 2)))
    with pytest.raises(ValueError, match="^bad transparency mask$"):
        m.image_composite(im, im, Image.new("P", (2, 2)))
    for mode, flag in [("1", 0), ("L", 0), ("LA", 1), ("RGBA", 1), ("RGBa", 1)]:
        assert ops(m.image_composite(im, im, Image.new(mode, (2, 2))))[-1] == ("CompositeModule", flag)


def test_composite_converts_image1_and_carries_image2_palette():
    rgb = Image.frombytes("RGB", (2, 1), bytes([10, 20, 30, 40, 50, 60]))
    rgba = Image.frombytes("RGBA", (2, 1), bytes([1, 2, 3, 4, 5, 6, 7, 8]))
    mask = Image.frombytes("L", (2, 1), bytes([0, 255]))
    r = m.image_composite(rgb, rgba, mask)
    assert [o[0] for o in ops(r)] == ["Convert", "CompositeModule"]
    assert r.mode == "RGBA"
    # The mask takes image1 where it is 255 and image2 where it is 0.
    assert r.tobytes_unpacked() == bytes([1, 2, 3, 4, 40, 50, 60, 255])

    p = Image.new("P", (2, 1), 1)
    p.putpalette(bytes([0, 0, 0, 9, 8, 7]))
    pm = m.image_composite(Image.new("P", (2, 1), 0), p, mask)
    assert pm.mode == "P"
    assert pm.getpalette_with_input()[:6] == [0, 0, 0, 9, 8, 7]
