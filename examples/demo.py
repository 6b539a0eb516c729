"""The main job: make (or open) an image, save it (and a resized copy and a
thumbnail of it) as PNG under out/, reopen it
and check that the pixels came back unchanged.

    python examples/demo.py [any image file the module opens]

An opened file is first brought to a mode every step takes ("L", "LA", "RGB"
or "RGBA"); the output says which.
"""
import os
import sys

import _core_parallel as core

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "out")


def gradient(width: int, height: int) -> "core.Image":
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes((x * 255 // (width - 1), y * 255 // (height - 1), (x ^ y) & 0xFF))
    return core.Image.frombytes("RGB", (width, height), bytes(data))


def round_trip(image: "core.Image", name: str) -> None:
    path = os.path.join(OUT, name)
    image.save(path, "PNG")
    back = core.Image.open(path)
    same = back.tobytes_encoded(image.mode, "raw", ()) == image.tobytes_encoded(image.mode, "raw", ())
    print(f"{name}: {image.mode} {image.size[0]}x{image.size[1]} -> "
          f"{os.path.getsize(path)} bytes, reopened as {back.format} {back.mode}, "
          f"pixels {'identical' if same else 'DIFFERENT'}")
    if not same:
        raise SystemExit(f"{name}: pixels changed on the round trip")


# Modes that map straight onto one every step below takes (resampling,
# kernels, the unsharp mask, drawing, PNG output); other colour spaces
# ("CMYK", "YCbCr", "LAB", "HSV") become "RGB".
WORKING_MODE = {"1": "L", "L": "L", "LA": "LA", "La": "LA", "PA": "RGBA",
                "RGB": "RGB", "RGBX": "RGB", "RGBA": "RGBA", "RGBa": "RGBA"}


def wide_grey_to_l(image: "core.Image") -> "core.Image":
    """16-bit grey keeps its scale (0..65535 onto 0..255); 32-bit integer
    and float grey are stretched from their darkest to their lightest value."""
    lo, hi = (0, 65535) if image.mode.startswith("I;16") else image.getextrema_formatted()
    scale = 255 / (hi - lo) if hi > lo else 0.0
    return image.convert("F").point(lambda x: x * scale - lo * scale).convert("L")


def working_copy(image: "core.Image") -> "core.Image":
    """The image in a mode every step takes, saying what changed."""
    mode = image.mode
    if mode.startswith("I") or mode == "F":
        out, how = wide_grey_to_l(image), "scaled onto 8-bit grey"
    else:
        if mode == "P":
            target = "RGBA" if image.has_transparency_data() else "RGB"
        else:
            target = WORKING_MODE.get(mode, "RGB")
        if target == mode:
            return image
        out, how = image.convert(target), "converted"
    print(f"working copy: {mode} {how} to {out.mode}")
    return out


def resize_and_thumbnail(image: "core.Image") -> None:
    w, h = image.size
    round_trip(image.resize((max(w // 3, 1), max(h // 3, 1)), "LANCZOS", None, 2.0), "resized.png")
    thumb = image.copy()
    thumb.thumbnail((64, 64))
    round_trip(thumb, "thumbnail.png")


def filtered(image: "core.Image") -> None:
    """Blurs and sharpens the image and saves each result."""
    for name, result in (("blurred.png", image.gaussian_blur(3)),
                         ("sharpened.png", image.filter_name("SHARPEN")),
                         ("unsharp.png", image.unsharp_mask(2, 150, 3))):
        path = os.path.join(OUT, name)
        result.save(path, "PNG")
        print(f"{name}: {result.mode} {result.size[0]}x{result.size[1]} -> {os.path.getsize(path)} bytes")


class _Band:
    """Holds a native image where image_merge looks for it."""

    def __init__(self, image: "core.Image") -> None:
        self._inner_image = image


def combined(image: "core.Image") -> None:
    """Screens the image with a Mandelbrot picture of its own size."""
    rgb = image.convert("RGB")
    w, h = rgb.size
    fractal = core.image_effect_mandelbrot((w, h), (-2.0, -1.2, 0.8, 1.2), 64)
    mixed = core.chops_screen(rgb, core.image_merge("RGB", [_Band(fractal)] * 3))
    round_trip(mixed, "mandelbrot-screen.png")


def drawn(image: "core.Image") -> None:
    """Shapes, a curved path and a stamped mask drawn over the image."""
    d = core.ImageDraw(image.convert("RGB"), "RGBA")
    w, h = image.size
    inset = min(8, min(w, h) // 8)  # small inputs get a frame that fits
    d.rounded_rectangle((inset, inset, w - 1 - inset, h - 1 - inset), min(16, min(w, h) // 4), None,
                        (255, 255, 255, 255), 3)
    d.ellipse((w // 4, h // 4, 3 * w // 4, 3 * h // 4), (40, 90, 200, 255), "white", 2)
    d.line([(10, h - 20), (w // 2, h // 2), (w - 10, h - 20)], (250, 200, 30, 255), 9, "curve")
    d.regular_polygon((w // 2, h // 2, min(w, h) // 6), 6, 15, (200, 40, 60, 255), None, 1)
    path = core.Outline()
    path.move(12, 12)
    path.curve(w // 3, 0, 0, h // 3, 12, h // 3)
    d.shape(path, (255, 255, 255, 255), None)
    d.bitmap((w - 40, 16), core.Image.new("L", (24, 24), 160), (0, 0, 0, 255))
    round_trip(d.image, "drawn.png")


def main(argv: list) -> int:
    os.makedirs(OUT, exist_ok=True)
    if len(argv) > 1:
        opened = core.Image.open(argv[1])
        print(f"opened {argv[1]}: {opened.format} {opened.mode} {opened.size}")
        source = working_copy(opened)
        round_trip(source, "input.png")
    round_trip(gradient(256, 192), "gradient.png")
    turned = gradient(256, 192).rotate(30, resample=2, expand=True, fillcolor=(255, 255, 255))
    round_trip(turned, "gradient-rotated.png")
    resize_and_thumbnail(source if len(argv) > 1 else gradient(256, 192))
    filtered(source if len(argv) > 1 else gradient(256, 192))
    combined(source if len(argv) > 1 else gradient(256, 192))
    drawn(source if len(argv) > 1 else gradient(256, 192))
    grey = core.Image.frombytes("L", (128, 64), bytes((x * 2) & 0xFF for _ in range(64) for x in range(128)))
    round_trip(grey, "ramp-grey.png")
    bits = core.Image.frombytes("1", (9, 2), b"\xaa\x80\x55\x00")
    round_trip(bits, "bits.png")
    print(bits.tobitmap().decode() if isinstance(bits.tobitmap(), bytes) else bits.tobitmap())
    print(f"outputs in {os.path.normpath(OUT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
