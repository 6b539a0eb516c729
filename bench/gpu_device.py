"""Creation time of the GPU device, once per process (for information: no
peer and no goal). Each run is a fresh process of bench_gpu_device."""
import os
import statistics
import subprocess

RUNS = 5


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    exe = os.path.join(build, "bench", "bench_gpu_device")
    env = dict(os.environ, NODEVICE_SELECT="1")
    times = []
    for _ in range(RUNS):
        out = subprocess.run([exe], check=True, capture_output=True, text=True, env=env).stdout.strip()
        if out.startswith("unavailable"):
            print(f"gpu device creation: {out}")
            return
        times.append(float(out))
    print(f"gpu device creation: median {statistics.median(times) * 1000:.1f} ms over {RUNS} "
          f"processes (information only)")


if __name__ == "__main__":
    main()
