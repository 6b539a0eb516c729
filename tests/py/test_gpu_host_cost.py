"""What a batch costs the caller's host with the GPU enabled: a batch the
throughput estimate keeps on the host is declined before any exactness
proof or replay runs, a batch the device runs works out its road once, and
a kind refused by its estimate is timed again on samples of its own work.
The host's answers are the CPU's bytes throughout; the counts come from the
test module's count of proofs and replays on the calling thread."""
import json
import textwrap

from test_gpu_device import run_child

PRELUDE = """
    import hashlib, json, random, struct
    import _core_parallel as m

    rng = random.Random(5)

    def floats(w, h):
        vals = [rng.uniform(-1000, 1000) for _ in range(w * h)]
        return m.Image.frombytes("F", (w, h), struct.pack("<%df" % (w * h), *vals))

    def rgb(w, h):
        return m.Image.frombytes("RGB", (w, h), bytes((i * 7 + 3) % 256 for i in range(w * h * 3)))

    def digest(im):
        return hashlib.sha256(im.tobytes_unpacked()).hexdigest()

    def steps(calls):
        # Per call: its bytes, where it ran, why not on the device, and the
        # uniform replays and typed resize proofs it ran.
        out = []
        for call in calls:
            before = m._gpu_proof_counts()
            raw = digest(call())
            after = m._gpu_proof_counts()
            t = m.take_pipeline_telemetry()
            out.append([raw, t["actual_backend"], t["fallback_reason"],
                        after[0] - before[0], after[1] - before[1]])
        return out
"""


def child(body):
    # The guard as a user has it; the bound only guards against a hang.
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    return json.loads(run_child(code, timeout=600, guard=True)[-1])


def test_a_declined_batch_runs_no_proof_or_replay_before_it_is_declined():
    # At 100 us a unit of work for a kind never measured (and no samples),
    # each batch below is estimated far past half the 30 s wait: a lanczos
    # "F" resize whose proof would replay every output sample, its contain
    # and thumbnail, and a perspective map whose road needs a replay of
    # every output pixel. Each is computed on the host with no proof run.
    out = child("""
        f = floats(400, 300)
        im = rgb(600, 600)

        def thumbnail():
            t = f.copy()
            t.thumbnail((200, 150), 1)
            return t

        calls = [lambda: f.resize((200, 150), 1), lambda: m.ops_contain(f, (200, 150), 1),
                 thumbnail, lambda: im.transform((600, 600), 2, (1, 0.0625, -8, -0.0625, 1, 8,
                                                                 2 ** -14, 0), 0)]
        cpu = [digest(c()) for c in calls]
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        m._set_gpu_unmeasured_rate(100000)
        print(json.dumps([cpu, steps(calls * 2)]))
    """)
    cpu, runs = out
    assert [r[0] for r in runs] == cpu * 2
    # 400 x 300 to 200 x 150 reads 12 taps a side: 1,080,000 units; the
    # map makes 360,000 pixels.
    resize = "GPU device throughput: the batch would take about 108s of the 30s wait limit"
    transform = "GPU device throughput: the batch would take about 36s of the 30s wait limit"
    assert [r[1:] for r in runs] == [["cpu", resize, 0, 0]] * 3 + [["cpu", transform, 0, 0]] + \
                                    [["cpu", resize, 0, 0]] * 3 + [["cpu", transform, 0, 0]]


def test_a_batch_on_the_device_works_out_its_road_once():
    # One uniform replay of the perspective map and one proof of the float
    # resize per batch, whatever preparation, the parameter words, the
    # resource estimate and the time record ask of them.
    runs = child("""
        im = rgb(256, 256)
        f = floats(40, 30)
        calls = [lambda: im.transform((256, 256), 2, (1, 0.0625, -8, -0.0625, 1, 8, 0, 0), 0),
                 lambda: im.transform((256, 256), 3, (0, 0, 0, 256, 256, 256, 256, 0), 0),
                 lambda: f.resize((20, 15), 2), lambda: f.resize((20, 15), 1)]
        cpu = [digest(c()) for c in calls]
        m._set_gpu_throughput_guard(False)
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        runs = steps(calls * 2)
        print(json.dumps([[r[0] == cpu[i % 4]] + r[1:] for i, r in enumerate(runs)]))
    """)
    assert runs == [[True, "gpu", None, 1, 0]] * 2 + [[True, "gpu", None, 0, 1]] * 2 + \
                  [[True, "gpu", None, 1, 0]] * 2 + [[True, "gpu", None, 0, 1]] * 2


def test_a_refused_quad_is_timed_on_samples_and_then_runs_on_the_device():
    # A bicubic quad 928 x 20 runs on the device; at 928 x 150 its kind,
    # never measured (a first batch builds shaders and is no measure), is
    # estimated at 44.5 s. Refused, it is timed on crops of its own work,
    # the quad scaled to each, which show the device fast: it runs there,
    # and so do the batches after it. The child's bound only guards
    # against a hang.
    runs = child("""
        def quad(w, h):
            im = rgb(w, h)
            return lambda: im.transform((w, h), 3, (0, 0, 0, h, w, h, w, 0), 3)

        calls = [quad(928, 20)] + [quad(928, 150)] * 4
        cpu = [digest(c()) for c in calls]
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        runs = steps(calls)
        print(json.dumps([[r[0] == want] + r[1:4] for r, want in zip(runs, cpu)]))
    """)
    assert [r[:3] for r in runs] == [[True, "gpu", None]] * 5, runs
    # The samples worked out their own roads, a replay each; then one a batch.
    assert runs[1][3] > 1
    assert [r[3] for r in runs[2:]] == [1, 1, 1]
