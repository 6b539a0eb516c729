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
    with pytest.raises(OSError, match="^cannot write mode P as TIFF$"):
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


# ---- files whose samples need their tags read ---------------------------------

def tiff_file(width, height, strips, tags, big_endian=False, tiles=None):
    """A one-directory TIFF. `strips` (or `tiles`) are the payload blocks;
    `tags` maps tag -> (type, values). Offsets and counts are filled in."""
    order = ">" if big_endian else "<"
    blocks = tiles if tiles is not None else strips
    body = b""
    offsets = []
    for b in blocks:
        offsets.append(8 + len(body))
        body += b + b"\0" * (len(b) % 2)
    tags = dict(tags)
    tags[256] = (4, [width])
    tags[257] = (4, [height])
    tags[324 if tiles is not None else 273] = (4, offsets)
    tags[325 if tiles is not None else 279] = (4, [len(b) for b in blocks])
    size = {1: 1, 3: 2, 4: 4}
    fmt = {1: "B", 3: "H", 4: "I"}
    directory_at = 8 + len(body)
    extra_at = directory_at + 2 + 12 * len(tags) + 4
    entries, extra = b"", b""
    for tag in sorted(tags):
        typ, values = tags[tag]
        raw = struct.pack(order + fmt[typ] * len(values), *values)
        if len(raw) <= 4:
            field = raw.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", extra_at + len(extra))
            extra += raw
        entries += struct.pack(order + "HHI", tag, typ, len(values)) + field
    head = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(order + "I", directory_at)
    return head + body + struct.pack(order + "H", len(tags)) + entries + b"\0\0\0\0" + extra


SIGNED = [0, 1, -1, -2149, 32767, -32768, 1234, -7]


@pytest.mark.parametrize("big_endian", [False, True])
def test_signed_16_bit_samples_open_as_i_with_their_values(big_endian):
    order = ">" if big_endian else "<"
    data = tiff_file(4, 2, [struct.pack(order + "8h", *SIGNED)],
                     {258: (3, [16]), 262: (3, [1]), 277: (3, [1]), 339: (3, [2])}, big_endian)
    im = Image.open(io.BytesIO(data))
    assert (im.mode, im.size) == ("I", (4, 2))
    assert struct.unpack("<8i", im.tobytes_unpacked()) == tuple(SIGNED)


def test_unsigned_16_bit_samples_stay_i16():
    data = tiff_file(2, 1, [struct.pack("<2H", 63387, 5)], {258: (3, [16]), 262: (3, [1])})
    im = Image.open(io.BytesIO(data))
    assert im.mode == "I;16"
    assert im.tobytes_unpacked() == struct.pack("<2H", 63387, 5)


def test_16_bit_float_samples_are_refused():
    data = tiff_file(2, 1, [b"\x00\x3c\x00\xc0"], {258: (3, [16]), 262: (3, [1]), 339: (3, [3])})
    im = Image.open(io.BytesIO(data))
    assert im.mode == "F"
    with pytest.raises(OSError, match="16-bit floating-point TIFF samples are unsupported"):
        im.load()


@pytest.mark.skipif(shutil.which("tiffinfo") is None, reason="libtiff-tools missing")
def test_signed_file_is_one_the_peer_reads(tmp_path):
    path = tmp_path / "signed.tif"
    path.write_bytes(tiff_file(4, 2, [struct.pack("<8h", *SIGNED)],
                               {258: (3, [16]), 262: (3, [1]), 339: (3, [2])}))
    info = subprocess.run(["tiffinfo", str(path)], check=True, capture_output=True, text=True).stdout
    assert "Sample Format: signed integer" in info


def premultiplied(straight):
    out = bytearray(straight)
    for i in range(0, len(out), 4):
        a = out[i + 3]
        for c in range(3):
            out[i + c] = (out[i + c] * a + 127) // 255
    return bytes(out)


