"""unittest glue: fakes and proxies made in a test are torn down after it."""

from __future__ import annotations

import os
import sys
import unittest

from .process import Proxy
from .upstreams import Behaviour, FakeUpstream


class HarnessTestCase(unittest.TestCase):
    """Creates fakes and proxies that are torn down after each test, in reverse order."""

    def upstream(self, behaviour: Behaviour | None = None) -> FakeUpstream:
        up = FakeUpstream(behaviour)
        self.addCleanup(up.stop)
        return up

    def proxy(self, config: dict | str | None = None, **kw) -> Proxy:
        p = Proxy(config, **kw)
        self.addCleanup(self._stop_proxy, p)
        return p

    def _stop_proxy(self, p: Proxy):
        p.stop()
        # The proxy's own output is the first thing one needs when a black-box test fails.
        if self._failed() and not os.environ.get("KESTORIN_E2E_VERBOSE"):
            print(f"\n--- kestorin output of {self.id()} (port {p.port}) ---\n{p.log_text()}",
                  file=sys.stderr, flush=True)

    def _failed(self) -> bool:
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(getattr(test, "test_case", test) is self
                   for test, _ in [*result.failures, *result.errors])
