"""Resizes of "F", "I" and 16-bit grey images with the GPU active: the host
decides by its exactness proofs before any device work; until the resize
shaders run on the device every such batch is computed on the host, with
the CPU's bytes and the refusal reason in the telemetry. The first road
still runs its inverts on the GPU."""
import json

from test_gpu_device import run_child

DIFFERENTIAL = """
    import hashlib, json, random, struct
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(74)

    def source(mode, w, h):
        if mode == "F":
            vals = [rng.uniform(-1000, 1000) for _ in range(w * h)]
            vals[0] = float("nan") if w * h > 3 else 1.5
            return m.Image.frombytes(mode, (w, h), struct.pack("<%df" % (w * h), *vals))
        if mode == "I":
            return m.Image.frombytes(mode, (w, h), struct.pack(
                "<%di" % (w * h), *[rng.randrange(-70000, 70000) for _ in range(w * h)]))
        fmt = ">%dH" if mode == "I;16B" else "<%dH"
        return m.Image.frombytes(mode, (w, h), struct.pack(
            fmt % (w * h), *[rng.randrange(65536) for _ in range(w * h)]))

    out = []
    for mode in ("F", "I", "I;16", "I;16B"):
        for (w, h), (tw, th) in (((7, 5), (3, 2)), ((4, 4), (2, 2)), ((5, 3), (11, 7)),
                                 ((1, 9), (3, 4))):
            im = source(mode, w, h)
            for f in ("bilinear", "bicubic", "box", "nearest"):
                res = im.resize((tw, th), f)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([mode, w, h, tw, th, f, hashlib.sha256(raw).hexdigest(),
                            t["actual_backend"], t["fallback_reason"]])
    raw = m.chops_invert(m.Image.frombytes("L", (5, 3), bytes(range(15)))).tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    out.append([raw.hex(), t["actual_backend"]])
    print(json.dumps(out))
"""

NOT_PROVEN = "Resize typed ordered arithmetic or coefficient storage is not proven"


def test_typed_resizes_give_the_cpu_bytes_and_a_reason():
    cpu = json.loads(run_child(DIFFERENTIAL.replace("GPU_ACTIVE", "False"))[0])
    gpu = json.loads(run_child(DIFFERENTIAL.replace("GPU_ACTIVE", "True"))[0])
    assert len(cpu) == len(gpu) == 4 * 4 * 4 + 1
    reasons = set()
    for c, g in zip(cpu[:-1], gpu[:-1]):
        assert g[:7] == c[:7], g
        assert g[7] == "cpu", g
        if g[5] != "nearest":
            assert g[8] in (NOT_PROVEN, "GPU does not support Resize"), g
            reasons.add(g[8])
    # Some resizes are proven (and wait for their shaders), some are not.
    assert reasons == {NOT_PROVEN, "GPU does not support Resize"}
    assert gpu[-1] == [cpu[-1][0], "gpu"]
