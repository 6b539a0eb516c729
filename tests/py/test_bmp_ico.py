import io
import os
import shutil
import struct
import subprocess

import pytest

import _core_parallel as m

Image = m.Image
FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
BANDS = {"L": 1, "P": 1, "RGB": 3, "RGBA": 4, "LA": 2}


def sample(mode, size):
    if mode == "1":
        rows = (size[0] + 7) // 8
        return bytes((i * 73 + 5) % 256 for i in range(rows * size[1]))
    return bytes((i * 37 + i // 5) % 256 for i in range(size[0] * size[1] * BANDS[mode]))


def saved(im, fmt):
    out = io.BytesIO()
    im.save(out, fmt)
    return out.getvalue()


@pytest.mark.parametrize("mode,fmt,back", [
    ("1", "bmp", "L"), ("L", "bmp", "L"), ("P", "bmp", "P"), ("RGB", "bmp", "RGB"),
    ("RGBA", "bmp", "RGB"),
    ("1", "ico", "L"), ("L", "ico", "L"), ("P", "ico", "P"), ("RGB", "ico", "RGB"),
    ("RGBA", "ico", "RGBA"), ("LA", "ico", "LA"),
])
def test_save_reopens_with_the_same_pixels(mode, fmt, back):
    for size in [(5, 3), (256, 2)] if fmt == "ico" else [(5, 3), (33, 4)]:
        im = Image.frombytes(mode, size, sample(mode, size))
        again = Image.open(io.BytesIO(saved(im, fmt)))
        assert (again.mode, again.size, again.format) == (back, size, fmt.upper())
        pixels = im.tobytes_unpacked()
        if mode == "RGBA" and back == "RGB":  # 32-bit uncompressed BMP rows read as RGB
            pixels = b"".join(pixels[i:i + 3] for i in range(0, len(pixels), 4))
        assert again.tobytes_unpacked() == pixels


def test_save_refusals():
    with pytest.raises(OSError, match="^cannot write mode LA as BMP$"):
        saved(Image.new("LA", (2, 2)), "bmp")
    with pytest.raises(OSError, match="^invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels$"):
        saved(Image.new("RGB", (257, 1)), "ico")


def test_open_files_by_extension(tmp_path):
    for name, mode, size in [("bmp/im-bmp3-8.bmp", "P", (9, 6)), ("bmp/im-bmp3-1.bmp", "1", (11, 4)),
                             ("bmp/im-v5-32-bitfields.bmp", "RGBA", (6, 4)),
                             ("ico/im-bitmaps.ico", "RGBA", (32, 32))]:
        im = Image.open(os.path.join(FIXTURES, name))
        assert (im.mode, im.size, im.format) == (mode, size, name[:3].upper())
    # A cursor: one 24-bit bitmap entry with its hotspot, rows bottom-up.
    dib = struct.pack("<IiiHHIIiiII", 40, 2, 4, 1, 24, 0, 0, 0, 0, 0, 0)
    dib += bytes([1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0]) + bytes(8)
    cur = struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", 2, 2, 0, 0, 1, 1, len(dib), 22) + dib
    path = tmp_path / "arrow.cur"
    path.write_bytes(cur)
    im = Image.open(path)
    assert (im.mode, im.size, im.format) == ("RGB", (2, 2), "ICO")
    assert im.tobytes_unpacked() == bytes([9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4])


@pytest.mark.parametrize("size", [(16385, 2), (3, 16385), (16384, 1)])
def test_bmp_past_the_readers_side_limit_is_written_and_refused_by_name(size):
    # Such a file is valid: a peer reads it, so the save keeps it and the
    # refusal on reading names the limit.
    cv2 = pytest.importorskip("cv2")
    import numpy as np
    im = Image.frombytes("L", size, sample("L", size))
    data = saved(im, "bmp")
    peer = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE)
    assert peer.shape == (size[1], size[0]) and peer.tobytes() == im.tobytes_unpacked()
    back = Image.open(io.BytesIO(data))
    assert back.size == size
    if max(size) <= 16384:
        assert back.tobytes_unpacked() == im.tobytes_unpacked()
        return
    with pytest.raises(OSError) as info:
        back.load()
    assert str(info.value) == ("unsupported Bmp: decode: BMP images wider or taller than 16384 pixels are "
                               "unsupported; this one is %dx%d" % size)


def test_cut_bmp_fails_when_read():
    data = open(os.path.join(FIXTURES, "bmp", "im-bmp3-24.bmp"), "rb").read()
    im = Image.open(io.BytesIO(data[:100]))
    assert (im.mode, im.size) == ("RGB", (7, 5))
    with pytest.raises(OSError, match="^cannot load this image$"):
        im.tobytes_unpacked()


@pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick is not installed")
@pytest.mark.parametrize("mode,fmt,raw", [
    ("RGB", "bmp", "rgb"), ("L", "bmp", "gray"),
    ("RGBA", "ico", "rgba"), ("RGB", "ico", "rgb"),
])
def test_imagemagick_reads_our_files_to_our_pixels(tmp_path, mode, fmt, raw):
    size = (13, 7)
    im = Image.frombytes(mode, size, sample(mode, size))
    path = tmp_path / ("ours." + fmt)
    path.write_bytes(saved(im, fmt))
    seen = subprocess.run(["convert", str(path), "-depth", "8", raw + ":-"], check=True,
                          capture_output=True).stdout
    assert seen == im.tobytes_unpacked()


@pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick is not installed")
def test_imagemagick_reads_our_palette_files(tmp_path):
    # A palette file read and written again keeps the colours of its source.
    source = os.path.join(FIXTURES, "bmp", "im-bmp3-8")
    im = Image.open(source + ".bmp")
    assert im.mode == "P"
    path = tmp_path / "ours.bmp"
    path.write_bytes(saved(im, "bmp"))
    seen = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True,
                          capture_output=True).stdout
    assert seen == open(source + ".out", "rb").read()


