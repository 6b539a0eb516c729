"""Writing WebP: the default (lossy) road is not built yet; the test-only
_webp_encode hook reaches the lossless road and the metadata container."""
import io
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image


def pixels(mode, size, seed=1):
    w, h = size
    rng = np.random.default_rng(seed)
    bands = {"1": 1, "L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}[mode]
    px = (rng.integers(0, 6, (h, w, bands)) * 51).astype(np.uint8)
    if mode == "1":
        return np.packbits(px[..., 0] > 128, axis=1).tobytes(), px[..., 0] > 128
    return px.tobytes(), px


def expected_rgb(mode, px):
    """The 8-bit RGB or RGBA pixels the encoder writes for a mode."""
    if mode == "1":
        return np.repeat((px * 255).astype(np.uint8)[..., None], 3, axis=-1)
    if mode == "L":
        return np.repeat(px, 3, axis=-1)
    if mode == "LA":
        return np.concatenate([np.repeat(px[..., :1], 3, axis=-1), px[..., 1:]], axis=-1)
    if mode == "CMYK":
        k = 255 - px[..., 3:].astype(np.uint32)
        return (((255 - px[..., :3].astype(np.uint32)) * k + 127) // 255).astype(np.uint8)
    return px


def test_default_save_is_lossy_and_not_available_yet():
    with pytest.raises(OSError) as e:
        Image.new("RGB", (4, 4)).save(io.BytesIO(), format="WEBP")
    assert str(e.value).endswith("WEBP encoding is not available in this build")


@pytest.mark.parametrize("mode", ["1", "L", "LA", "RGB", "RGBA", "CMYK"])
def test_lossless_round_trip(mode):
    size = (23, 9)
    data, px = pixels(mode, size)
    im = Image.frombytes(mode, size, data)
    webp = m._webp_encode(im, lossless=True)
    assert webp[:4] == b"RIFF" and webp[12:16] == b"VP8L"
    assert m._webp_encode(im, lossless=True, quality=3, method=0) == webp
    back = Image.open(io.BytesIO(webp))
    want = expected_rgb(mode, px)
    assert back.size == size
    assert back.mode == ("RGBA" if want.shape[-1] == 4 else "RGB")
    assert back.tobytes_unpacked() == want.tobytes()


@pytest.mark.parametrize("mode", ["I", "F"])
def test_wide_modes_are_refused(mode):
    for options in ({}, {"lossless": True}):
        with pytest.raises(OSError) as e:
            m._webp_encode(Image.new(mode, (2, 2)), **options)
        assert str(e.value).endswith("WebP encoder does not support this image mode")


@pytest.mark.parametrize("options, message", [
    ({"quality": 101}, "WebP quality must be between 0 and 100"),
    ({"method": 7}, "WebP method must be between 0 and 6"),
    ({"quality": 101, "method": 7}, "WebP quality must be between 0 and 100"),
])
def test_option_ranges(options, message):
    with pytest.raises(OSError) as e:
        m._webp_encode(Image.new("RGB", (2, 2)), lossless=True, **options)
    assert str(e.value).endswith(message)


@pytest.mark.skipif(not shutil.which("webpinfo") or not shutil.which("dwebp"), reason="webp tools not installed")
def test_metadata_file_passes_peer_tools(tmp_path):
    data, px = pixels("RGBA", (31, 17), seed=4)
    webp = m._webp_encode(Image.frombytes("RGBA", (31, 17), data), lossless=True, icc=b"\x01" * 5,
                          exif=b"Exif\0\0MM", xmp=b"<x/>")
    path = tmp_path / "a.webp"
    path.write_bytes(webp)
    info = subprocess.run(["webpinfo", str(path)], check=True, capture_output=True, text=True).stdout
    order = [info.index("Chunk " + tag) for tag in ("VP8X", "ICCP", "VP8L", "EXIF", "XMP ")]
    assert order == sorted(order)
    pam = subprocess.run(["dwebp", "-quiet", str(path), "-pam", "-o", "-"], check=True, capture_output=True).stdout
    assert pam.endswith(px.tobytes())