def test_associated_alpha_opens_as_rgba_premultiplied():
    straight = bytes([200, 100, 50, 255, 200, 100, 50, 128, 10, 250, 90, 64, 255, 255, 255, 0,
                      77, 66, 55, 1, 0, 0, 0, 255])
    stored = premultiplied(straight)
    data = tiff_file(3, 2, [stored], {258: (3, [8, 8, 8, 8]), 262: (3, [2]), 277: (3, [4]),
                                      338: (3, [1])})
    im = Image.open(io.BytesIO(data))
    assert im.mode == "RGBa"
    assert im.tobytes_unpacked() == stored
    # Conversion un-premultiplies exactly as it does for an RGBa image made in memory.
    want = Image.frombytes("RGBa", (3, 2), stored).convert("RGBA").tobytes_unpacked()
    assert im.convert("RGBA").tobytes_unpacked() == want
    # Unassociated alpha is still straight RGBA.
    data = tiff_file(3, 2, [straight], {258: (3, [8, 8, 8, 8]), 262: (3, [2]), 277: (3, [4]),
                                        338: (3, [2])})
    im = Image.open(io.BytesIO(data))
    assert (im.mode, im.tobytes_unpacked()) == ("RGBA", straight)


@pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick is not installed")
def test_associated_alpha_from_the_peer_converts_to_its_straight_pixels(tmp_path):
    w, h = 16, 8
    straight = bytes(v for i in range(w * h)
                     for v in ((i * 16) % 256, (i * 7) % 256, 255 - i, 255 if i % 5 == 0 else (i * 9) % 256))
    src = tmp_path / "src.rgba"
    src.write_bytes(straight)
    path = tmp_path / "assoc.tif"
    subprocess.run(["convert", "-size", f"{w}x{h}", "-depth", "8", f"rgba:{src}",
                    "-define", "tiff:alpha=associated", "-compress", "none", str(path)], check=True)
    info = subprocess.run(["tiffinfo", str(path)], capture_output=True, text=True).stdout
    if "assoc-alpha" not in info:
        pytest.skip("this ImageMagick writes no associated alpha")
    im = Image.open(str(path))
    assert im.mode == "RGBa"
    peer = subprocess.run(["convert", str(path), "-depth", "8", "rgba:-"], check=True,
                          capture_output=True).stdout
    ours = im.convert("RGBA").tobytes_unpacked()
    # Alpha is exact; colour is recovered from premultiplied bytes, so it can
    # only be compared where alpha keeps enough of it.
    for i in range(w * h):
        a = peer[4 * i + 3]
        assert ours[4 * i + 3] == a
        if a >= 32:
            tolerance = 255 // a + 1
            for c in range(3):
                assert abs(ours[4 * i + c] - peer[4 * i + c]) <= tolerance, (i, c)


# ---- subsampled YCbCr and bilevel tiles ---------------------------------------

