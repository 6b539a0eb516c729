"""Our zlib streams against Python's zlib, in both directions, through the
benchmark drivers (bench_deflate --out, bench_inflate --out)."""
import os
import random
import subprocess
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QUARNE_BUILD", os.path.join(HERE, "..", "..", "build"))
DEFLATE = os.path.join(BUILD, "bench", "bench_deflate")
INFLATE = os.path.join(BUILD, "bench", "bench_inflate")

pytestmark = pytest.mark.skipif(not (os.path.exists(DEFLATE) and os.path.exists(INFLATE)),
                                reason="benchmark drivers not built")


def _text(n, seed):
    rnd = random.Random(seed)
    words = [b"pixel", b"row", b"filter", b"the", b"a", b"window", b"match", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b" "
    return bytes(out[:n])


def _photo(width, height, seed):
    rnd = random.Random(seed)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(3):
                out.append((x * (c + 1) // 3 + y // 2 + rnd.randrange(5)) & 0xFF)
    return bytes(out)


CORPUS = {
    "empty": b"",
    "one": b"q",
    "text257": _text(257, 1),
    "text258": _text(258, 2),
    "text32768": _text(32768, 3),
    "random65536": random.Random(4).randbytes(65536),
    "runs": b"\x00" * 50000 + b"\xab\xcd" * 20000 + b"\xff" * 30000,
    "photo": _photo(600, 400, 5),
    "large": _text(2_000_000, 6) + _photo(500, 700, 7),
}


@pytest.fixture(scope="module")
def corpus_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("zlib")
    paths = {}
    for name, data in CORPUS.items():
        p = d / (name + ".bin")
        p.write_bytes(data)
        paths[name] = p
    return paths


def _ours(path, level, step=0):
    return subprocess.run([DEFLATE, "--out", str(path), str(level), str(step)], check=True,
                          capture_output=True).stdout


@pytest.mark.parametrize("level", range(10))
@pytest.mark.parametrize("name", list(CORPUS))
def test_python_inflates_our_streams(corpus_files, name, level):
    data = CORPUS[name]
    z = _ours(corpus_files[name], level)
    assert zlib.decompress(z) == data
    # Rows of a PNG-like stepping give another stream with the same content.
    if len(data) % 1800 == 0 and data:
        assert zlib.decompress(_ours(corpus_files[name], level, 1800)) == data


@pytest.mark.parametrize("name", ["large", "photo", "text32768"])
def test_level6_size_near_python(corpus_files, name):
    # Our matchers never take 3-byte matches, which costs a few percent on
    # noisy pixels; anything far beyond that is a lost match.
    data = CORPUS[name]
    assert len(_ours(corpus_files[name], 6)) <= 1.05 * len(zlib.compress(data, 6))


@pytest.mark.parametrize("wbits,mem,strategy", [(15, 8, zlib.Z_DEFAULT_STRATEGY), (9, 1, zlib.Z_DEFAULT_STRATEGY),
                                                (12, 9, zlib.Z_FILTERED), (15, 8, zlib.Z_HUFFMAN_ONLY),
                                                (15, 8, zlib.Z_RLE), (15, 8, zlib.Z_FIXED)])
@pytest.mark.parametrize("level", range(10))
def test_we_inflate_python_streams(tmp_path, level, wbits, mem, strategy):
    data = CORPUS["large"][:700_000] + CORPUS["runs"]
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem, strategy)
    z = c.compress(data) + c.flush()
    p = tmp_path / "in.z"
    p.write_bytes(z)
    out = subprocess.run([INFLATE, "--out", str(p)], check=True, capture_output=True).stdout
    assert out == data
