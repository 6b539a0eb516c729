import io
import shutil
import subprocess

import pytest

import _core_parallel as m
from pngmake import png, rgb_png, truncated_rgb_png

Image = m.Image


def opened(data):
    return Image.open(io.BytesIO(data))


def paletted_png(trns):
    return png(2, 1, 3, [bytes([0, 1])], palette=[9, 8, 7, 1, 2, 3, 5, 5, 5], trns=trns)


def test_load_decodes_in_place_and_keeps_format():
    data, pixels = rgb_png()
    im = opened(data)
    assert im.load() is None
    assert (im.format, im.mode, im.tobytes_unpacked()) == ("PNG", "RGB", pixels)


def test_load_failure_keeps_the_image_and_repeats():
    im = opened(truncated_rgb_png())
    for _ in range(2):
        with pytest.raises(OSError, match="^cannot load this image$"):
            im.load()
    assert (im.size, im.format) == ((40, 40), "PNG")


def test_verify_checks_structure_without_decoding():
    im = opened(truncated_rgb_png())
    texts = set()
    for _ in range(2):
        with pytest.raises(OSError) as info:
            im.verify()
        texts.add(str(info.value))
    assert len(texts) == 1 and "truncated" in next(iter(texts))
    assert opened(rgb_png()[0]).verify() is None
    assert Image.new("L", (1, 1)).verify() is None
    with pytest.raises(ValueError, match="^memory$"):
        Image.open(io.BytesIO(b"\x89PNG\r\n\x1a\n" + b"\0" * 40))


def test_seek_tell_close():
    im = Image.new("L", (1, 1))
    assert (im.tell(), im.seek(0), im.tell()) == (0, None, 0)
    with pytest.raises(EOFError, match="^no more images in file$"):
        im.seek(1)
    with pytest.raises((OverflowError, TypeError), match="frame"):
        im.seek(-1)
    assert im.close() is None
    assert im.tobytes_unpacked() == b"\x00"  # still usable


@pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick missing")
@pytest.mark.parametrize("name, extra", [("anim.gif", []), ("anim.webp", ["-define", "webp:lossless=true"]),
                                         ("pages.tif", ["-depth", "8", "-compress", "none"])])
def test_a_file_of_several_frames_reads_as_its_first(tmp_path, name, extra):
    path = str(tmp_path / name)
    subprocess.run(["convert", "-size", "3x2", "xc:#ff0000", "xc:#0000ff", "-delay", "10", *extra, path],
                   check=True, timeout=60)
    frames = subprocess.run(["identify", path], check=True, capture_output=True, text=True).stdout
    assert len(frames.splitlines()) == 2
    im = Image.open(path)
    assert im.convert("RGB").tobytes_unpacked() == bytes([255, 0, 0]) * 6
    assert (im.seek(0), im.tell()) == (None, 0)
    with pytest.raises(EOFError, match="^no more images in file$"):
        im.seek(1)


def test_copy_forgets_format_clone_keeps_it():
    im = opened(rgb_png()[0])
    assert im.copy().format is None
    assert im._clone_handle().format == "PNG"
    assert im.copy().tobytes_unpacked() == im.tobytes_unpacked()


def test_metadata_of_a_png():
    im = opened(rgb_png()[0])
    assert (im.getexif(), im.getxmp(), im.get_child_images()) == (b"", {}, [])
    assert im.compatibility_info() == {}


@pytest.mark.parametrize("trns,expected", [
    ([255, 0, 255], 1),
    ([255, 0, 0], b"\xff\x00\x00"),
    ([255, 128, 255], b"\xff\x80\xff"),
])
def test_pending_transparency_in_compatibility_info(trns, expected):
    im = opened(paletted_png(trns))
    assert im.mode == "P"
    assert im.compatibility_info() == {"transparency": expected}
    im.load()
    assert im.compatibility_info() == {"transparency": expected}
    assert im.copy().compatibility_info() == {"transparency": expected}


def test_converted_compatibility_info():
    im = opened(paletted_png([255, 0, 255]))
    assert im.converted_compatibility_info("RGB") == {"transparency": (1, 2, 3)}
    assert im.converted_compatibility_info("L") == {"transparency": 2}
    assert im.converted_compatibility_info("RGBA") == {}
    alpha_bytes = opened(paletted_png([255, 0, 0]))
    assert alpha_bytes.converted_compatibility_info("RGB") == {}
    assert Image.new("RGB", (1, 1)).converted_compatibility_info("L") == {}
    with pytest.raises(TypeError, match="target_mode"):
        im.converted_compatibility_info(1)
