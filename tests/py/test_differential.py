"""The back ends against the CPU reference: a fixed range of random
pipelines, short and long, over files the module wrote and opened, and every
mismatch once found, each run with the CPU alone, with "simd", with "gpu"
(the software device) and with both, chained and step by step, must give
the CPU's modes, sizes, bytes and error messages, step by step what chained
gives (an opened file what the file loaded first gives), and name an active
back end. Any other range: `make differential SEEDS=A-B`."""
import pytest

import _core_parallel as m
import differential

SEEDS = range(0, 1500)
LONG_SEEDS = range(0, 300)


@pytest.fixture(scope="module")
def results():
    return differential.run_all(list(SEEDS), long_seeds=list(LONG_SEEDS))


def test_every_back_end_gives_the_cpu_result(results):
    assert list(differential.mismatches(results)) == []


def test_the_pipelines_reach_every_back_end(results):
    # A differential whose pipelines only ever met errors or refusals would
    # prove nothing: most give images, and each back end runs a good share.
    cpu = results["cpu"]
    assert sum(r[0][0] != "error" for r in cpu.values()) > len(cpu) // 2
    for config, name in (("simd", "simd"), ("gpu", "gpu"), ("both", "gpu")):
        ran = sum(r[3] == name for r in results[config].values())
        assert ran > len(cpu) // 10, (config, name, ran)


# What the vectorised back end takes now that it declined before: the
# CPU's bytes, with the telemetry naming "simd".
ON_SIMD = ["contain empty", "fit empty", "pad empty", "thumbnail I", "thumbnail HSV",
           "1 with 166 nearest", "1 with 166 contain", "1 with 166 cover", "1 with 166 scale",
           "kernel 3x3 near half", "kernel 5x5 near half", "paste onto 0x0",
           "alpha_composite onto 0x0", "LAB L LAB", "RGBX resize", "RGBa resize"]


@pytest.mark.parametrize("name", ON_SIMD)
def test_cases_run_on_simd_with_the_cpu_bytes(backends, name):
    build = dict(differential.FIXED)[name]
    backends(False)
    cpu = differential.outcome(m, lambda: build(m))
    backends(True)
    m.take_pipeline_telemetry()
    simd = differential.outcome(m, lambda: build(m))
    t = m.take_pipeline_telemetry()
    assert cpu[0] != "error" and simd == cpu
    # LAB to "L", and drawing a rectangle on "1", stay with the CPU (with
    # their reason); the rest is vectorised.
    assert t["actual_backend"] == "simd"
    assert (t["fallback_reason"] is None) == (name != "LAB L LAB" and "166" not in name)


@pytest.mark.parametrize("name", ["contain empty refused", "fit empty refused", "pad empty refused",
                                  "PA to LAB"])
def test_cases_the_cpu_refuses_are_refused_alike(backends, name):
    build = dict(differential.FIXED)[name]
    backends(False)
    cpu = differential.outcome(m, lambda: build(m))
    backends(True)
    assert differential.outcome(m, lambda: build(m)) == cpu


def band_sources(mode):
    """A few images of the mode: raw bytes, and for the palette modes ones
    converted from colours, which carry a palette."""
    px = bytes((i * 53 + 7) % 256 for i in range(4 * 3 * 16))
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked())
    out = [m.Image.frombytes(mode, (4, 3), px[:12 * n])]
    if mode in ("P", "PA"):
        out.append(m.Image.frombytes("RGBA", (4, 3), px[:48]).convert(mode))
    return out


@pytest.mark.parametrize("simd", [False, True])
@pytest.mark.parametrize("mode", differential.MODES)
def test_a_band_chained_into_a_conversion_or_table_is_the_band_read_first(backends, simd, mode):
    backends(simd)
    steps = [("convert(%r)" % t, lambda im, t=t: im.convert(t)) for t in differential.CONVERT_TO]
    steps.append(("point", lambda im: im.point([(7 * i + 3) % 256 for i in range(256)])))
    for src in band_sources(mode):
        for band in range(len(src.getbands())):
            for name, step in steps:
                chained = differential.outcome(m, lambda: step(src.getchannel(band)))
                first = differential.outcome(m, lambda: step(differential.loaded(src.getchannel(band))))
                assert chained == first, (band, name)
