"""Two noise images of 2048 x 2048, not drawn yet, read in one evaluation
(their difference) against the same two loaded as they are made and then
differenced: a comparison of two runs of ours. The evaluation fixes where
each image's draws begin before computing either; that must cost no second
pass over the noise (goal: at most 1.25).
"""
import sys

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
sys.exit(0 if ok else 1)
