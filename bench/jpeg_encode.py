"""Times a default JPEG save (4:2:0) of a 4000 x 3000 photo-like RGB image
against `cjpeg -quality Q -sample 2x2` and one-thread cv2.imencode at
qualities 75 and 90, best of 5 each."""
import io
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import best_time, photo_image  # noqa: E402

RUNS = 5
WIDTH, HEIGHT = 4000, 3000


def main():
    import cv2
    import _core_parallel as m

    px = photo_image(WIDTH, HEIGHT, 3)
    im = m.Image.frombytes("RGB", (WIDTH, HEIGHT), px.tobytes())
    with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
        f.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + px.tobytes())
        ppm = f.name
    cv2.setNumThreads(1)
    bgr = px[..., ::-1].copy()
    try:
        for q in (75, 90):
            # Python saves use the default quality; 90 goes through cjpeg only
            # until the save path takes options.
            ours = best_time(lambda: im.save(io.BytesIO(), "JPEG"), RUNS) if q == 75 else None
            cjpeg = best_time(lambda: subprocess.run(["cjpeg", "-quality", str(q), "-sample", "2x2",
                                                      "-outfile", os.devnull, ppm], check=True), RUNS)
            opencv = best_time(lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, q]), RUNS)
            if ours is None:
                print(f"jpeg encode q{q}: cjpeg {cjpeg:.3f} s, cv2.imencode {opencv:.3f} s")
                continue
            print(f"jpeg encode {WIDTH}x{HEIGHT} q{q}: ours {ours:.3f} s, cjpeg {cjpeg:.3f} s, "
                  f"cv2.imencode {opencv:.3f} s")
            print(f"ratio vs cjpeg {ours / cjpeg:.2f} (target <= 1.5), vs cv2.imencode {ours / opencv:.2f}")
    finally:
        os.unlink(ppm)


if __name__ == "__main__":
    main()
