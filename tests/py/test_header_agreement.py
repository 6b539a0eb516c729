"""A file cannot claim pixels it does not have: the mode and size an image
reports when it is opened are those it has once loaded, or the load fails
and nothing is kept as its pixels."""
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _core_parallel as m

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
DJPEG = shutil.which("djpeg")
needs_djpeg = pytest.mark.skipif(DJPEG is None, reason="libjpeg-turbo-progs is not installed")


def segment(marker, payload):
    return bytes([0xFF, marker]) + (len(payload) + 2).to_bytes(2, "big") + payload


def cmyk_frame(width, height):
    payload = bytes([8]) + height.to_bytes(2, "big") + width.to_bytes(2, "big") + bytes([4])
    return segment(0xC0, payload + b"".join(bytes([c, 0x11, 0]) for c in range(1, 5)))


def grey_jpeg(width, height):
    """A grey file of our own encoder, its frame header rewritten to
    `width` x `height` when that differs from the pixels given."""
    out = io.BytesIO()
    m.Image.new("L", (min(width, 64), min(height, 64)), 90).save(out, "JPEG")
    data = out.getvalue()
    at = data.index(b"\xff\xc0") + 5
    return data[:at] + height.to_bytes(2, "big") + width.to_bytes(2, "big") + data[at + 4:]


def two_headed(shown):
    """A quantisation table declared 16-bit in a segment sized for an 8-bit
    one. Stepping by the declared lengths meets a hidden CMYK 30 x 20 frame;
    reading the table on past its segment swallows that frame and meets the
    frame of `shown`, a whole file after its SOI."""
    lost = cmyk_frame(30, 20).ljust(64, b"\x01")  # what the overrun would take
    assert len(lost) == 64
    return b"\xff\xd8" + segment(0xDB, bytes([0x10]) + bytes(range(1, 65))) + lost + shown[2:]


def peer_decode(data):
    return subprocess.run([DJPEG, "-dct", "int", "-pnm"], input=data, capture_output=True)


def test_a_table_overrunning_its_segment_fails_the_load_and_keeps_failing():
    im = m.Image.open(io.BytesIO(two_headed(grey_jpeg(33, 21))))
    assert (im.mode, im.size) == ("CMYK", (30, 20))
    for _ in range(2):
        with pytest.raises(OSError) as e:
            im.load()
        assert type(e.value) is OSError and str(e.value) == "cannot load this image"
    assert (im.mode, im.size) == ("CMYK", (30, 20))
    with pytest.raises(OSError, match="^cannot load this image$"):
        im.tobytes_unpacked()


@needs_djpeg
def test_the_peer_refuses_the_overrun_and_agrees_on_the_file_without_it():
    shown = grey_jpeg(33, 21)
    refused = peer_decode(two_headed(shown))
    assert refused.returncode != 0 and b"Bogus marker length" in refused.stderr
    plain = peer_decode(shown)
    assert plain.returncode == 0
    assert m.Image.open(io.BytesIO(shown)).tobytes_unpacked() == plain.stdout.split(maxsplit=4)[4]


# The same file whose real frame is 13000 x 13000: it opened as 30 x 20 and
# loaded as 169 million pixels, past any size check made after open. Now it
# fails before any pixel is made.
HUGE = """
import io, resource, sys
import _core_parallel as m
data = sys.stdin.buffer.read()
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
im = m.Image.open(io.BytesIO(data))
print(im.mode, im.size)
try:
    im.load()
    print("loaded", im.mode, im.size)
except Exception as e:
    print(type(e).__name__, e)
"""


