"""The harness under the name the tests import; it lives in the package `harness`, one
module per concern (see its docstring)."""

from harness import *  # noqa: F401,F403
from harness import __all__  # noqa: F401
