"""Colour strings on Image.new, and the Lab conversion against peers on greys."""
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m


def pixel_bytes(mode, color, size=(1, 1)):
    return m.Image.new(mode, size, color).tobytes_unpacked()


@pytest.mark.parametrize("mode, color, expected", [
    ("RGB", "#FF0000", b"\xff\x00\x00"),
    ("RGB", "rgb(1, 2, 3)", b"\x01\x02\x03"),
    ("RGB", "hsl(120, 100%, 25%)", b"\x00\x80\x00"),
    ("RGBA", "#01020304", b"\x01\x02\x03\x04"),
    ("RGBA", "RGBA(255, 0, 0, 128)", b"\xff\x00\x00\x80"),
    ("L", "red", b"\xff"),  # byte 0 of the colour, as for a four-tuple
    ("LA", "rebeccapurple", b"\x66\xff"),
])
def test_new_with_colour_text(mode, color, expected):
    assert pixel_bytes(mode, color) == expected


def test_new_palette_image_with_colour_text():
    im = m.Image.new("P", (2, 1), "blue")
    assert im.tobytes_unpacked() == b"\x00\x00"


@pytest.mark.parametrize("color, message", [
    (" red", "unknown color specifier: ' red'"),
    ("FF0000", "unknown color specifier: 'ff0000'"),
    ("", "unknown color specifier: ''"),
    ("re\0d", "unknown color specifier: 're\0d'"),
    ("x" * 101, "color specifier is too long"),
    ("rgb(" + "9" * 9996 + ")", "color specifier is too long"),
    ("\udcff", "unknown color specifier: '\ufffd\ufffd\ufffd'"),
])
def test_bad_colour_text(color, message):
    with pytest.raises(ValueError) as e:
        m.Image.new("L", (1, 1), color)
    assert str(e.value) == message


needs_hooks = pytest.mark.skipif(not hasattr(m, "_lab_from_rgb"), reason="test build only")


def greys():
    return np.repeat(np.arange(256, dtype=np.uint8), 3)


@needs_hooks
def test_lab_greys_against_opencv():
    cv2 = pytest.importorskip("cv2")
    ours = np.frombuffer(m._lab_from_rgb(greys().tobytes()), np.uint8).reshape(256, 3)
    theirs = cv2.cvtColor(greys().reshape(1, 256, 3), cv2.COLOR_RGB2Lab).reshape(256, 3)
    # Its white is D65, so only the lightness of greys is comparable.
    assert np.abs(ours[:, 0].astype(int) - theirs[:, 0]).max() <= 1
    assert not ours[:, 1:].any()


@needs_hooks
@pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick is missing")
def test_lab_greys_against_imagemagick():
    out = subprocess.run(
        ["convert", "-size", "256x1", "-depth", "8", "rgb:-", "-colorspace", "Lab",
         "-set", "colorspace", "sRGB", "-depth", "8", "rgb:-"],
        input=greys().tobytes(), capture_output=True, check=True).stdout
    theirs = np.frombuffer(out, np.uint8).reshape(256, 3)
    ours = np.frombuffer(m._lab_from_rgb(greys().tobytes()), np.uint8).reshape(256, 3)
    assert np.abs(ours[:, 0].astype(int) - theirs[:, 0]).max() <= 1


@needs_hooks
def test_lab_hook_reports_bad_input():
    with pytest.raises(Exception, match="tightly packed RGB8 input"):
        m._lab_from_rgb(b"\x00" * 7)
