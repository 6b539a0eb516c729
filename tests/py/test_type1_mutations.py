"""Mutated Type 1 fonts (subroutine indexes, recursion, stack depth, flex
counts, seac codes, truncated eexec sections, flipped bytes) opened and
drawn in a child process with a time and memory bound: every mutant opens
or fails with an error, every glyph loads or fails with a Type 1 reason,
and nothing crashes or hangs. T1_MUTANTS sets the number of mutants."""
import json
import os
import random
import subprocess
import sys

import pytest

import _core_parallel as m
from type1_build import pfb, charstring

MUTANTS = int(os.environ.get("T1_MUTANTS", "300"))

SUBRS = [
    [3, 0, "callothersubr", "pop", "pop", "setcurrentpoint", "return"],
    [0, 1, "callothersubr", "return"],
    [0, 2, "callothersubr", "return"],
    ["return"],
    [1, 3, "callothersubr", "pop", "callsubr", "return"],
    [0, 0, "rmoveto", 100, 0, "rlineto", 0, 100, "rlineto", -100, 0, "rlineto", "closepath", "return"],
    [5, "callsubr", "return"],
]
FLEX = [50, 0, 25, 10, 25, 0, 25, 0, 25, 0, 25, -10, 25, 0]
GLYPHS = {
    ".notdef": [0, 250, "hsbw", "endchar"],
    "A": [20, 5000, 9, "div", "hsbw", 6, "callsubr", 3, 4, "callsubr", 0, 40, "hstem", "endchar"],
    "O": [0, 600, "hsbw", 0, 0, "rmoveto", 100, "hlineto", 1, "callsubr"]
         + sum(([FLEX[i], FLEX[i + 1], "rmoveto", 2, "callsubr"] for i in range(0, 14, 2)), [])
         + [50, 250, 0, 0, "callsubr", 0, 100, "rlineto", -250, 0, "rlineto", "closepath", "endchar"],
    "acute": [30, 300, "hsbw", 0, 700, "rmoveto", 10, 0, "rlineto", 0, 30, "rlineto", "closepath", "endchar"],
    "Oacute": [25, 550, "hsbw", 30, 200, 10, 79, 194, "seac"],
}