def test_a_small_file_cannot_load_as_a_huge_one():
    data = two_headed(grey_jpeg(13000, 13000))
    assert len(data) < 1024
    env = dict(os.environ, PYTHONPATH=os.path.dirname(m.__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", HUGE], input=data, env=env, capture_output=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().splitlines() == ["CMYK (30, 20)", "OSError cannot load this image"]


# --- the fuzz harness: mutants of every fixture format ---------------------

FORMATS = {"png": ["png"], "jpeg": ["jpeg"], "gif": ["gif"], "webp": ["webp", "webp/lossy"],
           "tiff": ["tiff"], "bmp": ["bmp"], "ico": ["ico"]}
SUFFIXES = (".png", ".jpg", ".gif", ".webp", ".tif", ".bmp", ".ico")
MUTANTS_PER_FILE = 200
SKIP_LOAD_PIXELS = 1 << 22  # a mutant claiming more is not decoded, to bound the run

# Opens each mutant; when it opens, loads it and prints any image whose mode,
# size or pixel byte count after load differs from what open reported. Ends
# with per-format counts of mutants opened and loaded.
HARNESS = r"""
import io, json, random, resource, sys, zlib
import _core_parallel as m
files, per_file, skip_pixels = json.loads(sys.argv[1])
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
INTERESTING = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF]

def fix_png_crcs(b):
    # Chunks keep valid checksums so mutants reach the decoder.
    p = 8
    while p + 12 <= len(b):
        n = int.from_bytes(b[p:p + 4], "big")
        if p + 12 + n > len(b):
            break
        b[p + 8 + n:p + 12 + n] = zlib.crc32(b[p + 4:p + 8 + n]).to_bytes(4, "big")
        p += 12 + n

def mutate(data, rng, png):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if len(b) < 8:
            break
        # Headers sit at the start: half the edits land in the first 256 bytes.
        i = rng.randrange(2, min(len(b), 256) if rng.random() < 0.5 else len(b))
        op = rng.randrange(5)
        if op == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[i] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        elif op == 2 and i + 2 <= len(b):
            b[i:i + 2] = rng.choice(INTERESTING).to_bytes(2, rng.choice(["big", "little"]))
        elif op == 3:
            del b[i:i + rng.randint(1, 16)]
        else:
            j = rng.randrange(len(b))
            b[i:i] = b[j:j + rng.randint(1, 16)]
    if rng.random() < 0.15:
        del b[rng.randrange(len(b)):]
    if png:
        fix_png_crcs(b)
    return bytes(b)

def expected_len(mode, size):
    return len(m.Image.new(mode, tuple(size)).tobytes_unpacked())

counts = {}
for fmt, path in files:
    data = open(path, "rb").read()
    for seed in range(per_file):
        rng = random.Random(f"{path}:{seed}")
        mutant = mutate(data, rng, fmt == "png")
        tally = counts.setdefault(fmt, [0, 0])
        try:
            im = m.Image.open(io.BytesIO(mutant))
            before = [im.mode, list(im.size)]
        except Exception:
            continue
        tally[0] += 1
        if im.size[0] * im.size[1] > skip_pixels:
            continue
        try:
            im.load()
            after = [im.mode, list(im.size)]
            length = len(im.tobytes_unpacked())
        except Exception:
            continue
        tally[1] += 1
        if after != before or length != expected_len(*before):
            print(json.dumps([path, seed, before, after, length]), flush=True)
print(json.dumps(counts))
"""


def fixture_files():
    for fmt, dirs in FORMATS.items():
        for d in dirs:
            for p in sorted((FIXTURES / d).iterdir()):
                if p.suffix in SUFFIXES:
                    yield fmt, str(p)


def test_mutants_of_every_format_load_as_they_opened_or_fail():
    files = list(fixture_files())
    env = dict(os.environ, PYTHONPATH=os.path.dirname(m.__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", HARNESS,
                           json.dumps([files, MUTANTS_PER_FILE, SKIP_LOAD_PIXELS])],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    *mismatches, counts = proc.stdout.splitlines()
    assert mismatches == []
    counts = json.loads(counts)
    # Every format had mutants that opened and loaded: the harness reached
    # the decoders, not only the detectors.
    assert sorted(counts) == sorted(FORMATS)
    assert all(loaded > 0 for _, loaded in counts.values()), counts
