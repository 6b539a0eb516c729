"""Times the JPEG encoder in fresh processes, since a process keeps the speed
it starts with: where its stack and heap happen to fall decides which data
the workers share cache lines with. Twelve bench_jpeg_encode processes
encode a 2048x2048 and a 4000x3000 photo-like RGB image (PPM in the page
cache) at q95 4:4:4 and at q75 4:2:0, and twelve Python processes save the
2048x2048 image as JPEG (q75 4:2:0). The processes of a row all live at
once and run in turn, one encode each a round for 25 rounds, so load
changes hit all alike; each keeps its best time. The goal compares our
processes with one another: the slowest one's best at most 1.3x the
fastest one's. cjpeg on the same PPM (best of 25) is the peer printed
beside the slowest process."""
import io
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import best_time, photo_image  # noqa: E402

PROCESSES = 12
RUNS = 25
GOAL = 1.3
SAVE_SIDE = 2048
SAVE_CHILD = "--save-child"
# Size, quality, the driver's kind and cjpeg's sampling.
SETTINGS = [((2048, 2048), 95, "444", "1x1"), ((2048, 2048), 75, "420", "2x2"),
            ((4000, 3000), 95, "444", "1x1"), ((4000, 3000), 75, "420", "2x2")]


def save_child(raw, side):
    """Saves the side x side RGB pixels in `raw` as JPEG once for every line
    read, printing the seconds each save took."""
    import _core_parallel as m

    with open(raw, "rb") as f:
        im = m.Image.frombytes("RGB", (side, side), f.read())
    for _ in sys.stdin:
        t0 = time.perf_counter()
        im.save(io.BytesIO(), "JPEG")
        print(time.perf_counter() - t0, flush=True)


def interleaved_bests(command):
    """Starts PROCESSES fresh processes of `command`, which time one run for
    every line they read, and asks them in turn for RUNS rounds. Returns the
    best seconds of each."""
    procs = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for _ in range(PROCESSES)]
    best = [1e30] * PROCESSES
    try:
        for _ in range(RUNS):
            for i, p in enumerate(procs):
                p.stdin.write("\n")
                p.stdin.flush()
                best[i] = min(best[i], float(p.stdout.readline().split()[0]))
    finally:
        for p in procs:
            p.stdin.close()
            p.wait()
    return best


def spread_line(label, times, peer=None):
    """Prints the fastest and slowest best times; returns whether the goal held."""
    fast, slow = min(times), max(times)
    ratio = slow / fast
    line = (f"{label}, {len(times)} processes: fastest {fast * 1000:.2f} ms, slowest {slow * 1000:.2f} ms, "
            f"slowest/fastest of ours {ratio:.2f} (goal <= {GOAL})")
    if peer is not None:
        line += f"; cjpeg {peer * 1000:.2f} ms, ratio of the slowest {slow / peer:.2f}"
    print(line + ("" if ratio <= GOAL else "  MISSED"))
    return ratio <= GOAL


def main():
    if SAVE_CHILD in sys.argv:
        save_child(sys.argv[2], int(sys.argv[3]))
        return
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_jpeg_encode")
    print(f"[all cores ({len(os.sched_getaffinity(0))}), load {os.getloadavg()[0]:.1f}]")
    files = {}
    ok = True
    try:
        for size in dict.fromkeys(s for s, _, _, _ in SETTINGS):
            px = photo_image(*size, 3, seed=13)
            with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
                f.write(b"P6\n%d %d\n255\n" % size + px.tobytes())
                files[size] = f.name
            if size == (SAVE_SIDE, SAVE_SIDE):
                with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
                    f.write(px.tobytes())
                    files["raw"] = f.name
        for size, q, kind, sample in SETTINGS:
            ours = interleaved_bests([driver, files[size], str(q), "-", kind])
            peer = best_time(lambda: subprocess.run(["cjpeg", "-quality", str(q), "-sample", sample, "-outfile",
                                                     os.devnull, files[size]], check=True), RUNS)
            ok &= spread_line(f"jpeg encode {size[0]}x{size[1]} q{q} {kind}", ours, peer)
        saves = interleaved_bests([sys.executable, __file__, SAVE_CHILD, files["raw"], str(SAVE_SIDE)])
        ok &= spread_line(f"Image.save JPEG (q75 420) {SAVE_SIDE}x{SAVE_SIDE}", saves)
    finally:
        for path in files.values():
            os.unlink(path)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
