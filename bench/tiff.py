"""Times our TIFF decoder on LZW-with-predictor and Deflate files and our
default (uncompressed) save on a 4000 x 3000 photo-like RGB image against
OpenCV's cv2.imdecode / cv2.imencode on one thread."""
import io
import sys
import timeit

import numpy as np

from _photo import photo_image

RUNS = 5
WIDTH, HEIGHT = 4000, 3000


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=RUNS))


def main():
    try:
        import cv2
    except ImportError:
        print("tiff: skipped, OpenCV (opencv-python-headless) is not installed")
        return
    import _core_parallel as m
    cv2.setNumThreads(1)
    rgb = photo_image(WIDTH, HEIGHT, 3)
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    raw = rgb.tobytes()

    def ours_decode(data):
        return m.Image.open(io.BytesIO(data)).tobytes_unpacked()

    for name, params in [("LZW+predictor", [cv2.IMWRITE_TIFF_COMPRESSION, 5, cv2.IMWRITE_TIFF_PREDICTOR, 2]),
                         ("Deflate", [cv2.IMWRITE_TIFF_COMPRESSION, 8])]:
        data = cv2.imencode(".tiff", bgr, params)[1].tobytes()
        assert ours_decode(data) == raw
        ours = best(lambda: ours_decode(data))
        peer = best(lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED))
        print(f"tiff {WIDTH}x{HEIGHT} RGB decode {name}: ours {ours:.4f} s, cv2 {peer:.4f} s, "
              f"ratio {ours / peer:.2f} (target <= 1.5)")

    im = m.Image.frombytes("RGB", (WIDTH, HEIGHT), raw)
    im.tobytes_unpacked()

    def ours_save():
        out = io.BytesIO()
        im.save(out, "TIFF")
        return out

    ours = best(ours_save)
    peer = best(lambda: cv2.imencode(".tiff", bgr, [cv2.IMWRITE_TIFF_COMPRESSION, 1]))
    print(f"tiff {WIDTH}x{HEIGHT} RGB save uncompressed: ours {ours:.4f} s, cv2 {peer:.4f} s, "
          f"ratio {ours / peer:.2f} (target <= 1.5)")


if __name__ == "__main__":
    sys.exit(main())
