"""Photo-like test pixels shared by the DEFLATE benchmarks."""
import numpy as np


def photo_pixels(nbytes, seed=7):
    """RGB rows of smooth gradients and shapes with sensor-like noise."""
    width = 2048
    height = max(1, nbytes // (width * 3))
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, 3), dtype=np.float32)
    for c in range(3):
        fx, fy, ph = rng.uniform(0.002, 0.01), rng.uniform(0.002, 0.01), rng.uniform(0, 6.3)
        img[..., c] = 128 + 80 * np.sin(x * fx + ph) * np.cos(y * fy + c)
    # A few flat patches, like sky or walls.
    for _ in range(40):
        x0, y0 = rng.integers(0, width), rng.integers(0, height)
        img[y0:y0 + rng.integers(20, 300), x0:x0 + rng.integers(20, 300)] = rng.uniform(0, 255, 3)
    img += rng.normal(0, 2.0, img.shape).astype(np.float32)
    data = np.clip(img, 0, 255).astype(np.uint8).tobytes()
    return data[:nbytes] if len(data) >= nbytes else data
