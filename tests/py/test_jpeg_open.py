"""JPEG files from the peer encoder open and load to the peer decoder's
accurate-integer pixels."""
import io
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "jpeg"
TOOLS = all(shutil.which(t) for t in ("cjpeg", "djpeg", "jpegtran"))
needs_tools = pytest.mark.skipif(not TOOLS, reason="libjpeg-turbo-progs is not installed")


def photo(width, height, grey=False, seed=3):
    """Smooth gradients, flat patches and noise, as a PNM file's bytes."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, 3), np.float32)
    for c in range(3):
        img[..., c] = 128 + 90 * np.sin(x * rng.uniform(0.01, 0.05) + c) * np.cos(y * rng.uniform(0.01, 0.05))
    for _ in range(8):
        x0, y0 = rng.integers(0, width), rng.integers(0, height)
        img[y0:y0 + rng.integers(1, 200), x0:x0 + rng.integers(1, 200)] = rng.uniform(0, 255, 3)
    img += rng.normal(0, 3.0, img.shape).astype(np.float32)
    px = np.clip(img, 0, 255).astype(np.uint8)
    if grey:
        return b"P5\n%d %d\n255\n" % (width, height) + px[..., 0].tobytes()
    return b"P6\n%d %d\n255\n" % (width, height) + px.tobytes()


def run(tool, args, data):
    return subprocess.run([tool, *args], input=data, capture_output=True, check=True).stdout


def pnm_samples(data):
    return data.split(maxsplit=4)[4]


def decode(data):
    im = Image.open(io.BytesIO(data))
    return im, im.tobytes_unpacked()


SIZES = [(1, 1), (17, 13), (640, 480)]
OPTIONS = [["-grayscale"], ["-sample", "1x1"], ["-sample", "2x1"], ["-sample", "2x2"],
           ["-restart", "1"], ["-optimize"], ["-progressive"], ["-progressive", "-sample", "2x1"],
           ["-progressive", "-restart", "1"], ["-grayscale", "-progressive"]]


@needs_tools
@pytest.mark.parametrize("size", SIZES, ids=lambda s: "%dx%d" % s)
@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: "".join(o))
def test_decode_equals_peer(size, options):
    jpg = run("cjpeg", ["-quality", "85", *options], photo(*size))
    im, ours = decode(jpg)
    assert im.format == "JPEG"
    assert im.mode == ("L" if "-grayscale" in options else "RGB")
    assert im.size == size
    assert ours == pnm_samples(run("djpeg", ["-dct", "int", "-pnm"], jpg))


@needs_tools
@pytest.mark.parametrize("options", [["-sample", "2x2"], ["-progressive"]], ids=lambda o: "".join(o))
def test_large_photo_equals_peer(options):
    jpg = run("cjpeg", ["-quality", "90", *options], photo(4000, 3000))
    _, ours = decode(jpg)
    assert ours == pnm_samples(run("djpeg", ["-dct", "int", "-pnm"], jpg))


@needs_tools
@pytest.mark.parametrize("progressive", [[], ["-progressive"]], ids=["baseline", "progressive"])
def test_vertical_chroma_replicates_like_the_peer_without_smoothing(progressive):
    jpg = run("cjpeg", ["-sample", "1x2", *progressive], photo(37, 21))
    _, ours = decode(jpg)
    assert ours == pnm_samples(run("djpeg", ["-dct", "int", "-nosmooth", "-pnm"], jpg))


@needs_tools
def test_dc_only_progressive_is_smoothed_close_to_the_peer(tmp_path):
    script = tmp_path / "scans"
    script.write_text("0,1,2: 0-0, 0, 0;\n0: 1-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n")
    full = run("cjpeg", ["-scans", str(script)], photo(160, 120))
    first, second = full.index(b"\xff\xda"), full.index(b"\xff\xda", full.index(b"\xff\xda") + 2)
    dc_only = full[:second] + b"\xff\xd9"
    _, ours = decode(dc_only)
    peer = pnm_samples(run("djpeg", ["-dct", "int", "-pnm"], dc_only))
    a = np.frombuffer(ours, np.uint8).astype(float)
    b = np.frombuffer(peer, np.uint8).astype(float)
    assert 10 * np.log10(255 ** 2 / ((a - b) ** 2).mean()) >= 40
    # Not flat 8x8 squares: the smoothed blocks vary inside.
    grey = np.frombuffer(ours, np.uint8).reshape(120, 160, 3)[:8, :8, 0]
    assert len(np.unique(grey)) > 1
    assert first < second


def without_app14(data):
    """The file with its header segments walked and the APP14 ones left out."""
    out, p = bytearray(data[:2]), 2
    while data[p:p + 2] != b"\xff\xda":
        end = p + 2 + int.from_bytes(data[p + 2:p + 4], "big")
        if data[p + 1] != 0xEE:
            out += data[p:end]
        p = end
    return bytes(out + data[p:])


def cmyk_without_app14():
    data = (FIXTURES / "cmyk.jpg").read_bytes()
    assert data[2:4] == b"\xff\xee"
    return without_app14(data)


@needs_tools
@pytest.mark.parametrize("name", ["grey.jpg", "rgb_444.jpg", "rgb_420_restart.jpg", "cmyk.jpg", "no-app14"])
def test_progressive_transcode_decodes_to_the_same_pixels(name):
    data = cmyk_without_app14() if name == "no-app14" else (FIXTURES / name).read_bytes()
    progressive = run("jpegtran", ["-progressive"], data)
    if name == "no-app14":
        # The transcoder marks every four-component file it writes.
        progressive = without_app14(progressive)
    assert progressive != data
    assert decode(progressive)[1] == decode(data)[1]


def test_modes_sizes_and_the_cmyk_inversion():
    data = bytearray((FIXTURES / "cmyk.jpg").read_bytes())
    assert adobe_transform(data) == 2
    data[17] = 0  # the same samples, marked as plain CMYK
    im, with_app14 = decode(bytes(data))
    assert (im.mode, im.size) == ("CMYK", (17, 13))
    _, without = decode(cmyk_without_app14())
    assert bytes(255 - b for b in without) == with_app14
    assert decode((FIXTURES / "grey.jpg").read_bytes())[0].mode == "L"


@needs_tools
def test_opencv_agrees_with_the_peer():
    cv2 = pytest.importorskip("cv2")
    jpg = run("cjpeg", ["-quality", "80"], photo(99, 77))
    bgr = cv2.imdecode(np.frombuffer(jpg, np.uint8), cv2.IMREAD_COLOR)
    assert bgr[..., ::-1].tobytes() == decode(jpg)[1]


def test_bad_files():
    data = (FIXTURES / "rgb_420_restart.jpg").read_bytes()
    with pytest.raises(ValueError):
        Image.open(io.BytesIO(data[:100]))
    im = Image.open(io.BytesIO(data[:-10]))
    with pytest.raises(OSError):
        im.load()
    # Corrupt entropy data is not an error: it decodes leniently.
    sos = data.index(b"\xff\xda")
    damaged = bytearray(data)
    for i in range(sos + 20, len(data) - 2, 7):
        damaged[i] = 0x55
    im, px = decode(bytes(damaged))
    assert len(px) == 17 * 13 * 3


def adobe_transform(data):
    """The transform byte of the file's Adobe segment, or None."""
    at = data.find(b"\xff\xee")
    if at < 0 or data[at + 4:at + 9] != b"Adobe":
        return None
    return data[at + 15]


