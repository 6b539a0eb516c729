"""Host-side time of the GPU batch policy before any device call (the rewrite
of the batch and its admission replays) per batch, against the CPU pool
computing the same 1024 x 1024 batch. For information: the admission of a
batch must cost less than the operation it guards."""
import os
import subprocess


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    exe = os.path.join(build, "bench", "bench_gpu_preflight")
    out = subprocess.run([exe], check=True, capture_output=True, text=True,
                         env=dict(os.environ, NODEVICE_SELECT="1")).stdout
    print(out, end="")


if __name__ == "__main__":
    main()
