"""An argument of a module function, or of a method of the drawing, font and
GPU batch classes, that its conversion refuses raises the conversion's own
exception with the note "while processing '<parameter>'"; errors the
functions word themselves carry no note. One wrong argument per callable,
and every callable that has parameters is in the table."""
import builtins
import inspect
import json
import pathlib

import pytest

import _core_parallel as m
from test_gpu_device import run_child

Image = m.Image
L = Image.new("L", (4, 4))
FONT = m.ImageFont.load_default()
ZUD = m.ZudFont.load_default()
DRAW = m.ImageDraw(Image.new("RGB", (4, 4)))
OUTLINE = m.Outline()
BOX = [0, 0, 2, 2]
TABLE24 = [0.0] * 24
SIZE3 = (2, 2, 2)

# Classes of the Image model, which name a refused argument in the message
# alone, and the exception classes.
OTHER_CONVENTION = {"Image", "ImagePointTransform", "Iterator", "DecompressionBombError",
                    "GpuBatchError"}


def with_executor(call):
    """Runs `call` on a fresh GpuBatchExecutor `ex` in a child process, where
    the GPU device is made, and raises here what it raised there: the same
    built-in class, text and notes."""
    lines = run_child(f"""
        import json, _core_parallel as m
        ex = m.GpuBatchExecutor()
        try:
            {call}
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e), getattr(e, "__notes__", None)]))
    """)
    name, text, notes = json.loads(lines[-1])
    err = getattr(builtins, name)(text)
    for note in notes or []:
        err.add_note(note)
    raise err


CHOPS_TWO = ["chops_add_modulo", "chops_darker", "chops_difference", "chops_hard_light",
             "chops_lighter", "chops_logical_and", "chops_logical_or", "chops_logical_xor",
             "chops_multiply", "chops_overlay", "chops_screen", "chops_soft_light",
             "chops_subtract_modulo"]