def icon_file(kind, dib, size=(2, 2)):
    """A one-entry icon (kind 1) or cursor (kind 2) file around a bitmap."""
    return (struct.pack("<HHH", 0, kind, 1) +
            struct.pack("<BBBBHHII", size[0], size[1], 0, 0, 1, 32 if kind == 1 else 1, len(dib), 22) + dib)


# Rows bottom-up, blue, green, red, alpha.
BGRA_ROWS = bytes([1, 2, 3, 40, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 128])
RGBA_TOP_DOWN = bytes([9, 8, 7, 255, 12, 11, 10, 128, 3, 2, 1, 40, 6, 5, 4, 0])


@pytest.mark.parametrize("header", [40, 108])
def test_32_bit_cursor_keeps_its_alpha_like_an_icon(tmp_path, header):
    dib = struct.pack("<IiiHHIIiiII", header, 2, 4, 1, 32, 0, 0, 0, 0, 0, 0).ljust(header, b"\0")
    dib += BGRA_ROWS + bytes(8)  # the AND mask, which 32-bit bitmaps do not use
    cursor = Image.open(io.BytesIO(icon_file(2, dib)))
    assert (cursor.mode, cursor.size) == ("RGBA", (2, 2))
    assert cursor.tobytes_unpacked() == RGBA_TOP_DOWN
    if header == 40:  # the peer reads only the plain header in a cursor
        icon = Image.open(io.BytesIO(icon_file(1, dib)))
        assert (icon.mode, icon.tobytes_unpacked()) == ("RGBA", RGBA_TOP_DOWN)
        if shutil.which("convert"):
            path = tmp_path / "arrow.cur"
            path.write_bytes(icon_file(2, dib))
            peer = subprocess.run(["convert", str(path), "-depth", "8", "rgba:-"], check=True,
                                  capture_output=True).stdout
            assert peer == RGBA_TOP_DOWN
