import inspect
import os
import subprocess
import sys

import pytest

import _core_parallel as m

hooks = pytest.mark.skipif(not hasattr(m, "_shader_coverage_records"),
                           reason="module built without test hooks")


def run_fresh(code):
    """Runs code in a new interpreter, where the switch starts off."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", "import _core_parallel as m\n" + code], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip().splitlines()


def test_signature_and_docstring():
    f = m.set_gpu_shader_coverage
    assert f.__doc__ == "Enable or disable the bounded GPU shader-dispatch coverage collector."
    assert f.__text_signature__ == "(enabled)"
    assert str(inspect.signature(f)) == "(enabled)"
    assert f.__module__ == "_core_parallel"
    assert "set_gpu_shader_coverage" in m.__all__  # test_module checks its position


def test_returns_previous_value_in_fresh_process():
    out = run_fresh(
        "print(m.set_gpu_shader_coverage(True))\n"
        "print(m.set_gpu_shader_coverage(True))\n"
        "print(m.set_gpu_shader_coverage(enabled=False))\n"
        "print(m.set_gpu_shader_coverage(False))\n")
    assert out == ["False", "True", "True", "False"]


@hooks
def test_off_before_any_gpu_work_makes_no_collector():
    out = run_fresh(
        "print(m.set_gpu_shader_coverage(False), m._shader_coverage_records())\n"
        "m._record_shader_dispatch('v', 'f.wgsl', 3)\n"  # off: not recorded, nothing made
        "print(m._shader_coverage_records())\n"
        "m.set_gpu_shader_coverage(True)\n"
        "print(m._shader_coverage_records())\n")
    assert out == ["False None", "None", "None"]


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "set_gpu_shader_coverage() argument 'enabled' must be bool, not int"),
    ((), {"enabled": 1}, "set_gpu_shader_coverage() argument 'enabled' must be bool, not int"),
    ((None,), {}, "set_gpu_shader_coverage() argument 'enabled' must be bool, not NoneType"),
])
def test_non_bool_leaves_switch_unchanged(args, kwargs, message):
    before = m.set_gpu_shader_coverage(True)
    try:
        with pytest.raises(TypeError) as e:
            m.set_gpu_shader_coverage(*args, **kwargs)
        assert str(e.value) == message
        assert m.set_gpu_shader_coverage(True) is True
    finally:
        m.set_gpu_shader_coverage(before)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((True, True), {}), ((), {"enable": True}),
                                          ((True,), {"enabled": True})])
def test_argument_count_and_names(args, kwargs):
    before = m.set_gpu_shader_coverage(False)
    with pytest.raises(TypeError):
        m.set_gpu_shader_coverage(*args, **kwargs)
    assert m.set_gpu_shader_coverage(before) is False


@hooks
def test_records_while_on_and_clears_when_switched_off():
    before = m.set_gpu_shader_coverage(True)
    try:
        m.set_gpu_shader_coverage(False)  # start from an empty collector
        m.set_gpu_shader_coverage(True)
        m._record_shader_dispatch("resize", "resize_nearest.wgsl", 4)
        m._record_shader_dispatch("blur", "filter.wgsl", 2**64 - 1)
        m._record_shader_dispatch("resize", "resize_nearest.wgsl", 6)
        m._record_shader_dispatch("blur", "filter.wgsl", 5)
        m._record_shader_dispatch("blur", "crop.wgsl", 0)
        assert m._shader_coverage_records() == [
            ("blur", "crop.wgsl", 1, 0),
            ("blur", "filter.wgsl", 2, 2**64 - 1),  # workgroups saturate
            ("resize", "resize_nearest.wgsl", 2, 10),
        ]
        # Switching on again keeps what was collected; switching off drops it.
        assert m.set_gpu_shader_coverage(True) is True
        assert len(m._shader_coverage_records()) == 3
        assert m.set_gpu_shader_coverage(False) is True
        assert m._shader_coverage_records() == []
        m._record_shader_dispatch("resize", "resize_nearest.wgsl", 1)
        assert m._shader_coverage_records() == []
    finally:
        m.set_gpu_shader_coverage(before)
