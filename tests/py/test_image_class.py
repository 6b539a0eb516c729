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


@hooks
@pytest.mark.parametrize("hold,blocked", [
    ("exclusive", {"size": "Already borrowed", "width": "Already borrowed",
                   "height": "Already borrowed", "mode": "Already borrowed",
                   "repr": "Already borrowed", "format": "Already mutably borrowed"}),
    ("shared", {"size": "Already borrowed", "width": "Already borrowed",
                "height": "Already borrowed", "mode": "Already borrowed",
                "repr": "Already borrowed", "format": None}),
])
def test_holds(hold, blocked):
    im = Image()
    seen = {}

    def probe():
        for name in blocked:
            try:
                repr(im) if name == "repr" else getattr(im, name)
                seen[name] = None
            except RuntimeError as e:
                seen[name] = str(e)
    m._with_hold(im, hold, probe)
    assert seen == blocked
    assert im.size == (1, 1)  # every hold was given back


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


@hooks
@pytest.mark.parametrize("hold,format_result", [
    ("shared", None), ("exclusive", "Already mutably borrowed")])
def test_calls_from_another_thread_during_a_released_method(hold, format_result):
    import threading
    import time
    im = Image()
    out = {}
    th = threading.Thread(target=lambda: out.setdefault("r", m._hold_released(im, hold, 1.0)))
    th.start()
    seen = None
    deadline = time.monotonic() + 0.9
    while time.monotonic() < deadline:  # the other thread holds the image while it sleeps
        try:
            im.size
        except RuntimeError as e:
            seen = str(e)
            try:
                im.format
                fmt = None
            except RuntimeError as e2:
                fmt = str(e2)
            break
        time.sleep(0.005)
    th.join()
    assert seen == "Already borrowed"
    assert fmt == format_result
    assert out["r"] == (1, 1)
    assert im.size == (1, 1)


@hooks
@pytest.mark.parametrize("query", ["size", "mode", "repr"])
def test_waiting_for_pixels_releases_the_lock(query):
    import threading
    import time
    im = m._test_image("filling")  # another thread decodes it for half a second
    gap = [0.0]
    stop = threading.Event()

    def spin():  # the longest time this thread could not run Python code
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            gap[0] = max(gap[0], now - last)
            last = now
    th = threading.Thread(target=spin)
    th.start()
    try:
        if query == "repr":
            assert repr(im) == "<Image [error loading]>"
        else:
            with pytest.raises(ValueError, match="broken pixels"):
                getattr(im, query)
    finally:
        stop.set()
        th.join()
    assert gap[0] < 0.25
