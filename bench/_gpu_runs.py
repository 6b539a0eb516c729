"""The side-by-side runs of the GPU benchmarks: every pipeline timed with
only the CPU active, then with the GPU, its bytes checked equal to the
CPU's, and the telemetry of one more run handed back."""
from _timing import best_ms


def cpu_times(m, pipelines, runs=5):
    """{name: (bytes, ms)} of (name, f) pipelines on the CPU alone."""
    for name in m.active_backends():
        if name != "cpu":
            m.disable_backend(name)
    return {name: (f(), best_ms(f, runs=runs)) for name, f in pipelines}


def gpu_runs(m, pipelines, cpu, runs=3, before=None):
    """Yields (name, gpu ms, cpu ms, telemetry, resource record) for each
    pipeline with the GPU enabled; `before` runs ahead of the telemetry run."""
    m.enable_backend("gpu")
    for name, f in pipelines:
        cpu_bytes, cpu_ms = cpu[name]
        assert f() == cpu_bytes, f"GPU bytes differ from the CPU's for {name}"
        gpu_ms = best_ms(f, runs=runs)
        m.set_pipeline_telemetry(True)
        if before:
            before()
        f()
        t = m.take_pipeline_telemetry()
        m.set_pipeline_telemetry(False)
        yield name, gpu_ms, cpu_ms, t, t["resource"] or {}
