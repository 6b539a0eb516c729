import weakref

import pytest

import _core_parallel as m

Image = m.Image
hooks = pytest.mark.skipif(not hasattr(m, "_with_hold"), reason="module built without test hooks")


def test_default_image():
    im = Image()
    assert repr(im) == "<Image size=1x1 mode=RGB format=Unknown>"
    assert (im.size, im.width, im.height, im.mode, im.format) == ((1, 1), 1, 1, "RGB", None)
    assert type(im.size) is tuple


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"mode": "L"})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"^Image\(\) takes no"):
        Image(*args, **kwargs)


def test_object_shape():
    class Sub(Image):
        pass
    assert type(Sub()) is Sub
    im = Image()
    assert not hasattr(im, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(im)
    with pytest.raises(AttributeError):
        im.size = (2, 2)
    assert Image.__text_signature__ == "()"


@hooks
def test_format_and_failing_image():
    png = m._test_image("png")
    assert png.format == "PNG"
    assert repr(png) == "<Image size=3x2 mode=RGB format=PNG>"
    broken = m._test_image("broken")
    assert repr(broken) == "<Image [error loading]>"
    for prop in ("size", "width", "height"):
        with pytest.raises(ValueError) as info:
            getattr(broken, prop)
        assert info.value.args == ("broken pixels",)


# The property reads and the palette and info queries take no hold: they
# work on a copy of the image, so no other call on the object stops them.
READS = {
    "size": lambda im: im.size,
    "width": lambda im: im.width,
    "height": lambda im: im.height,
    "mode": lambda im: im.mode,
    "format": lambda im: im.format,
    "repr": repr,
    "getbands": lambda im: im.getbands(),
    "palette_mode": lambda im: im.palette_mode(),
    "getpalette": lambda im: im.getpalette_with_input(None),
    "color_table": lambda im: im.indexed_color_table("P"),
    "has_transparency_data": lambda im: im.has_transparency_data(),
    "getexif": lambda im: im.getexif(),
    "info": lambda im: im.compatibility_info(),
}


def all_reads(im):
    return {name: read(im) for name, read in READS.items()}


@hooks
@pytest.mark.parametrize("hold", ["exclusive", "shared"])
def test_reads_pass_any_hold(hold):
    im = Image.new("P", (3, 2), (10, 20, 30))
    want = all_reads(im)
    assert want["size"] == (3, 2) and want["mode"] == "P"
    assert m._with_hold(im, hold, lambda: all_reads(im)) == want
    assert all_reads(im) == want  # every hold was given back


@hooks
def test_image_argument_converters():
    im = Image()

    class Wrapper:
        def __init__(self, inner):
            self._inner_image = inner

    tag, copy = m._convert("image", Wrapper(im))
    assert tag == "image" and type(copy) is Image and copy is not im and copy.size == (1, 1)
    assert m._convert("image", im) == ("not an image", None)
    assert m._convert("image", Wrapper(3)) == ("not an image", None)
    assert m._convert("mask", 0) == ("no mask", None)
    assert m._convert("mask") == ("no mask", None)
    assert m._convert("mask", im) == ("type name", "Image")
    assert m._convert("mask", Wrapper(im))[0] == "mask"

    def convert_while_held():
        with pytest.raises(RuntimeError) as info:
            m._convert("image", Wrapper(im))
        assert str(info.value) == "Already mutably borrowed"
        return "done"
    assert m._with_hold(im, "exclusive", convert_while_held) == "done"
    assert m._with_hold(im, "shared", lambda: m._convert("image", Wrapper(im))[0]) == "image"


def is_held(im):
    """Whether a call holds im: an exclusive hold is refused then. The probe
    calls tuple, which runs no Python code, so no other thread can take the
    interpreter lock (and try a hold of its own) while the probe holds im."""
    try:
        m._with_hold(im, "exclusive", tuple)
    except RuntimeError:
        return True
    return False


@hooks
@pytest.mark.parametrize("hold", ["shared", "exclusive"])
def test_reads_from_another_thread_during_a_released_method(hold):
    # The other thread holds the image and waits, with the interpreter lock
    # released, for pixels that come only once this thread lets them go: the
    # reads run between its hold being seen and that, so all of them run
    # while it holds the image.
    import threading
    import time
    im = Image()
    want = all_reads(im)
    pending, let_go = m._test_image("filling")
    assert not let_go()  # no call is under way yet
    out = {}
    th = threading.Thread(target=lambda: out.setdefault("r", m._hold_released(im, hold, pending)))
    th.start()
    try:
        while not is_held(im):
            assert th.is_alive()
            time.sleep(0.001)
        seen = [all_reads(im) for _ in range(20)]
        assert is_held(im)
    finally:
        let = let_go()
        th.join()
    assert let
    assert all(s == want for s in seen)
    assert out["r"] == (1, 1)


def slow_pipeline():
    """A lazy image whose pixels take a noticeable time to compute."""
    src = Image.frombytes("RGB", (300, 200), bytes(i * 7 % 256 for i in range(180000)))
    return src.resize((1500, 1000), 1).rotate(7.0, resample=3, expand=False)


@pytest.mark.parametrize("compute", ["tobytes_unpacked", "load", "save", "getcolors"])
def test_reads_beside_a_computation_on_another_thread(compute):
    import io
    import threading
    calls = {
        "tobytes_unpacked": lambda im: len(im.tobytes_unpacked()),
        "load": lambda im: im.load(),
        "save": lambda im: im.save(io.BytesIO(), "bmp"),
        "getcolors": lambda im: im.getcolors_formatted(1),
    }
    want = all_reads(slow_pipeline())
    for _ in range(5):
        im = slow_pipeline()
        result, failures, reads_during = {}, [], [0]

        def work():
            try:
                result["r"] = calls[compute](im)
            except Exception as e:  # noqa: BLE001 - any failure is the fault
                failures.append(repr(e))
        th = threading.Thread(target=work)
        th.start()
        while th.is_alive():
            try:
                assert all_reads(im) == want
                reads_during[0] += 1
            except RuntimeError as e:
                failures.append(repr(e))
                break
        th.join()
        assert failures == []
        assert "r" in result and reads_during[0] > 0
    assert all_reads(im) == want


@hooks
@pytest.mark.parametrize("query", ["size", "mode", "repr"])
def test_waiting_for_pixels_releases_the_lock(query):
    # Another thread fills the pixels and finishes only once Python code on a
    # third thread lets it go while the query is under way. A query that kept
    # the interpreter lock while it waited would keep that code from running:
    # the filler would give up and the pixels would say so.
    import threading
    im, let_go = m._test_image("filling")
    assert not let_go()  # no call is under way yet
    stop, let = threading.Event(), []

    def let_it_go():
        while not let and not stop.is_set():
            if let_go():
                let.append(True)
            else:
                stop.wait(0.001)
    th = threading.Thread(target=let_it_go)
    th.start()
    try:
        if query == "repr":
            got = repr(im)
        else:
            with pytest.raises(ValueError) as info:
                getattr(im, query)
            got = str(info.value)
    finally:
        stop.set()
        th.join()
    assert got == ("<Image [error loading]>" if query == "repr" else "broken pixels")
    assert let == [True]