# (callable, call with one wrong argument, exception class, the parameter the
# note names, or None with the exact text of an error that carries no note)
CASES = [
    ("align_row_to_32", lambda: m.align_row_to_32(b"", 2**32), OverflowError, "width"),
    ("backend_enabled", lambda: m.backend_enabled(1), TypeError, "name"),
    ("chops_add", lambda: m.chops_add(L, L, "1", 0), TypeError, "scale"),
    ("chops_constant", lambda: m.chops_constant(L, 256), OverflowError, "value"),
    ("chops_duplicate", lambda: m.chops_duplicate(None), TypeError, "image"),
    ("chops_invert", lambda: m.chops_invert("L"), TypeError, "image"),
    ("chops_offset", lambda: m.chops_offset(L, 1, 2**31), OverflowError, "yoffset"),
    ("chops_subtract", lambda: m.chops_subtract(L, L, 1.0, 2**40), OverflowError,
     (None, "signed integer is greater than maximum")),
    ("color3dlut_check_size", lambda: m.color3dlut_check_size("17"), ValueError,
     (None, "Size should be either an integer or a tuple of three integers.")),
    ("color3dlut_generate", lambda: m.color3dlut_generate(SIZE3, 3.0, print), TypeError,
     "channels"),
    ("color3dlut_new", lambda: m.color3dlut_new(TABLE24, [2, 2, 2]), TypeError, "size"),
    ("color3dlut_repr", lambda: m.color3dlut_repr("t", SIZE3, 3, 5), TypeError, "target_mode"),
    ("color3dlut_transform", lambda: m.color3dlut_transform(TABLE24, SIZE3, 3, None, 1, print),
     TypeError, "with_normals"),
    ("disable_backend", lambda: m.disable_backend(b"cpu"), TypeError, "name"),
    ("enable_backend", lambda: m.enable_backend(None), TypeError, "name"),
    ("exif_compat_fields", lambda: m.exif_compat_fields("Exif", True), TypeError, "raw"),
    ("fromarray", lambda: m.fromarray(b"", 5), TypeError, "mode"),
    ("getcolor", lambda: m.getcolor("red", 1), TypeError, "mode"),
    ("getrgb", lambda: m.getrgb(b"red"), TypeError, "color"),
    ("image_alpha_composite", lambda: m.image_alpha_composite(L, 0), TypeError, "image2"),
    ("image_blend", lambda: m.image_blend(L, L, "0.5"), TypeError, "alpha"),
    ("image_composite", lambda: m.image_composite(L, L, None), TypeError, "mask"),
    ("image_effect_mandelbrot", lambda: m.image_effect_mandelbrot((4, 4), (0, 0, 1), 10),
     TypeError, "extent"),
    ("image_linear_gradient", lambda: m.image_linear_gradient(None), TypeError, "mode"),
    ("image_merge", lambda: m.image_merge(1, [L]), TypeError, "mode"),
    ("image_radial_gradient", lambda: m.image_radial_gradient(1), TypeError, "mode"),
    ("imagefont_normalize_bbox", lambda: m.imagefont_normalize_bbox(BOX), TypeError, "bbox"),
    ("imaging_core_to_bytes", lambda: m.imaging_core_to_bytes("ab"), TypeError,
     (None, "'tuple' object cannot be interpreted as an integer")),
    ("kernel_validate_coefficients", lambda: m.kernel_validate_coefficients(None, [3, 3]),
     TypeError, "size"),
    ("ops_autocontrast", lambda: m.ops_autocontrast(L, "0", None), TypeError, "cutoff"),
    ("ops_colorize", lambda: m.ops_colorize(L, "black", "white", None, 0, 256, 255),
     OverflowError, "midpoint"),
    ("ops_contain", lambda: m.ops_contain(L, [2, 2], None), TypeError, "size"),
    ("ops_cover", lambda: m.ops_cover(L, (2,), None), TypeError, "size"),
    ("ops_crop_border", lambda: m.ops_crop_border(L, -1), OverflowError, "border"),
    ("ops_equalize", lambda: m.ops_equalize(1, None), TypeError, "image"),
    ("ops_exif_transpose", lambda: m.ops_exif_transpose(L, 1), TypeError, "in_place"),
    ("ops_expand", lambda: m.ops_expand(L, -1, 0), ValueError,
     (None, "border must be int or 4-tuple")),
    ("ops_fit", lambda: m.ops_fit(L, (2, 2), None, "0.1", (0.5, 0.5)), TypeError, "bleed"),
    ("ops_flip", lambda: m.ops_flip(None), TypeError, "image"),
    ("ops_grayscale", lambda: m.ops_grayscale(L.tobytes_unpacked()), TypeError, "image"),
    ("ops_invert", lambda: m.ops_invert([L]), TypeError, "image"),
    ("ops_mirror", lambda: m.ops_mirror(0), TypeError, "image"),
    ("ops_pad", lambda: m.ops_pad(L, (2, 2**32), None, None, None), OverflowError, "size"),
    ("ops_posterize", lambda: m.ops_posterize(L, 256), OverflowError, "bits"),
    ("ops_scale", lambda: m.ops_scale(L, "2", None), TypeError, "factor"),
    ("ops_solarize", lambda: m.ops_solarize(L, "x"), TypeError,
     (None, "'<' not supported between instances of 'int' and 'str'")),
    ("ops_validate_deform_resample", lambda: m.ops_validate_deform_resample(6), ValueError,
     (None, "Unknown resampling filter (6). Use Image.Resampling.NEAREST (0), "
            "Image.Resampling.LANCZOS (1), Image.Resampling.BILINEAR (2), "
            "Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
            "Image.Resampling.HAMMING (5)")),
    ("palette_getcolor_append", lambda: m.palette_getcolor_append(b"", 1, 2, 300, 255, "RGB"),
     OverflowError, "b"),
    ("palette_getcolor_validate", lambda: m.palette_getcolor_validate("ab", (1, 2, 3), "RGB"),
     TypeError, "palette"),
    ("palette_save_to_file", lambda: m.palette_save_to_file(b"", "RGB", pathlib.Path("p.txt")),
     TypeError, "fp"),
    ("palette_to_text", lambda: m.palette_to_text(b"", None), TypeError, "mode"),
    ("set_gpu_shader_coverage", lambda: m.set_gpu_shader_coverage(1), TypeError, "enabled"),
    ("set_pipeline_telemetry", lambda: m.set_pipeline_telemetry(0), TypeError, "enabled"),
    ("stat_from_histogram", lambda: m.stat_from_histogram("abc"), TypeError, "data"),
    ("transpose_from_int", lambda: m.transpose_from_int(2**63), OverflowError, "value"),
    ("transposed_font_bbox", lambda: m.transposed_font_bbox((0, 0, 1, 1), 2), TypeError,
     "orientation"),
    ("validate_transposed_font_length", lambda: m.validate_transposed_font_length(1), TypeError,
     "orientation"),
    ("GpuBatchExecutor", lambda: m.GpuBatchExecutor(max_jobs=-1), OverflowError, "max_jobs"),
    ("GpuBatchExecutor.submit", lambda: with_executor("ex.submit(b'image')"), TypeError, "image"),
    ("GpuBatchExecutor.set_resident_output", lambda: with_executor("ex.set_resident_output(1)"),
     TypeError, "resident"),
    ("ImageDraw", lambda: m.ImageDraw(L, 1), TypeError, "mode"),
    ("ImageDraw.rectangle", lambda: DRAW.rectangle(BOX, None, None, "1"), TypeError, "width"),
    ("ImageDraw.ellipse", lambda: DRAW.ellipse(BOX, None, None, -1), OverflowError, "width"),
    ("ImageDraw.rounded_rectangle", lambda: DRAW.rounded_rectangle(BOX, "2"), TypeError,
     "radius"),
    ("ImageDraw.circle", lambda: DRAW.circle((1, 1), None), TypeError, "radius"),
    ("ImageDraw.arc", lambda: DRAW.arc(BOX, 0, "90"), TypeError, "end"),
    ("ImageDraw.chord", lambda: DRAW.chord(BOX, [0], 90), TypeError, "start"),
    ("ImageDraw.pieslice", lambda: DRAW.pieslice(BOX, 0, None), TypeError, "end"),
    ("ImageDraw.point", lambda: DRAW.point(5, None), TypeError,
     (None, "argument must be sequence")),
    ("ImageDraw.line", lambda: DRAW.line(BOX, None, 1.5), TypeError, "width"),
    ("ImageDraw.polygon", lambda: DRAW.polygon(BOX, None, None, "1"), TypeError, "width"),
    ("ImageDraw.regular_polygon", lambda: DRAW.regular_polygon((2, 2, 1), 3, "0", None, None, 1),
     TypeError, "rotation"),
    ("ImageDraw.shape", lambda: DRAW.shape(5, None, None), TypeError,
     (None, "argument must be sequence")),
    ("ImageDraw.bitmap", lambda: DRAW.bitmap((0, 0), "L", None), TypeError, "bitmap"),
    ("ImageDraw.text", lambda: DRAW.text((0, 0), "a", None, "font"), TypeError, "font"),
    ("ImageDraw.multiline_text", lambda: DRAW.multiline_text((0, 0), "a", spacing="4"), TypeError,
     "spacing"),
    ("ImageDraw.textbbox", lambda: DRAW.textbbox((0, 0), "a", 12), TypeError, "font"),
    ("ImageDraw.multiline_textbbox", lambda: DRAW.multiline_textbbox((0, 0), "a", align=1),
     TypeError, "align"),
    ("ImageDraw.textlength", lambda: DRAW.textlength("a", font=ZUD), TypeError, "font"),
    ("ImageFont.truetype", lambda: m.ImageFont.truetype(b"", "12"), TypeError, "size"),
    ("ImageFont.load_default", lambda: m.ImageFont.load_default("12"), TypeError, "size"),
    ("ImageFont.font_variant", lambda: FONT.font_variant("12"), TypeError, "size"),
    ("ImageFont.font_variant_with_options", lambda: FONT.font_variant_with_options(index="0"),
     TypeError, "index"),
    ("ImageFont.getbbox_with_options", lambda: FONT.getbbox_with_options("a", 1), TypeError,
     "mode"),
    ("ImageFont.getlength", lambda: FONT.getlength(1), TypeError, "text"),
    ("ImageFont.getlength_with_options", lambda: FONT.getlength_with_options("a", None, 1),
     TypeError, "direction"),
    ("ImageFont.getsize", lambda: FONT.getsize(None), TypeError, "text"),
    ("ImageFont.getmask2_image_with_options",
     lambda: FONT.getmask2_image_with_options("a", stroke_width="1"), TypeError, "stroke_width"),
    ("ImageFont.render_with_options", lambda: FONT.render_with_options("a", anchor=1), TypeError,
     "anchor"),
    ("ImageFont.getmask_alpha_with_options",
     lambda: FONT.getmask_alpha_with_options("a", language=1), TypeError, "language"),
    ("ImageFont.get_transposed_mask_image", lambda: FONT.get_transposed_mask_image("a", 2),
     TypeError, "orientation"),
    ("ImageFont.set_variation_by_name", lambda: FONT.set_variation_by_name(1), AttributeError,
     "name"),
    ("ImageFont.setvarname", lambda: FONT.setvarname("0"), TypeError, "instance_index"),
    ("ImageFont.set_variation_by_axes", lambda: FONT.set_variation_by_axes((100,)), TypeError,
     (None, "argument must be a list")),
    ("ImageFont.setvaraxes", lambda: FONT.setvaraxes("100"), TypeError, "axes"),
    ("Outline.move", lambda: OUTLINE.move(0.5, 0), TypeError, "x"),
    ("Outline.line", lambda: OUTLINE.line(0, 2**31), OverflowError, "y"),
    ("Outline.curve", lambda: OUTLINE.curve(0, 0, 0, 0, 0, "0"), TypeError, "y3"),
    ("ZudFont.load", lambda: m.ZudFont.load(b"font.fnt"), TypeError, "filename"),
    ("ZudFont.load_path", lambda: m.ZudFont.load_path(pathlib.Path("font.fnt")), TypeError,
     "filename"),
    ("ZudFont.getmask", lambda: ZUD.getmask("a", None), TypeError, "mode"),
] + [(name, lambda name=name: getattr(m, name)(L, None), TypeError, "image2")
     for name in CHOPS_TWO] + [
    # The byte-vector conversion of the text raises its own error unchanged.
    ("ZudFont." + name, lambda name=name: getattr(ZUD, name)(object()), TypeError,
     (None, "a bytes-like object is required, not 'object'"))
    for name in ("getsize", "getbbox", "getlength")
]

