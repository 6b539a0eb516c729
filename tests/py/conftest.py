import os
import sys

import pytest

# The tests load the module's test copy in build/python-test (the public module
# in build/python lacks the test-only entry points) unless PYTHONPATH already
# points elsewhere.
_here = os.path.dirname(os.path.abspath(__file__))
_build = os.path.join(_here, "..", "..", "build", "python-test")
if os.path.isdir(_build) and _build not in sys.path:
    sys.path.insert(0, os.path.abspath(_build))



@pytest.fixture
def backends():
    """Switches between the CPU alone and SIMD beside it, with pipeline
    telemetry on and every step SIMD admits routed to it (none declined for
    speed), so that the SIMD kernels run; restores both afterwards."""
    import _core_parallel as m
    saved = m.active_backends()
    m.set_pipeline_telemetry(True)
    m.take_pipeline_telemetry()
    m._set_simd_speed_routing(False)

    def use(simd):
        (m.enable_backend if simd else m.disable_backend)("simd")
    yield use
    m._set_simd_speed_routing(True)
    m.set_pipeline_telemetry(False)
    for n in ("cpu", "gpu", "simd"):
        (m.enable_backend if n in saved else m.disable_backend)(n)