def ycbcr_blocks(rgb, width, height, sub_h, sub_v):
    """Y, Cb, Cr of RGB rows (JPEG's full-range transform), packed in TIFF's
    blocks of sub_h x sub_v luma samples and one averaged Cb, Cr; edge
    pixels are repeated to fill the last blocks. Returns one byte string per
    row of blocks."""
    import numpy as np
    f = np.frombuffer(rgb, np.uint8).reshape(height, width, 3).astype(np.float64)
    y = 0.299 * f[..., 0] + 0.587 * f[..., 1] + 0.114 * f[..., 2]
    cb = -0.168736 * f[..., 0] - 0.331264 * f[..., 1] + 0.5 * f[..., 2] + 128
    cr = 0.5 * f[..., 0] - 0.418688 * f[..., 1] - 0.081312 * f[..., 2] + 128
    bw, bh = -(-width // sub_h), -(-height // sub_v)
    pad = ((0, bh * sub_v - height), (0, bw * sub_h - width))
    y, cb, cr = (np.pad(p, pad, mode="edge") for p in (y, cb, cr))
    byte = lambda v: int(np.clip(np.rint(v), 0, 255))
    rows = []
    for by in range(bh):
        row = bytearray()
        for bx in range(bw):
            window = (slice(by * sub_v, (by + 1) * sub_v), slice(bx * sub_h, (bx + 1) * sub_h))
            row += bytes(byte(v) for v in y[window].ravel())
            row += bytes([byte(cb[window].mean()), byte(cr[window].mean())])
        rows.append(bytes(row))
    return rows


def smooth_rgb(width, height):
    return bytes(v for yy in range(height) for xx in range(width)
                 for v in (min(255, xx * 8), min(255, yy * 6), max(0, 255 - 3 * (xx + yy))))


@pytest.mark.skipif(shutil.which("tiff2rgba") is None, reason="libtiff-tools missing")
@pytest.mark.parametrize("sub,tagged,layout", [
    ((2, 2), True, "strip"), ((2, 2), False, "strip"), ((2, 1), True, "strip"),
    ((4, 2), True, "strip"), ((4, 4), True, "strip"), ((1, 2), True, "strip"),
    ((2, 2), True, "deflate strips"), ((2, 2), True, "tiles"),
])
def test_subsampled_ycbcr_decodes_to_what_the_peer_reads(tmp_path, sub, tagged, layout):
    import zlib
    import numpy as np
    width, height = (32, 32) if layout == "tiles" else (29, 37)
    sub_h, sub_v = sub
    rows = ycbcr_blocks(smooth_rgb(width, height), width, height, sub_h, sub_v)
    tags = {258: (3, [8, 8, 8]), 262: (3, [6]), 277: (3, [3])}
    if tagged:
        tags[530] = (3, [sub_h, sub_v])
    if layout == "strip":
        data = tiff_file(width, height, [b"".join(rows)], tags)
    elif layout == "deflate strips":  # four block rows (8 image rows) a strip
        tags.update({259: (3, [8]), 278: (3, [4 * sub_v])})
        data = tiff_file(width, height, [zlib.compress(b"".join(rows[i:i + 4]))
                                         for i in range(0, len(rows), 4)], tags)
    else:  # 16 x 16 tiles of 8 x 8 blocks
        tags.update({322: (3, [16]), 323: (3, [16])})
        bw = 16 // sub_h
        tiles = [b"".join(rows[ty * 8 + r][tx * bw * 6:(tx + 1) * bw * 6] for r in range(8))
                 for ty in range(2) for tx in range(2)]
        data = tiff_file(width, height, None, tags, tiles=tiles)
    path = tmp_path / "ycbcr.tif"
    path.write_bytes(data)
    im = Image.open(str(path))
    assert (im.mode, im.size) == ("RGB", (width, height))
    ours = np.frombuffer(im.tobytes_unpacked(), np.uint8).astype(int)
    out = tmp_path / "peer.tif"
    subprocess.run(["tiff2rgba", "-c", "none", str(path), str(out)], check=True)
    peer = np.frombuffer(Image.open(str(out)).tobytes_unpacked(), np.uint8).reshape(-1, 4)[:, :3]
    diff = np.abs(ours - peer.ravel().astype(int))
    assert diff.mean() <= 3 and diff.max() <= 8, (diff.mean(), diff.max())


def test_ycbcr_subsampling_outside_the_format_is_refused():
    data = tiff_file(4, 4, [bytes(4 * 4 * 3)], {258: (3, [8, 8, 8]), 262: (3, [6]), 277: (3, [3]),
                                                530: (3, [3, 1])})
    with pytest.raises(OSError):
        Image.open(io.BytesIO(data)).load()


@pytest.mark.skipif(shutil.which("tiffcp") is None, reason="libtiff-tools missing")
@pytest.mark.parametrize("photometric,compression", [(1, "none"), (0, "none"), (1, "lzw"),
                                                     (1, "packbits")])
def test_one_bit_tiles_decode_like_strips(tmp_path, photometric, compression):
    width, height = 45, 21
    row_len = (width + 7) // 8
    rows = [bytes((x * 29 + y * 71 + (x ^ y)) % 256 for x in range(row_len)) for y in range(height)]
    rows = [r[:-1] + bytes([r[-1] & (0xFF << (8 - width % 8)) & 0xFF]) for r in rows]
    strips = tmp_path / "strips.tif"
    strips.write_bytes(one_bit_file(width, rows, photometric))
    tiled = tmp_path / "tiled.tif"
    subprocess.run(["tiffcp", "-c", compression, "-t", "-w", "16", "-l", "16", str(strips), str(tiled)],
                   check=True)
    info = subprocess.run(["tiffinfo", str(tiled)], capture_output=True, text=True).stdout
    assert "Tile Width: 16" in info
    im = Image.open(str(tiled))
    assert (im.mode, im.size) == ("1", (width, height))
    assert im.tobytes_unpacked() == Image.open(str(strips)).tobytes_unpacked()
    # And the pixels are the bits written, whatever the photometric.
    want = bytes((255 if (rows[y][x // 8] >> (7 - x % 8)) & 1 else 0) ^ (255 if photometric == 0 else 0)
                 for y in range(height) for x in range(width))
    assert im.convert("L").tobytes_unpacked() == want
