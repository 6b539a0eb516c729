"""getrgb, getcolor and the palette helpers."""
import os

import pytest

import _core_parallel as m


@pytest.mark.parametrize("text, want", [
    ("RGBA(1, 2, 3, 4)", (1, 2, 3, 4)),
    ("rgb(300, 2, 3)", (300, 2, 3)),
    ("#11223344", (0x11, 0x22, 0x33, 0x44)),
    ("#112233", (0x11, 0x22, 0x33)),
    ("#1234", (0x11, 0x22, 0x33, 0x44)),
    ("#123", (0x11, 0x22, 0x33)),
    ("red", (255, 0, 0)),
])
def test_getrgb_keeps_alpha_only_when_written(text, want):
    assert m.getrgb(text) == want


@pytest.mark.parametrize("mode, want", [
    ("L", 76), ("1", 76), ("I;16B", 76), ("LA", (76, 255)), ("PA", (255, 0, 0, 255)),
    ("RGBA", (255, 0, 0, 255)), ("RGB", (255, 0, 0)), ("P", (255, 0, 0)),
    ("HSV", (0, 255, 255)),
])
def test_getcolor_of_red(mode, want):
    assert m.getcolor("red", mode) == want


@pytest.mark.parametrize("text, want", [
    ("  RGBA(1, 2, 3, 4) ", (1, 2, 3, 4)),
    ("\t#11223344\n", (0x11, 0x22, 0x33, 0x44)),
    ("\u3000Red\u00a0", (255, 0, 0)),
    (" rgb(300, 2, 3) ", (300, 2, 3)),
])
def test_reported_colours_ignore_surrounding_space(text, want):
    assert m.getrgb(text) == want
    for mode in ("RGBA", "L", "HSV"):
        assert m.getcolor(text, mode) == m.getcolor(text.strip(), mode)


@pytest.mark.parametrize("text", [" ", "\t\n", "re d", " #12 3"])
def test_space_inside_or_alone_is_still_refused(text):
    with pytest.raises(ValueError, match="^unknown color specifier: "):
        m.getrgb(text)
    with pytest.raises(ValueError, match="^unknown color specifier: "):
        m.getcolor(text, "RGB")


def test_getcolor_errors():
    assert m.getcolor("#00ff00", "HSV") == (85, 255, 255)
    with pytest.raises(KeyError) as e:
        m.getcolor("red", "XYZ")
    assert e.value.args == ("XYZ",)
    with pytest.raises(ValueError, match="^unknown color specifier: "):
        m.getcolor("nonsense", "L")
    with pytest.raises(TypeError, match="argument 'mode' must be str"):
        m.getcolor("red", 1)


def test_palette_getcolor_append():
    assert m.palette_getcolor_append(b"", 1, 2, 3, 255, "RGB") == 0
    assert m.palette_getcolor_append(bytes([1, 2, 3]), 1, 2, 3, 0, "RGB") == 0
    assert m.palette_getcolor_append([9, 9, 9], 1, 2, 3, 255, "RGB") == 1
    assert m.palette_getcolor_append(bytes([1, 2, 3, 9]), 1, 2, 3, 4, "RGBA") == 1
    full = bytes(b for i in range(256) for b in (i, i, 0))
    assert m.palette_getcolor_append(full, 7, 7, 0, 255, "RGB") == 7
    with pytest.raises(ValueError, match="^cannot allocate more than 256 colors$"):
        m.palette_getcolor_append(full, 1, 2, 3, 255, "RGB")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        m.palette_getcolor_append(b"", 1, 256, 3, 255, "RGB")
    with pytest.raises(TypeError, match="'palette'"):
        m.palette_getcolor_append("abc", 1, 2, 3, 255, "RGB")


@pytest.mark.parametrize("palette, color, mode, want", [
    (b"", (1, 2, 3), "RGBA", (bytes([1, 2, 3, 255]), 0)),
    (b"", [1, 2, 3, 255], "RGB", (bytes([1, 2, 3]), 0)),
    (bytes([1, 2, 3]), (1, 2, 3), "RGB", (bytes([1, 2, 3]), 0)),
    (bytes([1, 2, 3]), (), "RGB", (bytes([1, 2, 3]), 1)),
    (b"", (1, 2, 3, 128), "RGB", "cannot add non-opaque RGBA color to RGB palette"),
    (b"", "red", "RGB", "unknown color specifier: 'red'"),
    (b"", [1, 300, 3], "RGB", "unknown color specifier: [1, 300, 3]"),
    (b"", 5, "RGB", "unknown color specifier: 5"),
])
def test_palette_getcolor_validate(palette, color, mode, want):
    if isinstance(want, str):
        with pytest.raises(ValueError) as e:
            m.palette_getcolor_validate(palette, color, mode)
        assert str(e.value) == want
    else:
        assert m.palette_getcolor_validate(palette, color, mode) == want


def test_palette_text():
    text = m.palette_to_text(b"", "RGB")
    lines = text.split("\n")
    assert text.endswith("\n") and len(lines) == 259 and lines[-1] == ""
    assert lines[:3] == ["# Palette", "# Mode: RGB", "0 0 0 0"] and lines[257] == "255 0 0 0"
    p = m.palette_to_text(bytes([5, 6]), "P").split("\n")
    assert p[2:5] == ["0 5", "1 6", "2 0"]
    assert m.palette_to_text([1, 2, 3, 4, 5], "RGBA").split("\n")[2:4] == ["0 1 2 3 4", "1 5 0 0 0"]


def test_palette_save_to_file(tmp_path):
    path = tmp_path / "pal.txt"
    path.write_text("old content that is longer than nothing" * 1000)
    assert m.palette_save_to_file(bytes([1, 2, 3]), "RGB", str(path)) is None
    assert path.read_text() == m.palette_to_text(bytes([1, 2, 3]), "RGB")

    missing = tmp_path / "no" / "pal.txt"
    with pytest.raises(OSError) as e:
        m.palette_save_to_file(b"", "RGB", str(missing))
    assert str(e.value).startswith("Cannot write palette file: ")
    assert str(e.value).endswith("(os error 2)")
    assert not missing.exists()
    with pytest.raises(TypeError, match="'fp' must be str"):
        m.palette_save_to_file(b"", "RGB", path)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_palette_save_failure_mid_write_raises():
    with pytest.raises(OSError, match="^Cannot write palette file: .*\\(os error 28\\)$"):
        m.palette_save_to_file(b"", "RGB", "/dev/full")
