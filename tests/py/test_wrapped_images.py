"""Image arguments come in two forms: most methods read a host wrapper
holding the Image in `_inner_image`, the module functions and
alpha_composite take the Image itself. Given the other form, each call
names the form it wants instead of complaining about something else."""
import pytest

import _core_parallel as m

Image = m.Image


class Wrapper:
    def __init__(self, image):
        self._inner_image = image


def rgb():
    return Image.new("RGB", (4, 4))


def rgba():
    return Image.new("RGBA", (4, 4))


L = Image.new("L", (4, 4))
P = Image.new("P", (1, 1))

WANTS_WRAPPER = "must be an object holding an Image in '_inner_image', not Image"

# (call, the image it is given bare and then wrapped, the message's start)
BARE_IMAGE = [
    (lambda im: rgb().quantize(16, None, None, None, im), P, "quantize() argument 'palette' "),
    (lambda im: rgba().putalpha_input(im), L, "putalpha_input() argument 'alpha' "),
    (lambda im: rgb().paste(im, None, None), rgb(), "paste() argument 'im' "),
    (lambda im: rgb().paste((1, 2, 3), im, None), L, "paste() argument 'box_coords' "),
    (lambda im: rgb().paste((1, 2, 3), (0, 0, 4, 4), im), L, "paste() argument 'mask' "),
    (lambda im: m.image_merge("RGB", [im] * 3), L, "image_merge() argument 'bands' "),
    (lambda im: L.histogram_with_input(im), L, "histogram_with_input() argument 'mask' "),
    (lambda im: L.stat_formatted(im), L, "stat_formatted() argument 'mask' "),
    (lambda im: L.entropy_with_input(im), Image.new("L", (4, 4)), "entropy_with_input() argument 'mask' "),
    (lambda im: m.ops_equalize(L, im), L, "ops_equalize() argument 'mask' "),
    (lambda im: m.ops_autocontrast(L, 0.0, im), L, "ops_autocontrast() argument 'mask' "),
]


@pytest.mark.parametrize("call, image, prefix", BARE_IMAGE, ids=[c[2].strip() for c in BARE_IMAGE])
def test_a_reader_of_wrappers_given_the_image_itself_says_so(call, image, prefix):
    with pytest.raises(TypeError) as info:
        call(image)
    assert str(info.value) == prefix + WANTS_WRAPPER
    call(Wrapper(image))  # the form it wants


@pytest.mark.parametrize("call, text", [
    # The texts for objects that are no image at all stay as they were.
    (lambda: rgb().quantize(16, None, None, None, 5),
     "quantize() argument 'palette' must be an object holding an Image in '_inner_image', not int"),
    (lambda: rgba().putalpha_input("x"), "'str' object cannot be interpreted as an integer"),
    (lambda: m.image_merge("RGB", [5] * 3), "'int' object has no attribute 'load'"),
    (lambda: rgb().paste((1, 2, 3), (0, 0, 1, 1), 5), "'int' object has no attribute 'load'"),
])
def test_other_objects_keep_their_texts(call, text):
    with pytest.raises((TypeError, AttributeError)) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("call, prefix", [
    (lambda im: rgba().alpha_composite(im, (0, 0), (0, 0)), "alpha_composite() argument 'im' "),
    (lambda im: m.chops_invert(im), "chops_invert() argument 'image' "),
    (lambda im: m.image_blend(im, rgba(), 0.5), "image_blend() argument 'image1' "),
])
def test_a_taker_of_the_image_given_a_wrapper_says_so(call, prefix):
    with pytest.raises(TypeError) as info:
        call(Wrapper(rgba()))
    assert str(info.value) == prefix + "must be Image itself (a wrapper's '_inner_image'), not Wrapper"
    with pytest.raises(TypeError) as info:
        call(5)
    assert str(info.value) == prefix + "must be Image, not int"
    call(rgba())  # the form it wants
