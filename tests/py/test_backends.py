"""Back-end control, lock_active_backend, pipeline telemetry and shader
coverage as Python sees them."""
import threading

import pytest

import _core_parallel as m

Image = m.Image

NAMES = ("cpu", "gpu", "simd")


@pytest.fixture
def restore_backends():
    saved = m.active_backends()
    yield
    for n in NAMES:
        (m.enable_backend if n in saved else m.disable_backend)(n)
    assert m.active_backends() == saved


@pytest.fixture
def telemetry():
    m.set_pipeline_telemetry(True)
    m.take_pipeline_telemetry()
    yield
    m.set_pipeline_telemetry(False)


def test_fresh_state_and_available_pools():
    assert m.active_backends() == ["cpu"]
    assert m.available_backends() == ["gpu", "simd", "cpu"]
    assert m.parallel_feature_enabled() is True


@pytest.mark.parametrize("name", NAMES)
def test_enable_answers_true_while_the_backend_is_on(name, restore_backends):
    # An active back end, already on or just switched on, always answers
    # True; only a GPU that cannot be used answers False (test_gpu_device).
    assert [m.enable_backend(name) for _ in range(3)] == [True] * 3
    assert m.backend_enabled(name) is True
    m.disable_backend(name)
    assert [m.enable_backend(name.upper()) for _ in range(2)] == [True] * 2


def test_enable_disable_and_order(restore_backends):
    assert m.enable_backend("SIMD") is True
    assert m.enable_backend("simd") is True
    assert m.active_backends() == ["simd", "cpu"]
    assert m.enable_backend(name="Gpu") is True
    assert m.active_backends() == ["simd", "gpu", "cpu"]
    assert m.backend_enabled("gpu") is True
    assert m.disable_backend("gpu") is True
    assert m.disable_backend("gpu") is False
    assert m.backend_enabled("gpu") is False
    assert m.disable_backend("cpu") is True
    assert m.active_backends() == ["simd"]


@pytest.mark.parametrize("fn", [m.enable_backend, m.disable_backend, m.backend_enabled])
@pytest.mark.parametrize("name", ["x", " cpu", "CPUs", ""])
def test_unknown_names_are_refused_as_written(fn, name, restore_backends):
    with pytest.raises(ValueError) as e:
        fn(name)
    assert str(e.value) == "unknown backend: " + name
    assert m.active_backends() == ["cpu"]
    with pytest.raises(TypeError, match="'name' must be str"):
        fn(1)


def test_evaluation_with_every_backend_disabled_still_computes(restore_backends):
    for n in NAMES:
        m.disable_backend(n)
    assert m.active_backends() == []
    a = Image.frombytes("L", (2, 1), bytes([1, 2]))
    assert m.chops_add(a, a, 1.0, 0).tobytes_unpacked() == bytes([2, 4])


def test_lock_active_backend_pins_only_a_sole_backend(restore_backends, telemetry):
    a = Image.frombytes("L", (2, 1), bytes([1, 2]))
    piped = m.chops_invert(a)
    # CPU alone: pinned, so the run reports a requested back end.
    locked = piped.lock_active_backend()
    assert locked is not piped
    assert locked.tobytes_unpacked() == bytes([254, 253])
    assert m.take_pipeline_telemetry()["requested_backend"] == "cpu"
    # Two active: a plain copy that routes automatically.
    m.enable_backend("simd")
    plain = m.chops_invert(a).lock_active_backend()
    assert plain.tobytes_unpacked() == bytes([254, 253])
    assert m.take_pipeline_telemetry()["requested_backend"] is None
    with pytest.raises(TypeError):
        piped.lock_active_backend(1)


OUTER_KEYS = ["requested_backend", "actual_backend", "operation_count", "route_ns",
              "validation_ns", "backend_ns", "dispatch_count", "fallback_reason",
              "resize_coeff_cache_hits", "resize_coeff_cache_misses", "operation_telemetry",
              "resource"]
OP_KEYS = ["operation", "path", "vector_block_count", "scalar_tail_count",
           "mode_conversion_count", "handoff_count"]
RESOURCE_KEYS = ["upload_bytes", "readback_bytes", "auxiliary_bytes", "parameter_bytes",
                 "retained_cache_bytes", "full_frame_copy_count", "mode_conversion_count",
                 "host_buffer_count", "host_buffer_bytes", "peak_live_host_bytes",
                 "fused_operation_count"]


def test_telemetry_record_shape_and_single_hand_out(telemetry):
    a = Image.frombytes("L", (4, 4), bytes(range(16)))
    m.chops_invert(a).tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    assert list(t) == OUTER_KEYS
    assert t["actual_backend"] == "cpu" and t["operation_count"] == 1
    assert [list(o) for o in t["operation_telemetry"]] == [OP_KEYS]
    assert t["operation_telemetry"][0]["operation"] == "InvertChops"
    assert list(t["resource"]) == RESOURCE_KEYS
    assert m.take_pipeline_telemetry() is None


def test_telemetry_switch(telemetry):
    assert m.set_pipeline_telemetry(True) is True
    m.chops_invert(Image.new("L", (2, 2))).tobytes_unpacked()
    # Switching off clears what was recorded; switching on again finds nothing.
    assert m.set_pipeline_telemetry(False) is True
    assert m.set_pipeline_telemetry(True) is False
    assert m.take_pipeline_telemetry() is None
    with pytest.raises(TypeError, match="'enabled' must be bool"):
        m.set_pipeline_telemetry(1)


def test_telemetry_is_per_thread(telemetry):
    seen = []
    t = threading.Thread(target=lambda: seen.append(m.set_pipeline_telemetry(False)))
    t.start()
    t.join()
    assert seen == [False]
    assert m.set_pipeline_telemetry(True) is True


def test_shader_coverage_is_taken_once_in_key_order():
    m.set_gpu_shader_coverage(True)
    try:
        m.take_gpu_shader_coverage()
        m._record_shader_dispatch("b", "x.wgsl", 3)
        m._record_shader_dispatch("a", "z.wgsl", 1)
        m._record_shader_dispatch("a", "y.wgsl", 2)
        m._record_shader_dispatch("a", "y.wgsl", 2)
        m._record_shader_dispatch("__internal_blur_h", "box_blur_h.wgsl", 1)
        m._record_shader_dispatch("AlphaComposite", "alpha_composite.wgsl", 1)
        got = m.take_gpu_shader_coverage()
        # Byte order: capitals, then "__internal_", then lower case.
        assert [d["variant_name"] for d in got[:2]] == ["AlphaComposite", "__internal_blur_h"]
        del got[:2]
        assert got == [
            {"variant_name": "a", "shader_file": "y.wgsl", "dispatches": 2, "workgroups": 4},
            {"variant_name": "a", "shader_file": "z.wgsl", "dispatches": 1, "workgroups": 1},
            {"variant_name": "b", "shader_file": "x.wgsl", "dispatches": 1, "workgroups": 3},
        ]
        assert [list(d) for d in got][0] == ["variant_name", "shader_file", "dispatches",
                                              "workgroups"]
        assert m.take_gpu_shader_coverage() == []
    finally:
        m.set_gpu_shader_coverage(False)