def mutant(rng):
    subrs = [list(s) for s in SUBRS]
    glyphs = {k: list(v) for k, v in GLYPHS.items()}
    programs = list(glyphs.values()) + subrs
    kind = rng.randrange(8)
    p = rng.choice(programs)
    if kind == 0:  # subroutine indexes
        for q in programs:
            for i in range(1, len(q)):
                if q[i] == "callsubr" and isinstance(q[i - 1], int) and rng.random() < 0.5:
                    q[i - 1] = rng.choice([-1, 7, 8, 1000, 2 ** 31 - 1, -(2 ** 31), rng.randrange(7)])
    elif kind == 1:  # recursion
        a, b = rng.randrange(len(subrs)), rng.randrange(len(subrs))
        subrs[a][0:0] = [b, "callsubr"] * rng.randrange(1, 5)
    elif kind == 2:  # stack depth
        at = rng.randrange(len(p) + 1)
        p[at:at] = [rng.randrange(-2000, 2000) for _ in range(rng.randrange(10, 70))]
    elif kind == 3:  # flex counts
        o = glyphs["O"]
        at = [i for i in range(len(o)) if o[i] == 2 and o[i + 1] == "callsubr"]
        i = rng.choice(at)
        if rng.random() < 0.5:
            del o[i:i + 2]
        else:
            o[i:i] = [rng.randrange(-50, 50), 0, "rmoveto", 2, "callsubr"] * rng.randrange(1, 4)
    elif kind == 4:  # seac codes and arguments
        s = glyphs["Oacute"]
        s[3:8] = [rng.randrange(-300, 300), rng.randrange(-300, 300), rng.randrange(-300, 300),
                  rng.choice([79, 194, 0, 65, 255, 256, -1, rng.randrange(-5, 300)]),
                  rng.choice([79, 194, 0, 200, 255, 256, -1, rng.randrange(-5, 300)])]
        if rng.random() < 0.3:
            glyphs["O"] = list(s)  # a component that is itself a seac
    elif kind == 5:  # an item dropped or an operator swapped
        if p:
            i = rng.randrange(len(p))
            if rng.random() < 0.5:
                del p[i]
            else:
                p[i] = rng.choice(["div", "pop", "callothersubr", "return", "endchar", "setcurrentpoint", "seac",
                                   "callsubr", 0, 16, 3, 1])
    encoded_glyphs = {k: charstring(v) for k, v in glyphs.items()}
    encoded_subrs = [charstring(s) for s in subrs]
    if kind == 6:  # flipped charstring bytes
        name = rng.choice(list(encoded_glyphs))
        b = bytearray(encoded_glyphs[name])
        for _ in range(rng.randrange(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        encoded_glyphs[name] = bytes(b)
    data = pfb(encoded_glyphs, encoded_subrs, len_iv=rng.choice([4, 4, 4, -1, 0]))
    if kind == 7:  # a truncated or damaged eexec section
        cut = rng.randrange(200, len(data))
        data = data[:cut] if rng.random() < 0.5 else data[:cut] + bytes([rng.randrange(256)]) + data[cut + 1:]
    return data


CHILD = """
import json, resource, sys
import _core_parallel as m
fonts = [bytes.fromhex(h) for h in json.loads(sys.stdin.read())]
def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (1024 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
reasons = set()
for data in fonts:
    for flags in (0x80, 0, 0x2, 0x4):
        try:
            slots = m._load_glyphs(data, range(6), flags, 16.0)
        except ValueError as e:
            reasons.add("open: " + str(e).split(":")[0])
            break
        reasons.update(s for s in slots if isinstance(s, str))
    try:
        m._render_glyphs(data, range(6), 0, 24.0)
    except ValueError:
        pass
print(json.dumps(sorted(reasons)))
"""


def test_mutated_fonts_never_crash_or_hang():
    rng = random.Random(1234)
    fonts = [mutant(rng) for _ in range(MUTANTS)]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([f.hex() for f in fonts]), env=env,
                          capture_output=True, text=True, timeout=60 + MUTANTS // 5)
    assert proc.returncode == 0, proc.stderr[-2000:]
    reasons = json.loads(proc.stdout)
    # A font that opened names the Type 1 reason of each glyph it cannot draw.
    glyph_reasons = [r for r in reasons if not r.startswith("open: ")]
    assert glyph_reasons and all("Type 1 " in r for r in glyph_reasons), glyph_reasons


def test_base_font_draws_what_fonttools_reads():
    """The unmutated font: subroutines, hint replacement, flex, seac and div
    drawn as fontTools decomposes them."""
    t1Lib = pytest.importorskip("fontTools.t1Lib")
    from fontTools.pens.recordingPen import DecomposingRecordingPen
    import tempfile

    data = pfb({k: charstring(v) for k, v in GLYPHS.items()}, [charstring(s) for s in SUBRS])
    with tempfile.NamedTemporaryFile(suffix=".pfb") as f:
        f.write(data)
        f.flush()
        glyph_set = t1Lib.T1Font(f.name).getGlyphSet()
        loaded = m._load_glyphs(data, range(len(GLYPHS)), 0x80, 16.0)
        for name, slot in zip(GLYPHS, loaded):
            assert not isinstance(slot, str), (name, slot)
            pen = DecomposingRecordingPen(glyph_set)
            glyph_set[name].draw(pen)
            points = [(round(x), round(y)) for op, args in pen.value for x, y in args]
            assert [(x, y) for x, y, _ in slot[1]] == points, name
            assert slot[6][0] == round(glyph_set[name].width), name