# Callables whose every argument is taken as it is: no conversion can fail.
NOTHING_TO_REFUSE = {"imagefont_normalize_layout_engine", "transposed_font_orientation"}


def callables_with_parameters():
    names = set()
    for name, obj in vars(m).items():
        if name.startswith("_") or name in OTHER_CONVENTION:
            continue
        if not isinstance(obj, type):
            if inspect.signature(obj).parameters:
                names.add(name)
            continue
        try:
            if inspect.signature(obj).parameters:
                names.add(name)
        except ValueError:  # no constructor
            pass
        for attr in vars(obj):
            if attr.startswith("_") or not callable(getattr(obj, attr)):
                continue
            params = [p for p in inspect.signature(getattr(obj, attr)).parameters if p != "self"]
            if params:
                names.add(f"{name}.{attr}")
    return names


def test_every_callable_with_parameters_has_a_case():
    assert callables_with_parameters() == {c[0] for c in CASES} | NOTHING_TO_REFUSE


@pytest.mark.parametrize("name, call, error, note", CASES, ids=[c[0] for c in CASES])
def test_a_refused_argument_is_noted(name, call, error, note):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is error, info.value
    notes = getattr(info.value, "__notes__", None)
    if isinstance(note, tuple):
        assert (notes, str(info.value)) == note
    else:
        assert notes == [f"while processing '{note}'"], info.value


@pytest.mark.parametrize("call, param", [
    (lambda im: m.chops_add(L, im, 1.0, 0), "image2"),
    (lambda im: m.ops_expand(im, 1, 0), "image"),
])
def test_an_image_under_exclusive_access_is_noted(call, param):
    im = Image.new("L", (4, 4))
    def probe():
        with pytest.raises(RuntimeError) as info:
            call(im)
        return str(info.value), info.value.__notes__
    assert m._with_hold(im, "exclusive", probe) == (
        "Already mutably borrowed", [f"while processing '{param}'"])
