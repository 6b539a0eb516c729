"""Blur and RGB -> "LAB" bytes pinned to those of the scalar kernels they
replaced: the faster row passes, unsharp blend and vector LAB conversion
must give every byte the old code gave. The digests were recorded from the
build before those kernels changed."""
import hashlib

import numpy as np
import pytest

from _core_parallel import Image


def noise(w, h, c, seed):
    i = np.arange(w * h * c, dtype=np.uint64) + np.uint64(seed)
    return (((i * np.uint64(2654435761)) >> np.uint64(13)) & np.uint64(255)).astype(np.uint8).tobytes()


def digest(im):
    return hashlib.sha256(im.tobytes_unpacked()).hexdigest()


OPS = {"box 1": lambda im: im.box_blur(1), "box 2": lambda im: im.box_blur(2),
       "box 5": lambda im: im.box_blur(5), "gaussian 0.3": lambda im: im.gaussian_blur(0.3),
       "gaussian 2": lambda im: im.gaussian_blur(2), "gaussian 10": lambda im: im.gaussian_blur(10),
       "unsharp": lambda im: im.unsharp_mask(2, 150, 3)}

# 701 x 503 takes the pooled paths and odd row tails; 37 x 23 the small ones.
CASES = [
    ("L", (37, 23), "box 1", "9a5b853d82eff2cd"),
    ("L", (37, 23), "box 2", "22418b01df951996"),
    ("L", (37, 23), "box 5", "89e175a6118f8dc8"),
    ("L", (37, 23), "gaussian 0.3", "05edc7ec27aa8e89"),
    ("L", (37, 23), "gaussian 2", "3dd04a06344aab38"),
    ("L", (37, 23), "gaussian 10", "a7658dc80f8f60a4"),
    ("L", (37, 23), "unsharp", "6e2a52c53cc90978"),
    ("L", (701, 503), "box 1", "f1ecb52244482ed9"),
    ("L", (701, 503), "box 2", "122f3a4efe139b5b"),
    ("L", (701, 503), "box 5", "912d944a4613c605"),
    ("L", (701, 503), "gaussian 0.3", "23d1a17ac925906a"),
    ("L", (701, 503), "gaussian 2", "7a720c96e487a14d"),
    ("L", (701, 503), "gaussian 10", "55563d8f939140c6"),
    ("L", (701, 503), "unsharp", "209b9dbf9901598d"),
    ("RGB", (37, 23), "box 1", "505fb25a09c69210"),
    ("RGB", (37, 23), "box 2", "f64e13820d4f4779"),
    ("RGB", (37, 23), "box 5", "4cdc37185083d2b1"),
    ("RGB", (37, 23), "gaussian 0.3", "0cc17e887d264a6d"),
    ("RGB", (37, 23), "gaussian 2", "36744e483a5f12ca"),
    ("RGB", (37, 23), "gaussian 10", "f130778940eb5f07"),
    ("RGB", (37, 23), "unsharp", "9ac7130dcebe5605"),
    ("RGB", (701, 503), "box 1", "1eeeeba805b4e630"),
    ("RGB", (701, 503), "box 2", "5289115f32b249d7"),
    ("RGB", (701, 503), "box 5", "322b5f0c5f93db76"),
    ("RGB", (701, 503), "gaussian 0.3", "65d89cd72e0423a0"),
    ("RGB", (701, 503), "gaussian 2", "ac86c8af4e0969e2"),
    ("RGB", (701, 503), "gaussian 10", "d934ffb34330a1c1"),
    ("RGB", (701, 503), "unsharp", "c2a74ce18bec07b4"),
    ("RGBA", (37, 23), "box 1", "659d417f203c7c55"),
    ("RGBA", (37, 23), "box 2", "bd9835d3402a9805"),
    ("RGBA", (37, 23), "box 5", "c4905812b7ed1030"),
    ("RGBA", (37, 23), "gaussian 0.3", "815f65adbeb1ee52"),
    ("RGBA", (37, 23), "gaussian 2", "0c038b9933063afd"),
    ("RGBA", (37, 23), "gaussian 10", "f040ec600e656b54"),
    ("RGBA", (37, 23), "unsharp", "3d20cf8c18dc49a6"),
    ("RGBA", (701, 503), "box 1", "ba99a9764e29952a"),
    ("RGBA", (701, 503), "box 2", "99e86f9fb6119128"),
    ("RGBA", (701, 503), "box 5", "43578646653902ce"),
    ("RGBA", (701, 503), "gaussian 0.3", "d477363688f8cfe5"),
    ("RGBA", (701, 503), "gaussian 2", "65de987039984481"),
    ("RGBA", (701, 503), "gaussian 10", "15b2b11a6e053fec"),
    ("RGBA", (701, 503), "unsharp", "36732c736d4fb512"),
]


@pytest.mark.parametrize("mode,size,op,want", CASES)
def test_blur_bytes_unchanged(mode, size, op, want):
    c = len(mode)
    im = Image.frombytes(mode, size, noise(*size, c, size[0]))
    assert digest(OPS[op](im))[:16] == want


def test_lab_bytes_of_every_colour_unchanged():
    v = np.arange(1 << 24, dtype=np.uint32)
    rgb = np.stack([(v >> 16) & 255, (v >> 8) & 255, v & 255], -1).astype(np.uint8)
    im = Image.frombytes("RGB", (4096, 4096), rgb.tobytes())
    assert digest(im.convert("LAB")) == "90ef9bc6393e479bc62aa495b72a0f7a65cf42fd3f3fed96b5288a3fc7c75de1"
