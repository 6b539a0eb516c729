"""The CPU resize and reduce entries against OpenCV and numpy on random pixels."""
import cv2
import numpy as np
import pytest

import _core_parallel as core

BILINEAR, BICUBIC, BOX = 1, 2, 4  # filter bytes


def run(arr, op, a, b, filt=0, mode="RGB"):
    h, w = arr.shape[:2]
    ch = 1 if arr.ndim == 2 else arr.shape[2]
    ow, oh, data = core._resample(arr.tobytes(), w, h, ch, op, a, b, filt, mode)
    shape = (oh, ow) if ch == 1 else (oh, ow, ch)
    return np.frombuffer(data, np.uint8).reshape(shape)


def rand(h, w, seed, ch=3):
    return np.random.default_rng(seed).integers(0, 256, (h, w, ch), dtype=np.uint8)


@pytest.mark.parametrize("src,dst", [((40, 30), (80, 60)), ((48, 48), (70, 70))])
def test_bilinear_upscale_matches_opencv(src, dst):
    arr = rand(src[1], src[0], 1)
    ours = run(arr, "resize", dst[0], dst[1], BILINEAR).astype(int)
    peer = cv2.resize(arr, dst, interpolation=cv2.INTER_LINEAR).astype(int)
    assert np.abs(ours - peer).max() <= 1


def test_box_quarter_matches_opencv_area():
    arr = rand(96, 128, 2)
    ours = run(arr, "resize", 32, 24, BOX).astype(int)
    peer = cv2.resize(arr, (32, 24), interpolation=cv2.INTER_AREA).astype(int)
    assert np.abs(ours - peer).max() <= 1


def block_mean(arr, f):
    h, w, c = arr.shape
    s = arr.reshape(h // f, f, w // f, f, c).astype(np.int64).sum(axis=(1, 3))
    return ((s + f * f // 2) >> (2 * (f.bit_length() - 1))).astype(np.uint8)


def test_reduce_is_the_rounded_block_mean():
    arr = rand(64, 96, 3)
    assert np.array_equal(run(arr, "reduce", 4, 4), block_mean(arr, 4))


@pytest.mark.parametrize("w,h", [(511, 513), (512, 512)])  # 262,143 and 262,144 pixels
def test_reduce_rows_on_the_pool_equal_the_serial_formula(w, h):
    arr = rand(h, w, 4)
    ours = run(arr, "reduce", 2, 2)
    even = arr[: h - h % 2, : w - w % 2]
    assert np.array_equal(ours[: h // 2, : w // 2], block_mean(even, 2))
