import inspect
import os
import subprocess
import sys

import pytest

import _core_parallel as m

ORDER = (
    "DecompressionBombError Image GpuBatchError GpuBatchExecutor GpuImage ImagePointTransform "
    "Iterator ImageDraw Outline ImageFont ZudFont transposed_font_bbox "
    "validate_transposed_font_length transposed_font_orientation ops_autocontrast ops_equalize "
    "ops_validate_deform_resample ops_invert ops_flip ops_mirror ops_posterize ops_solarize "
    "ops_grayscale ops_colorize ops_contain ops_cover ops_fit ops_pad ops_scale ops_expand "
    "ops_crop_border ops_exif_transpose chops_add chops_subtract chops_multiply chops_screen "
    "chops_darker chops_lighter chops_difference chops_duplicate chops_invert chops_add_modulo "
    "chops_subtract_modulo chops_constant chops_hard_light chops_soft_light chops_overlay "
    "chops_logical_and chops_logical_or chops_logical_xor chops_offset getrgb getcolor "
    "palette_getcolor_append palette_getcolor_validate palette_save_to_file palette_to_text "
    "stat_from_histogram image_merge image_blend image_composite image_alpha_composite "
    "image_linear_gradient image_radial_gradient image_effect_mandelbrot enable_backend "
    "disable_backend available_backends parallel_feature_enabled active_backends backend_enabled "
    "set_pipeline_telemetry take_pipeline_telemetry set_gpu_shader_coverage "
    "take_gpu_shader_coverage color3dlut_check_size color3dlut_new color3dlut_generate "
    "color3dlut_transform color3dlut_repr kernel_validate_coefficients align_row_to_32 fromarray "
    "imaging_core_to_bytes exif_compat_fields imagefont_normalize_bbox "
    "imagefont_normalize_layout_engine transpose_from_int"
).split()


def test_module_doc_and_all_order():
    assert len(ORDER) == 88
    assert m.__doc__ == ""
    # Whatever is built so far appears in the fixed order, and nothing else.
    assert m.__all__ == [n for n in ORDER if hasattr(m, n)]
    assert m.__all__[:1] == ["DecompressionBombError"]
    for name in m.__all__:
        assert hasattr(m, name)


def test_exception_types():
    bomb, gpu = m.DecompressionBombError, m.GpuBatchError
    assert (bomb.__module__, bomb.__name__, bomb.__qualname__) == (
        "_core_parallel", "DecompressionBombError", "DecompressionBombError")
    assert (gpu.__module__, gpu.__name__, gpu.__qualname__) == (
        "_core", "GpuBatchError", "GpuBatchError")
    assert bomb.__bases__ == (Exception,)
    assert gpu.__bases__ == (RuntimeError,)
    assert bomb.__doc__ is None and gpu.__doc__ is None


def _callables():
    for name in m.__all__:
        obj = getattr(m, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            continue  # exception types carry no docstring, hence no signature
        yield name, obj
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if callable(member) and not attr.startswith("__"):
                    yield f"{name}.{attr}", getattr(obj, attr)


def test_every_callable_has_a_signature():
    names = []
    for name, obj in _callables():
        inspect.signature(obj)  # raises when the docstring carries no text signature
        if "." not in name and not isinstance(obj, type):
            assert obj.__module__ == "_core_parallel", name
        names.append(name)
    assert "ImagePointTransform" in names and "Iterator" in names


def test_class_signatures():
    assert str(inspect.signature(m.ImagePointTransform)) == "(scale, offset)"
    assert str(inspect.signature(m.Iterator)) == "(im)"
    assert m.ImagePointTransform.__module__ == "_core_parallel"
    assert m.Iterator.__module__ == "_core_parallel"


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)


def test_import_fails_cleanly_without_logging():
    proc = run_python(
        "import sys\n"
        "sys.modules['logging'] = None\n"
        "try:\n"
        "    import _core_parallel\n"
        "except ImportError as e:\n"
        "    print(e)\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("Failed to initialize python logging: import of logging halted")


def test_second_module_object_shares_types():
    code = (
        "import sys, importlib\n"
        "import _core_parallel as a\n"
        "del sys.modules['_core_parallel']\n"
        "b = importlib.import_module('_core_parallel')\n"
        "assert a is not b and a.__all__ == b.__all__\n"
        "assert a.DecompressionBombError is b.DecompressionBombError\n"
        "assert a.ImagePointTransform is b.ImagePointTransform\n"
        "print('ok')\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_init_function_is_the_only_exported_symbol():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", m.__file__], capture_output=True, text=True,
                         check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == {"PyInit__core_parallel"}


PUBLIC_ATTRS = """
import _core_parallel as m
print(sorted(n for n in vars(m) if not n.startswith("__") and n not in m.__all__))
"""


def test_only_the_test_copy_carries_test_hooks():
    # The public module (what make demo and pip install load) sits beside the
    # test copy that these tests import.
    here = os.path.dirname(os.path.abspath(m.__file__))
    public = os.path.join(os.path.dirname(here), "python")
    if not os.path.isdir(public):
        pytest.skip("no public module built beside the one under test")
    extra = lambda path: subprocess.run(
        [sys.executable, "-c", PUBLIC_ATTRS], env={**os.environ, "PYTHONPATH": path},
        check=True, capture_output=True, text=True).stdout.strip()
    # Pickling rebuilds GpuBatchError through the one private function.
    assert extra(public) == "['_rebuild_gpu_batch_error']"
    assert "'_raise_zud_error'" in extra(here) and "'_test_image'" in extra(here)