def magick(args, data):
    return subprocess.run(["convert", *args], input=data, capture_output=True, check=True).stdout


needs_magick = pytest.mark.skipif(not shutil.which("convert"), reason="ImageMagick is not installed")


@needs_magick
@pytest.mark.parametrize("sampling", [[], ["-sampling-factor", "2x2"], ["-sampling-factor", "2x1,1x1,1x1,2x1"]],
                         ids=["1x1", "2x2", "2x1-black-full"])
def test_ycck_converts_to_the_peers_cmyk(sampling):
    jpg = magick(["ppm:-", "-colorspace", "CMYK", *sampling, "-quality", "90", "jpg:-"], photo(83, 61))
    assert adobe_transform(jpg) == 2
    im, ours = decode(jpg)
    assert (im.mode, im.size) == ("CMYK", (83, 61))
    peer = magick(["jpg:-", "-depth", "8", "cmyk:-"], jpg)
    diff = np.abs(np.frombuffer(ours, np.uint8).astype(int) - np.frombuffer(peer, np.uint8))
    assert diff.max() <= 1


@needs_tools
@pytest.mark.parametrize("sample", ["1x1", "2x2"])
@pytest.mark.parametrize("marker", ["adobe", "component-ids"])
def test_rgb_coded_files_are_not_colour_converted(sample, marker):
    jpg = run("cjpeg", ["-rgb", "-sample", sample, "-quality", "85"], photo(45, 29))
    assert adobe_transform(jpg) == 0
    if marker == "component-ids":
        jpg = without_app14(jpg)
        assert adobe_transform(jpg) is None
    im, ours = decode(jpg)
    assert im.mode == "RGB"
    assert ours == pnm_samples(run("djpeg", ["-dct", "int", "-pnm"], jpg))


@needs_tools
@pytest.mark.parametrize("source,transcode,script", [
    ("-sample 1x1", "", "0;\n1;\n2;\n"),
    ("-sample 2x2", "", "0;\n1;\n2;\n"),
    ("-sample 2x2", "", "0;\n1,2;\n"),
    ("-sample 2x1 -restart 1", "-restart 1", "2;\n0;\n1;\n"),
    ("-sample 2x2", "-optimize", "0;\n1;\n2;\n"),
], ids=["444", "420", "luma-then-chroma", "restarts-reordered", "tables-per-scan"])
def test_baseline_frame_in_several_scans_equals_peer(tmp_path, source, transcode, script):
    base = run("cjpeg", ["-quality", "85", *source.split()], photo(50, 37))
    path = tmp_path / "scans"
    path.write_text(script)
    jpg = run("jpegtran", [*transcode.split(), "-scans", str(path)], base)
    assert b"\xff\xc0" in jpg and jpg.count(b"\xff\xda") == script.count(";")
    im, ours = decode(jpg)
    assert (im.mode, im.size) == ("RGB", (50, 37))
    assert ours == pnm_samples(run("djpeg", ["-dct", "int", "-pnm"], jpg))
    # The same coefficients in one scan give the same pixels.
    assert ours == decode(base)[1]
