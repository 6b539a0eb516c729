import io
import os
import shutil
import struct
import subprocess

import pytest

import _core_parallel as m

Image = m.Image
HERE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "tiff")


def fixture(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def source_rgb():
    data = fixture("src.ppm")
    return data[data.index(b"255\n") + 4:]


def saved(im):
    out = io.BytesIO()
    im.save(out, "TIFF")
    return out.getvalue()


RGB_FILES = ["rgb-none.tif", "rgb-lzw.tif", "rgb-lzw-2.tif", "rgb-zip.tif", "rgb-zip-2.tif",
             "rgb-zip-32946.tif", "rgb-packbits.tif", "rgb-tiled.tif", "rgb-tiled-lzw-2.tif",
             "rgb-big-zip-2.tif", "rgb-little-lzw.tif", "rgb-r1-packbits.tif", "rgb-r3-lzw.tif",
             "two-pages.tif"]


@pytest.mark.parametrize("name", RGB_FILES)
def test_peer_files_decode_to_the_source(name):
    im = Image.open(io.BytesIO(fixture(name)))
    assert (im.mode, im.size, im.format) == ("RGB", (23, 17), "TIFF")
    assert im.tobytes_unpacked() == source_rgb()


@pytest.mark.parametrize("name,mode,reference", [
    ("cmyk.tif", "CMYK", "cmyk.cmyk"),
    ("gray16.tif", "I;16", "gray16.gray"),
    ("float32.tif", "F", "float32.gray"),  # big-endian file, little-endian samples out
    ("gray4.tif", "L", "gray4.gray"),
])
def test_peer_modes(name, mode, reference):
    im = Image.open(io.BytesIO(fixture(name)))
    assert im.mode == mode
    assert im.tobytes_unpacked() == fixture(reference)


def test_palette_file_indices_map_to_the_peer_colours():
    data = fixture("palette.tif")
    im = Image.open(io.BytesIO(data))
    assert im.mode == "P"
    # The colour map from the file itself: 3 x 16 SHORT values, high bytes kept.
    off = struct.unpack_from("<I", data, 4)[0]
    (n,) = struct.unpack_from("<H", data, off)
    cmap = None
    for i in range(n):
        tag, typ, count, value = struct.unpack_from("<HHII", data, off + 2 + 12 * i)
        if tag == 320:
            cmap = struct.unpack_from("<%dH" % count, data, value)
    entries = len(cmap) // 3
    indices = im.tobytes_unpacked()
    # The peer scales the 16-bit map values to 8 bits by dividing by 257.
    rgb = b"".join(bytes(cmap[c * entries + i] // 257 for c in range(3)) for i in indices)
    assert rgb == fixture("palette.rgb")


def one_bit_file(width, rows, photometric):
    data = b"".join(rows)
    entries = [(256, 3, 1, width), (257, 3, 1, len(rows)), (259, 3, 1, 1), (262, 3, 1, photometric),
               (273, 4, 1, 8), (278, 3, 1, len(rows)), (279, 4, 1, len(data))]
    directory = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries)
    return b"II*\0" + struct.pack("<I", 8 + len(data)) + data + directory + b"\0\0\0\0"


@pytest.mark.parametrize("photometric,pixels", [(0, b"\x00\xff\x00\xff\x00\xff"),
                                                (1, b"\xff\x00\xff\x00\xff\x00")])
def test_one_bit_files_open_as_mode_1(photometric, pixels):
    im = Image.open(io.BytesIO(one_bit_file(3, [b"\xa0", b"\x40"], photometric)))
    assert (im.mode, im.size) == ("1", (3, 2))
    assert im.tobytes_unpacked() == pixels


def sample(n):
    return bytes((i * 37 + i // 5) % 256 for i in range(n))


MODES = [("1", 1), ("L", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4), ("CMYK", 4), ("I;16", 2),
         ("F", 4), ("I", 4)]


@pytest.mark.parametrize("mode,bpp", MODES)
def test_save_round_trips(mode, bpp):
    size = (7, 3)
    if mode == "1":
        im = Image.frombytes(mode, size, bytes([0b10110000, 0b01000000, 0b11110000]))
    elif mode == "F":
        im = Image.frombytes(mode, size, b"".join(struct.pack("<f", i / 3) for i in range(21)))
    else:
        im = Image.frombytes(mode, size, sample(size[0] * size[1] * bpp))
    again = Image.open(io.BytesIO(saved(im)))
    assert again.mode == ("L" if mode == "1" else mode)
    assert again.size == size
    assert again.tobytes_unpacked() == im.tobytes_unpacked()


def test_palette_save_is_refused():
    with pytest.raises(OSError, match="TIFF cannot encode this image mode$"):
        saved(Image.new("P", (2, 2)))


@pytest.mark.skipif(shutil.which("tiffinfo") is None or shutil.which("tiff2rgba") is None,
                    reason="libtiff-tools missing")
@pytest.mark.parametrize("mode,bpp", [("L", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4)])
def test_peers_read_our_files(tmp_path, mode, bpp):
    size = (9, 4)
    data = bytearray(sample(size[0] * size[1] * bpp))
    if mode in ("LA", "RGBA"):  # the peer premultiplies unassociated alpha: keep it opaque
        data[bpp - 1::bpp] = b"\xff" * (size[0] * size[1])
    im = Image.frombytes(mode, size, bytes(data))
    path = tmp_path / "ours.tif"
    path.write_bytes(saved(im))
    subprocess.run(["tiffinfo", str(path)], check=True, capture_output=True)
    out = tmp_path / "rgba.tif"
    subprocess.run(["tiff2rgba", str(path), str(out)], check=True, capture_output=True)
    rgba = Image.open(str(out)).tobytes_unpacked()
    px = im.tobytes_unpacked()
    n = size[0] * size[1]
    grey = bpp <= 2
    for i in range(n):
        want = (px[i * bpp:i * bpp + 1] * 3 if grey else px[i * bpp:i * bpp + 3])
        assert rgba[4 * i:4 * i + 3] == want
    if shutil.which("convert"):
        raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True,
                             capture_output=True).stdout
        if mode == "RGB":
            assert raw == px


def test_every_prefix_errors_or_keeps_the_pixels():
    for name in ["rgb-lzw-2.tif", "rgb-tiled-lzw-2.tif", "rgb-zip.tif"]:
        data = fixture(name)
        full = Image.open(io.BytesIO(data)).tobytes_unpacked()
        for n in range(len(data)):
            try:
                im = Image.open(io.BytesIO(data[:n]))
                pixels = im.tobytes_unpacked()
            except (OSError, ValueError):
                continue
            assert pixels == full, (name, n)
