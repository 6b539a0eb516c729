"""With the GPU active, what admission refuses runs on the host with the
CPU's bytes and the refusal's reason in the telemetry, and the first road
(invert on 8-bit images) still runs on the GPU, up to the largest image a
batch may hold."""

from test_gpu_device import cpu_and_gpu

DIFFERENTIAL = """
    import hashlib, json, logging
    import _core_parallel as m

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    lg = logging.getLogger("compute.gpu")
    lg.setLevel(logging.DEBUG)
    lg.addHandler(Keep())

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    out = []

    def record(name, im):
        raw = im.tobytes_unpacked()
        t = m.take_pipeline_telemetry()
        out.append([name, im.mode, list(im.size), hashlib.sha256(raw).hexdigest(),
                    t["actual_backend"], t["fallback_reason"]])

    def grey(w, h):
        return m.Image.frombytes("L", (w, h), bytes((i * 7 + 3) % 256 for i in range(w * h)))

    # 4097 x 4096 holds one row of 4096 more than a batch may.
    record("invert over the limit", m.ops_invert(
        m.Image.frombytes("L", (4097, 4096), bytes(range(256)) * (4097 * 16))))
    record("invert at the limit", m.ops_invert(
        m.Image.frombytes("L", (4096, 4096), bytes(range(255, -1, -1)) * (4096 * 16))))
    small = grey(9, 7)
    record("posterize 0", m.ops_posterize(small, 0))
    record("rank 17", small.rank_filter(17, 0))
    class Wrap:
        def __init__(self, inner):
            self._inner_image = inner
    base = m.Image.new("L", (6, 5), 3)
    base.paste(Wrap(m.Image.frombytes("I;16", (3, 2), bytes(range(12)))), (1, 1))
    record("paste I;16 onto L", base)
    record("invert", m.ops_invert(small))
    print(json.dumps(out))
    print(json.dumps([r for r in records if "preflight" in r]))
"""


def test_refused_batches_run_on_the_host_with_their_reason():
    (cpu, *_), (gpu, records) = cpu_and_gpu(DIFFERENTIAL)
    assert len(cpu) == len(gpu) == 6
    for c, g in zip(cpu, gpu):
        assert g[:4] == c[:4], g  # same mode, size and bytes
        assert c[4] == "cpu"
    backend = {g[0]: (g[4], g[5]) for g in gpu}
    assert backend["invert over the limit"] == ("cpu", "unsafe primary image dimensions")
    # The front records 0 bits as 1, which the posterize shader takes.
    assert backend["posterize 0"] == ("gpu", None)
    assert backend["rank 17"] == ("cpu", "GPU does not support RankFilter")
    # The front converts the pasted "I;16" image to "L": a same-mode paste.
    assert backend["paste I;16 onto L"] == ("gpu", None)
    assert backend["invert at the limit"] == ("gpu", None)
    assert backend["invert"] == ("gpu", None)
    assert records == [
        "[GPU] dispatch preflight routed batch to CPU: unsafe primary image dimensions"]
