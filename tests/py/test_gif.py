import io
import os
import shutil
import subprocess

import pytest

import _core_parallel as m

Image = m.Image
FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "gif")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def saved(im):
    b = io.BytesIO()
    im.save(b, "gif")
    return b.getvalue()


def magick_rgba(data):
    if shutil.which("convert") is None:
        pytest.skip("ImageMagick not installed")
    return subprocess.run(["convert", "gif:-", "-depth", "8", "rgba:-"], input=data,
                          capture_output=True, check=True).stdout


@pytest.mark.parametrize("name,mode,size,transparency", [
    ("depth1.gif", "P", (29, 13), None),
    ("depth8.gif", "P", (29, 13), None),
    ("interlaced.gif", "P", (23, 17), None),
    ("transparent.gif", "P", (24, 18), 1),
    ("frames.gif", "P", (16, 12), None),
])
def test_open_fixtures(name, mode, size, transparency):
    im = Image.open(io.BytesIO(fixture(name)))
    assert (im.format, im.mode, im.size) == ("GIF", mode, size)
    assert im.compatibility_info().get("transparency") == transparency
    assert len(im.tobytes_unpacked()) == size[0] * size[1]


def test_grey_ramp_opens_as_l_and_keeps_its_mode():
    # Four levels 0..3 form a grey ramp once written: the file reads as "L"
    # before and after loading.
    data = saved(Image.frombytes("L", (4, 2), bytes([0, 1, 2, 3, 3, 2, 1, 0])))
    im = Image.open(io.BytesIO(data))
    assert im.mode == "L"
    assert im.tobytes_unpacked() == bytes([0, 1, 2, 3, 3, 2, 1, 0])
    assert im.mode == "L"


def test_first_image_smaller_than_the_screen_sits_on_the_canvas():
    # A 1 x 1 image at (1, 1) of a 3 x 2 screen with background entry 1: the
    # opened image is the screen's size and its bytes say so.
    table = bytes([0, 0, 0, 255, 0, 0])
    data = (b"GIF89a" + bytes([3, 0, 2, 0, 0x80, 1, 0]) + table
            + bytes([0x2C, 1, 0, 1, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B]))
    im = Image.open(io.BytesIO(data))
    assert im.size == (3, 2)
    assert im.tobytes_unpacked() == bytes([1, 1, 1, 1, 0, 1])


def rgba_of(mode, raw, size):
    n = size[0] * size[1]
    if mode == "1":
        bits = []
        stride = (size[0] + 7) // 8
        for y in range(size[1]):
            for x in range(size[0]):
                bits.append(255 if raw[y * stride + x // 8] & (0x80 >> (x % 8)) else 0)
        return b"".join(bytes([v, v, v, 255]) for v in bits)
    if mode == "L":
        return b"".join(bytes([v, v, v, 255]) for v in raw)
    if mode == "RGB":
        return b"".join(raw[3 * i:3 * i + 3] + b"\xff" for i in range(n))
    return raw


@pytest.mark.parametrize("mode,size,raw,reopened", [
    ("1", (10, 3), bytes([0b10110000, 0b01000000] * 3), "P"),
    # All 256 levels make a grey ramp, which reads back as "L".
    ("L", (16, 16), bytes((i * 37) % 256 for i in range(256)), "L"),
    ("L", (3, 2), bytes([200, 7, 200, 9, 9, 7]), "P"),
    ("RGB", (20, 17), bytes((i * 53) % 256 for i in range(20 * 17 * 3)), "P"),
    ("RGB", (5, 2), bytes([9, 8, 7] * 5 + [200, 100, 0] * 5), "P"),
    # Colours in separate octree cells and alpha 0 or 255 come back exactly.
    ("RGBA", (6, 1), bytes([32, 16, 0, 255, 64, 48, 96, 255, 7, 7, 7, 0,
                            32, 16, 0, 255, 224, 240, 128, 255, 1, 2, 3, 0]), "P"),
])
def test_save_reopens_to_the_same_pixels(mode, size, raw, reopened):
    im = Image.frombytes(mode, size, raw)
    data = saved(im)
    assert data[:6] == (b"GIF89a" if mode == "RGBA" else b"GIF87a")
    back = Image.open(io.BytesIO(data))
    assert (back.mode, back.size) == (reopened, size)
    want = rgba_of(mode, raw, size)
    if mode == "RGB" and len(set(raw[i:i + 3] for i in range(0, len(raw), 3))) > 256:
        pytest.fail("fixture has too many colours")
    got = magick_rgba(data)
    if mode == "RGBA":
        # Transparent pixels keep only their alpha.
        want = bytes(b if (i % 4 == 3 or want[i - i % 4 + 3]) else 0 for i, b in enumerate(want))
        got = bytes(b if (i % 4 == 3 or got[i - i % 4 + 3]) else 0 for i, b in enumerate(got))
        assert back.compatibility_info().get("transparency") is not None
    assert got == want


def test_save_paletted_keeps_palette_and_indices(tmp_path):
    original = fixture("depth3.gif")
    im = Image.open(io.BytesIO(original))
    data = saved(im)
    # Global tables: ours is the image's 256-entry palette.
    table = original[13:13 + 24]
    assert data[13:13 + 24] == table
    assert Image.open(io.BytesIO(data)).tobytes_unpacked() == im.tobytes_unpacked()
    path = tmp_path / "out.gif"
    im.save(path, None)
    assert path.read_bytes() == data


def test_save_many_colours_is_a_valid_file(tmp_path):
    raw = bytes((x * 3 + y * 7 + c * 50) % 256 for y in range(40) for x in range(50) for c in range(3))
    data = saved(Image.frombytes("RGB", (50, 40), raw))
    assert data[10] & 0x87 == 0x87  # 256-entry global table
    assert len(magick_rgba(data)) == 50 * 40 * 4
    if shutil.which("giftext"):
        path = tmp_path / "many.gif"
        path.write_bytes(data)
        subprocess.run(["giftext", str(path)], capture_output=True, check=True)


@pytest.mark.parametrize("mode", ["LA", "CMYK", "I;16", "I", "F"])
def test_unwritable_modes(mode):
    with pytest.raises(OSError) as info:
        Image.new(mode, (2, 2)).save(io.BytesIO(), "GIF")
    assert info.value.args == ("cannot write mode %s as GIF" % mode,)


def test_broken_files():
    data = fixture("interlaced.gif")
    with pytest.raises(OSError):
        Image.open(io.BytesIO(data[:-1])).load()
    with pytest.raises(ValueError):
        Image.open(io.BytesIO(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"))



CHILD = r"""
import io, resource, sys
import _core_parallel as m
with open(sys.argv[1], "rb") as f:
    data = f.read()
im = m.Image.open(io.BytesIO(data))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
im.load()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def test_later_frames_are_checked_then_dropped(tmp_path):
    import sys
    w, h = 3000, 2000
    one = saved(Image.frombytes("L", (w, h), bytes(w * h)))
    block = one[25:-1]  # after the header and its four-entry table, before the trailer

    def peak_kib(frames):
        path = tmp_path / f"{frames}.gif"
        path.write_bytes(one[:25] + block * frames + b";")
        out = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                             check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        return int(out.stdout)

    frame_kib = w * h // 1024
    one_frame, forty = peak_kib(1), peak_kib(40)
    # Decoding keeps the first image and one later image at a time.
    assert forty < one_frame + frame_kib + 1024
    assert forty < 4 * frame_kib
