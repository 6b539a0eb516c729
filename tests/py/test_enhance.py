"""Enhancer methods: what they record, their mode checks and degenerate images."""
import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops


def kinds(im):
    return [o[0] for o in ops(im)]


def test_mode_checks():
    p = Image.new("P", (2, 2), 0)
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        p.enhance_brightness(1.5)
    with pytest.raises(ValueError, match="^cannot filter palette images$"):
        p.enhance_sharpness(1.5)
    for mode in ("I", "F", "I;16"):
        with pytest.raises(ValueError, match="^image has wrong mode$"):
            Image.new(mode, (2, 2), 0).enhance_brightness(2)
        with pytest.raises(ValueError, match="^image has wrong mode$"):
            Image.new(mode, (2, 2), 0).enhance_sharpness(2)
    with pytest.raises(TypeError, match="factor"):
        Image.new("L", (2, 2), 0).enhance_brightness("x")


def test_recorded_operations_and_degenerate_paths():
    rgb = Image.new("RGB", (4, 4), (200, 100, 0))
    assert kinds(rgb.enhance_color(2.0))[-1] == "ColorSaturation"
    assert kinds(rgb.enhance_contrast(1.5))[-1] == "Contrast"
    assert kinds(Image.new("L", (2, 2), 3).enhance_brightness(1.0))[-1] == "Brightness"
    with pytest.raises(ValueError, match="^conversion from L to RGBa not supported$"):
        Image.new("RGBa", (2, 2), 0).enhance_color(0.5)
    with pytest.raises(ValueError, match="^conversion from La to L not supported$"):
        Image.new("La", (2, 2), 0).enhance_contrast(1.5)
    assert rgb.enhance_color(2.0).tobytes_unpacked()[:3] == bytes([255, 82, 0])


def test_contrast_degenerate_keeps_alpha():
    data = np.array([[[0, 0, 0, 10], [255, 255, 255, 20]]], np.uint8)
    im = Image.frombytes("RGBA", (2, 1), data.tobytes())
    assert im.contrast_degenerate().tobytes_unpacked() == bytes([128, 128, 128, 10, 128, 128, 128, 20])
    g = Image.frombytes("RGB", (1, 1), bytes([200, 100, 0])).color_degenerate()
    assert g.mode == "RGB" and len(set(g.tobytes_unpacked())) == 1


@pytest.mark.parametrize("enhance", ["enhance_contrast", "enhance_color"])
def test_lab_band_a_is_a_colour_axis_not_alpha(enhance):
    lab = Image.frombytes("LAB", (3, 1), bytes([10, 5, 250, 200, 128, 3, 90, 0, 0]))
    same = getattr(lab, enhance)(1.0)
    assert same.mode == "LAB" and same.tobytes_unpacked() == lab.tobytes_unpacked()
    assert getattr(lab, enhance)(0.0).mode == "LAB"


def test_lab_contrast_degenerate_is_one_flat_colour():
    lab = Image.frombytes("LAB", (3, 1), bytes([10, 5, 250, 200, 128, 3, 90, 0, 0]))
    flat = lab.contrast_degenerate()
    assert flat.mode == "LAB" and flat.size == (3, 1)
    px = flat.tobytes_unpacked()
    assert px[0:3] == px[3:6] == px[6:9]
