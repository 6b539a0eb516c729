"""A computed result is a source: an operation appended to an image whose
pixels were read starts from those pixels, for every operation kind."""
import numpy as np
import pytest

import _core_parallel as m
from op_builders import BUILDERS, rgb

Image = m.Image


def test_every_registry_key_is_listed():
    assert len(BUILDERS) == 81


@pytest.mark.parametrize("key", list(BUILDERS))
def test_appending_to_a_read_result_runs_only_the_new_operation(backends, key):
    # `backends` switches pipeline telemetry on for the test.
    im = BUILDERS[key]()
    assert m._pipeline_ops(im)[-1][0] == key
    first = im.tobytes_unpacked()
    m.take_pipeline_telemetry()
    flipped = im.transpose(0)
    out = flipped.tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    assert [o["operation"] for o in t["operation_telemetry"]] == ["Transpose"]
    # Random operations (noise, spread) would differ if computed again.
    w, h = im.size
    pixels = np.frombuffer(first, np.uint8).reshape(h, w, -1)
    assert out == pixels[:, ::-1].tobytes()
    assert im.tobytes_unpacked() == first and flipped.mode == im.mode


def la_contrast():
    a = np.random.default_rng(0).integers(0, 256, (6, 8, 2), np.uint8)
    return Image.frombytes("LA", (8, 6), a.tobytes()).enhance_contrast(0.5)


@pytest.mark.parametrize("read", [None, "load", "tobytes_unpacked", "getpixel", "rotated before"])
def test_rotate_fill_is_parsed_for_the_image_mode_in_every_state(read):
    im = la_contrast()
    if read == "load":
        im.load()
    elif read == "tobytes_unpacked":
        im.tobytes_unpacked()
    elif read == "getpixel":
        im.getpixel_formatted((0, 0))
    elif read == "rotated before":
        im.rotate(30, 2, expand=True, fillcolor=(242, 75)).load()
        im.load()
    r = im.rotate(30, 2, expand=True, fillcolor=(242, 75))
    assert r.mode == "LA"
    assert r.getpixel_formatted((0, 0)) == (242, 75)
    assert r.getpixel_formatted((r.width - 1, r.height - 1)) == (242, 75)


@pytest.mark.parametrize("mode, fill", [("RGBA", (242, 75, 9, 30)), ("LA", (242, 75)), ("L", 200),
                                        ("RGB", (1, 2, 3))])
def test_read_and_unread_chains_rotate_to_the_same_bytes(mode, fill):
    def make():
        if mode == "LA":
            return la_contrast()
        return rgb(3, mode=mode).enhance_contrast(0.5)
    unread = make().rotate(30, 2, expand=True, fillcolor=fill).tobytes_unpacked()
    im = make()
    im.tobytes_unpacked()
    assert im.rotate(30, 2, expand=True, fillcolor=fill).tobytes_unpacked() == unread
