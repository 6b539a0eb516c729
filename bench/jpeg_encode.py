"""Times a default JPEG encode (4:2:0) of a 4000 x 3000 photo-like RGB image
at qualities 75 and 90 against `cjpeg -quality Q -sample 2x2` (PPM in the
page cache, output to /dev/null) and one-thread cv2.imencode, best of 5 each.
The encoder runs in bench_jpeg_encode on the same PPM; the Python save
(quality 75) is timed too. Then the other roads against the matching cjpeg
runs: 4:4:4 (-sample 1x1), 4:2:2 (-sample 2x1) and grey (-grayscale, from a
PGM) at most 1.5x, optimised tables (-optimize) at most 1.5x, progressive
(-progressive) at most 2x. Last, Image.save (quality 75, 4:2:0) of a
2048x2048 (4 MP) photo-like RGB image against cv2.imencode at quality 75:
interleaved medians on all cores and on one pinned core; goal at most
1.2x."""
import io
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _codec_peer import header, interleaved_medians, one_thread, rerun_on_one_core  # noqa: E402
from _photo import best_time, photo_image  # noqa: E402

RUNS = 5
WIDTH, HEIGHT = 4000, 3000


def peer_rows():
    import cv2
    import _core_parallel as m

    print(header())
    side = 2048
    rgb = photo_image(side, side, 3, seed=13)
    im = m.Image.frombytes("RGB", (side, side), rgb.tobytes())
    bgr = rgb[..., ::-1].copy()
    ours, theirs = interleaved_medians([lambda: im.save(io.BytesIO(), "JPEG"),
                                        lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 75])], 9)
    ratio = ours / theirs
    print(f"jpeg save q75 {side}x{side} photo RGB: ours {ours * 1000:.1f} ms, cv2.imencode {theirs * 1000:.1f} ms, "
          f"ratio {ratio:.2f} (goal <= 1.2)" + ("" if ratio <= 1.2 else "  MISSED"))


def main():
    if one_thread():
        peer_rows()
        return
    import cv2
    import _core_parallel as m

    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_jpeg_encode")
    px = photo_image(WIDTH, HEIGHT, 3)
    im = m.Image.frombytes("RGB", (WIDTH, HEIGHT), px.tobytes())
    with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
        f.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + px.tobytes())
        ppm = f.name
    cv2.setNumThreads(1)
    bgr = px[..., ::-1].copy()
    try:
        for q in (75, 90):
            out = subprocess.run([driver, ppm, str(q), str(RUNS)], check=True, capture_output=True, text=True)
            ours = float(out.stdout.split()[0])
            cjpeg = best_time(lambda: subprocess.run(["cjpeg", "-quality", str(q), "-sample", "2x2",
                                                      "-outfile", os.devnull, ppm], check=True), RUNS)
            opencv = best_time(lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, q]), RUNS)
            print(f"jpeg encode {WIDTH}x{HEIGHT} q{q}: ours {ours:.3f} s, cjpeg {cjpeg:.3f} s, "
                  f"cv2.imencode {opencv:.3f} s")
            print(f"ratio vs cjpeg {ours / cjpeg:.2f} (target <= 1.5), vs cv2.imencode {ours / opencv:.2f}")
        with tempfile.NamedTemporaryFile(suffix=".pgm", delete=False) as f:
            f.write(b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT) + px[..., 1].tobytes())
            pgm = f.name
        roads = [("444", ppm, ["-sample", "1x1"], 1.5), ("422", ppm, ["-sample", "2x1"], 1.5),
                 ("grey", pgm, ["-grayscale"], 1.5), ("optimize", ppm, ["-sample", "2x2", "-optimize"], 1.5),
                 ("progressive", ppm, ["-sample", "2x2", "-progressive"], 2.0)]
        missed = []
        try:
            for q in (75, 90):
                for kind, src, flags, goal in roads:
                    out = subprocess.run([driver, src, str(q), str(RUNS), kind], check=True, capture_output=True,
                                         text=True)
                    ours = float(out.stdout.split()[0])
                    peer = best_time(lambda: subprocess.run(["cjpeg", "-quality", str(q), *flags, "-outfile",
                                                             os.devnull, src], check=True), RUNS)
                    ratio = ours / peer
                    print(f"jpeg encode {kind} q{q}: ours {ours:.3f} s, cjpeg {' '.join(flags)} {peer:.3f} s, "
                          f"ratio {ratio:.2f} (target <= {goal})")
                    if ratio > goal:
                        missed.append(f"{kind} q{q}")
        finally:
            os.unlink(pgm)
        if missed:
            print("missed:", ", ".join(missed))
        save = best_time(lambda: im.save(io.BytesIO(), "JPEG"), RUNS)
        print(f"Image.save JPEG (q75) {save:.3f} s")
    finally:
        os.unlink(ppm)
    peer_rows()
    sys.exit(rerun_on_one_core(__file__))


if __name__ == "__main__":
    main()
