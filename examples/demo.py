"""The main job: exercise what the library offers and write results to out/."""
import os
import sys

import _core_parallel as core

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "out")


def main() -> int:
    os.makedirs(OUT, exist_ok=True)
    names = sorted(n for n in dir(core) if not n.startswith("__"))
    print(f"_core_parallel loaded from {core.__file__}")
    print(f"{len(names)} public names: {', '.join(names) if names else '(none yet)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
