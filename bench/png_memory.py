"""Peak memory of opening and loading a 13377 x 13377 16-bit RGBA PNG from
memory, against the size of its decoded pixels (four bytes per pixel)."""
import io
import os
import resource
import subprocess
import sys
import tempfile
import zlib

import numpy as np

SIDE = 13377


def write_png(path):
    """A smooth 16-bit RGBA image, rows filtered with Sub, streamed to disk."""
    def chunk(kind, payload):
        crc = zlib.crc32(kind + payload) & 0xFFFFFFFF
        return len(payload).to_bytes(4, "big") + kind + payload + crc.to_bytes(4, "big")

    x = np.arange(SIDE, dtype=np.uint32)
    comp = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", SIDE.to_bytes(4, "big") * 2 + bytes([16, 6, 0, 0, 0])))
        for y in range(SIDE):
            px = np.empty((SIDE, 4), dtype=">u2")
            px[:, 0] = (x * 37 + y * 11) & 0xFFFF
            px[:, 1] = (x * 5 + y) & 0xFFFF
            px[:, 2] = (y * 7) & 0xFFFF
            px[:, 3] = 0xFFFF
            raw = px.view(np.uint8).reshape(-1)
            sub = raw.copy()
            sub[8:] = raw[8:] - raw[:-8]
            data = comp.compress(b"\x01" + sub.tobytes())
            if data:
                f.write(chunk(b"IDAT", data))
        f.write(chunk(b"IDAT", comp.flush()))
        f.write(chunk(b"IEND", b""))


def child(path):
    import _core_parallel as m
    with open(path, "rb") as f:
        data = f.read()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    im = m.Image.open(io.BytesIO(data))
    im.load()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(before * 1024, after * 1024, len(data))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
        path = f.name
    try:
        write_png(path)
        out = subprocess.run([sys.executable, __file__, "--child", path], check=True,
                             capture_output=True, text=True)
        before, after, size = (int(v) for v in out.stdout.split())
    finally:
        os.unlink(path)
    decoded = SIDE * SIDE * 4
    print(f"png memory {SIDE}x{SIDE} RGBA 16-bit ({size / 1e6:.1f} MB file): peak {after / 1e9:.2f} GB, "
          f"{(after - before) / 1e9:.2f} GB above the process before decoding; decoded size "
          f"{decoded / 1e9:.2f} GB, ratio {(after - before) / decoded:.2f} (target < 2)")


if __name__ == "__main__":
    main()
