import io
import pathlib
import shutil
import struct
import subprocess

import pytest

import _core_parallel as m

Image = m.Image
FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "webp"
NAMES = sorted(p.stem for p in FIXTURES.glob("*.webp"))


def vp8l_size(data):
    """Width, height and alpha hint of the first VP8L header in the file."""
    at = data.index(b"VP8L") + 9
    bits = int.from_bytes(data[at:at + 4], "little")
    return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, bool(bits >> 28 & 1)


def riff(*chunks):
    body = b"WEBP"
    for code, payload in chunks:
        body += code + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) & 1)
    return b"RIFF" + struct.pack("<I", len(body)) + body


@pytest.mark.parametrize("name", NAMES)
def test_fixtures_decode_to_their_source_pixels(name):
    data = (FIXTURES / f"{name}.webp").read_bytes()
    expect = (FIXTURES / f"{name}.out").read_bytes()
    width, height, alpha = vp8l_size(data)
    im = Image.open(io.BytesIO(data))
    assert (im.format, im.size, im.mode) == ("WEBP", (width, height), "RGBA" if alpha else "RGB")
    assert im.tobytes_unpacked() == expect


@pytest.mark.skipif(shutil.which("dwebp") is None, reason="dwebp is not installed")
@pytest.mark.parametrize("name", NAMES)
def test_fixtures_match_dwebp(name, tmp_path):
    src = FIXTURES / f"{name}.webp"
    out = tmp_path / "peer.pam"
    subprocess.run(["dwebp", "-quiet", str(src), "-pam", "-o", str(out)], check=True)
    head, body = out.read_bytes().split(b"ENDHDR\n", 1)
    im = Image.open(src)
    ours = im.tobytes_unpacked()
    if im.mode == "RGB":
        body = b"".join(body[i:i + 3] for i in range(0, len(body), 4))
    assert ours == body


@pytest.mark.parametrize("name", ["rgb-z5", "rgba-z5", "meta"])
def test_damaged_files_fail_as_png_files_do(name):
    data = (FIXTURES / f"{name}.webp").read_bytes()
    expect = (FIXTURES / f"{name}.out").read_bytes()
    damaged = [data[:n] for n in range(len(data))]
    damaged += [data[:i] + bytes([data[i] ^ (1 << b)]) + data[i + 1:]
                for i in range(len(data)) for b in range(8)]
    outcomes = set()
    for d in damaged:
        try:
            im = Image.open(io.BytesIO(d))
        except ValueError as e:
            assert str(e) == "memory"
            outcomes.add("open")
            continue
        try:
            px = im.tobytes_unpacked()
        except OSError as e:
            assert type(e) is OSError
            # A failed decode is kept: every later read fails the same way.
            with pytest.raises(OSError) as again:
                im.load()
            assert str(again.value) == str(e)
            outcomes.add("load")
            continue
        assert len(px) == im.size[0] * im.size[1] * len(im.mode)
        if d == data[:len(d)]:
            assert px == expect  # a prefix that still holds the whole image
        outcomes.add("ok")
    assert {"open", "load"} <= outcomes


def test_header_over_the_pixel_limit_is_refused_at_open():
    header = (0x2F).to_bytes(1, "little") + (16383 | 10922 << 14).to_bytes(4, "little")
    with pytest.raises(ValueError, match="^memory$"):
        Image.open(io.BytesIO(riff((b"VP8L", header))))


def test_lossy_frame_without_header_bits_is_refused_at_load():
    frame = bytes([0, 0, 0, 0x9D, 0x01, 0x2A, 4, 0, 3, 0])
    im = Image.open(io.BytesIO(riff((b"VP8 ", frame))))
    assert (im.format, im.size, im.mode) == ("WEBP", (4, 3), "RGB")
    with pytest.raises(OSError) as info:
        im.load()
    assert str(info.value) == "cannot load this image"
