"""PNG files written by OpenCV (its encoder splits the image data into many
small IDAT chunks) decode back to exactly their pixels."""
import numpy as np
import pytest

import _core_parallel as m

cv2 = pytest.importorskip("cv2")


def photo(width, height, channels, seed):
    """Smooth gradients with noise and a few flat patches."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, channels), np.float32)
    for c in range(channels):
        img[..., c] = 128 + 100 * np.sin(x * rng.uniform(0.002, 0.02) + c) * np.cos(y * rng.uniform(0.002, 0.02))
    for _ in range(6):
        x0, y0 = rng.integers(0, width), rng.integers(0, height)
        img[y0:y0 + rng.integers(20, 300), x0:x0 + rng.integers(20, 300)] = rng.uniform(0, 255, channels)
    img += rng.normal(0, 4.0, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


# (width, height, mode, compression level): the large RGBA and grey files
# are the shapes that once crashed the inflater between two IDAT chunks.
CASES = [
    (512, 512, "L", 9),
    (512, 512, "RGBA", 1),
    (1024, 768, "RGB", 6),
    (2048, 2048, "RGBA", 6),
    (2304, 1728, "RGBA", 1),
    (2304, 1728, "L", 6),
    (2304, 1728, "RGB", 9),
]


@pytest.mark.parametrize("width,height,mode,level", CASES, ids=lambda v: str(v))
def test_opencv_png_decodes_to_its_pixels(tmp_path, width, height, mode, level):
    channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    px = photo(width, height, channels, seed=width + height + level)
    stored = px[..., 0] if channels == 1 else px[..., [2, 1, 0, 3][:channels]]  # OpenCV's BGR order
    path = tmp_path / "photo.png"
    assert cv2.imwrite(str(path), stored, [cv2.IMWRITE_PNG_COMPRESSION, level])
    assert path.read_bytes().count(b"IDAT") > 8
    im = m.Image.open(str(path))
    im.load()
    assert (im.mode, im.size) == (mode, (width, height))
    assert im.tobytes_unpacked() == px.tobytes()
