import _core_parallel


def test_module_imports_with_empty_doc():
    assert _core_parallel.__name__ == "_core_parallel"
    assert _core_parallel.__doc__ == ""
