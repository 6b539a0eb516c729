"""Two noise images of 2048 x 2048, not drawn yet, read in one evaluation
(their difference) against the same two loaded as they are made and then
differenced: a comparison of two runs of ours. The evaluation fixes where
each image's draws begin before computing either; that must cost no second
pass over the noise (goal: at most 1.25).

Then, for information, the evaluation of a long plain chain: 3000 inverts
and transposes of a 64 x 64 "RGB" image, made and read at once, against
numpy doing the same steps; every read walks the chain for random steps
before it computes it, and the row shows what that costs (no goal).
"""
import sys

import numpy as np

import _core_parallel as m
from _timing import best_ms

SIZE = (2048, 2048)
GOAL = 1.25


def noise():
    return m.Image.effect_noise_from_size(SIZE, 40.0)


def at_once():
    m.chops_difference(noise(), noise()).tobytes_unpacked()


def as_made():
    a = noise()
    a.load()
    b = noise()
    b.load()
    m.chops_difference(a, b).tobytes_unpacked()


# Side by side, so a busy machine slows both alike.
once, made = [], []
for _ in range(3):
    once.append(best_ms(at_once, runs=2))
    made.append(best_ms(as_made, runs=2))
ours, ref = min(once), min(made)
ratio = ours / ref
ok = ratio <= GOAL
print(f"two undrawn 2048x2048 noise images read at once {ours:.0f} ms, loaded as made "
      f"{ref:.0f} ms (ours against ours): ratio {ratio:.2f}"
      + (f"  goal {GOAL}" if ok else f"  ABOVE {GOAL}"))

STEPS = 3000
pixels = (np.arange(64 * 64 * 3, dtype=np.uint32) * 29 % 256).astype(np.uint8)
plain = m.Image.frombytes("RGB", (64, 64), pixels.tobytes())


def plain_chain():
    im = plain
    for i in range(STEPS):
        im = m.chops_invert(im) if i % 2 else im.transpose(5)
    im.tobytes_unpacked()


def numpy_chain():
    a = pixels.reshape(64, 64, 3)
    for i in range(STEPS):
        a = 255 - a if i % 2 else a.transpose(1, 0, 2)
    np.ascontiguousarray(a).tobytes()


chained, numpy_ms = [], []
for _ in range(3):
    chained.append(best_ms(plain_chain, runs=3))
    numpy_ms.append(best_ms(numpy_chain, runs=3))
print(f"a plain chain of {STEPS} steps on 64x64 RGB made and read at once {min(chained):.1f} ms, "
      f"numpy {min(numpy_ms):.1f} ms: ratio {min(chained) / min(numpy_ms):.2f} (for information)")
sys.exit(0 if ok else 1)
