import os
import sys

# The tests load the module's test copy in build/python-test (the public module
# in build/python lacks the test-only entry points) unless PYTHONPATH already
# points elsewhere.
_here = os.path.dirname(os.path.abspath(__file__))
_build = os.path.join(_here, "..", "..", "build", "python-test")
if os.path.isdir(_build) and _build not in sys.path:
    sys.path.insert(0, os.path.abspath(_build))
