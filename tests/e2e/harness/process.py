"""The proxy as a process: its configuration written as YAML, the binary started with a
hermetic environment on an ephemeral port, waited for, its output kept and searched."""

from __future__ import annotations

import math
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from typing import Any

from .base import DEFAULT_TIMEOUT, LOOPBACK, closed_port, free_port, listener_owned_by
from .clients import HttpClient
from .upstreams import FakeUpstream


# YAML emitter (block style; every string double-quoted, so no value is ever re-typed)


class Raw(str):
    """Text emitted verbatim as a YAML value (or whole document)."""


_PLAIN_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_RESERVED = {"true", "false", "null", "yes", "no", "on", "off", "y", "n", "~"}


def _yaml_str(s: str) -> str:
    out = ['"']
    for ch in s:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif 0xD800 <= code <= 0xDFFF:
            raise ValueError(f"lone surrogate in YAML string: {s!r}")
        elif code < 0x20 or 0x7F <= code <= 0x9F or code in (0x2028, 0x2029, 0xFEFF):
            # Control, NEL and Unicode line separators would be re-read as breaks or BOMs.
            out.append(f"\\u{code:04X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _yaml_scalar(v: Any) -> str:
    if isinstance(v, Raw):
        return str(v)
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return ".nan"
        if math.isinf(v):
            return ".inf" if v > 0 else "-.inf"
        return repr(v)
    if isinstance(v, str):
        return _yaml_str(v)
    raise TypeError(f"cannot write {type(v).__name__} as YAML")


def _yaml_key(k: Any) -> str:
    if not isinstance(k, str):
        raise TypeError(f"YAML mapping keys must be strings, got {k!r}")
    if _PLAIN_KEY.match(k) and k.lower() not in _RESERVED:
        return k
    return _yaml_str(k)


def _yaml_lines(v: Any, indent: int) -> list[str]:
    pad = " " * indent
    if isinstance(v, dict):
        if not v:
            return [pad + "{}"]
        lines = []
        for k, item in v.items():
            key = pad + _yaml_key(k) + ":"
            if isinstance(item, (dict, list)) and item:
                lines.append(key)
                lines += _yaml_lines(item, indent + 2)
            else:
                lines.append(key + " " + _yaml_inline(item))
        return lines
    if isinstance(v, (list, tuple)):
        if not v:
            return [pad + "[]"]
        lines = []
        for item in v:
            if isinstance(item, (dict, list, tuple)) and item:
                sub = _yaml_lines(item, indent + 2)
                lines.append(pad + "- " + sub[0][indent + 2:])
                lines += sub[1:]
            else:
                lines.append(pad + "- " + _yaml_inline(item))
        return lines
    return [pad + _yaml_scalar(v)]


def _yaml_inline(v: Any) -> str:
    if isinstance(v, dict):
        return "{}"
    if isinstance(v, (list, tuple)):
        return "[]"
    return _yaml_scalar(v)


def to_yaml(value: Any) -> str:
    if isinstance(value, Raw):
        return str(value)
    return "\n".join(_yaml_lines(value, 0)) + "\n"


class ProxyStartError(AssertionError):
    pass


class PortTaken(ProxyStartError):
    """The proxy could not listen: another process holds its port."""


def binary_path() -> str:
    path = os.environ.get("KESTORIN_BIN")
    if not path:
        raise unittest.SkipTest("KESTORIN_BIN is not set (run through CTest)")
    return path


_PROXY_ENV_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def _hermetic_env(home: str, extra: dict | None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_ENV_VARS}
    # A per-user config file of the machine must never leak into a test.
    env.update({"NO_COLOR": "1", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")})
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_binary(args=(), env: dict | None = None, timeout: float = DEFAULT_TIMEOUT,
               cwd: str | None = None) -> subprocess.CompletedProcess:
    """Runs the binary to completion (text output); cwd defaults to an empty temp dir."""
    with tempfile.TemporaryDirectory(prefix="kestorin-e2e-") as tmp:
        return subprocess.run([binary_path(), *args], cwd=cwd or tmp,
                              env=_hermetic_env(tmp, env), capture_output=True,
                              timeout=timeout, text=True, errors="replace")


def base_config(remote: FakeUpstream | str | None = None, local: FakeUpstream | str | None = None,
                **sections) -> dict:
    """A config whose remote base URL and local endpoint point at the fakes (or closed ports).

    remote: FakeUpstream (base URL = its /v1) or a URL; local: FakeUpstream (endpoint = its
    /v1/chat/completions) or a URL. Extra keyword sections are merged in one level deep.
    """
    def url_of(x, path):
        if x is None:
            return f"http://{LOOPBACK}:{closed_port()}{path}"
        return x.url(path) if isinstance(x, FakeUpstream) else x
    config = {
        "server": {"upstream_url": url_of(remote, "/v1")},
        "llm": {"endpoint": url_of(local, "/v1/chat/completions")},
    }
    for name, value in sections.items():
        if isinstance(value, dict) and isinstance(config.get(name), dict):
            config[name].update(value)
        else:
            config[name] = value
    return config


class Proxy(HttpClient):
    """The real binary on an ephemeral port with a generated config; a context manager."""

    def __init__(self, config: dict | str | None = None, args=(), env: dict | None = None,
                 wait_ready: bool = True, ready_timeout: float = 10.0, bind: str | None = None,
                 port: int | None = None):
        """config: dict (server.bind is filled in unless given) or YAML text (then pass the
        port it binds as `port`). args come after "--config <file>"; env entries set to None
        are removed from the child's environment."""
        super().__init__(port or free_port())
        if config is None:
            config = base_config()
        # A port picked here was only free a moment ago: another test running in parallel
        # may take it first. Then the proxy cannot bind it, and it starts again on another.
        picked = (port is None and bind is None and isinstance(config, dict)
                  and not (config.get("server") or {}).get("bind"))
        for attempt in range(3):
            self._launch(config, args, env, bind)
            if not wait_ready:
                break
            try:
                self.wait_ready(ready_timeout)
                break
            except PortTaken:
                self.stop()
                if not picked or attempt == 2:
                    raise
                self.port = free_port()
            except BaseException:
                self.stop()
                raise

    def _launch(self, config, args, env, bind):
        self.tmp = tempfile.mkdtemp(prefix="kestorin-e2e-")
        if isinstance(config, dict):
            config = dict(config)
            server = dict(config.get("server") or {})
            server.setdefault("bind", bind or f"{LOOPBACK}:{self.port}")
            config["server"] = server
            m = re.match(r"^\[?[^\]]*\]?:(\d+)$", server["bind"])
            if m:
                self.port = int(m.group(1))
        self.config_text = config if isinstance(config, str) else to_yaml(config)
        self.config_path = os.path.join(self.tmp, "config.yaml")
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(self.config_text)
        self.args = ["--config", self.config_path, *args]
        self._lines: list[tuple[str, str]] = []  # (stream, line) in arrival order
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([binary_path(), *self.args], cwd=self.tmp,
                                     env=_hermetic_env(self.tmp, env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(s, name), daemon=True)
                         for s, name in ((self.proc.stdout, "stdout"),
                                         (self.proc.stderr, "stderr"))]
        for r in self._readers:
            r.start()

    # -- process and output
    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self._lines.append((name, line))
                self._cond.notify_all()
        stream.close()

    def logs(self) -> list[str]:
        with self._cond:
            return [line for _, line in self._lines]

    def stdout_lines(self) -> list[str]:
        with self._cond:
            return [line for s, line in self._lines if s == "stdout"]

    def stderr_lines(self) -> list[str]:
        with self._cond:
            return [line for s, line in self._lines if s == "stderr"]

    def log_text(self) -> str:
        return "\n".join(self.logs())

    def wait_for_log(self, pattern: str, timeout: float = DEFAULT_TIMEOUT,
                     count: int = 1) -> re.Match:
        """The count-th line matching the regex (re.search); AssertionError with logs otherwise."""
        rx = re.compile(pattern)
        found: list[re.Match] = []

        def matched():
            found[:] = [m for m in (rx.search(line) for _, line in self._lines) if m]
            return len(found) >= count
        with self._cond:
            if not self._cond.wait_for(matched, timeout):
                raise AssertionError(f"no log line matching {pattern!r} (x{count}) within "
                                     f"{timeout}s; output:\n{self.log_text_unlocked()}")
            return found[count - 1]

    def log_text_unlocked(self) -> str:
        return "\n".join(line for _, line in self._lines)

    def wait_ready(self, timeout: float = 10.0):
        """Until this proxy listens on its port (not merely somebody: see PortTaken)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                self._join_readers()
                # Somebody listens there, or holds the port otherwise (a connection's local
                # port, under load from other processes): the proxy said so.
                if listener_owned_by(None, self.port) is False or "AddrInUse" in self.log_text():
                    raise PortTaken(f"port {self.port} was taken by another process; output:\n"
                                    f"{self.log_text()}")
                raise ProxyStartError(f"kestorin exited with {self.proc.returncode} before "
                                      f"listening; output:\n{self.log_text()}")
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=0.5):
                    if listener_owned_by(self.proc.pid, self.port) is not False:
                        return
            except OSError:
                pass
            if time.monotonic() >= deadline:
                raise ProxyStartError(f"kestorin did not listen on {self.port} within "
                                      f"{timeout}s; output:\n{self.log_text()}")
            time.sleep(0.02)

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Exit status of a process expected to end by itself (start-up failures)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"kestorin still running after {timeout}s; output:\n"
                                 f"{self.log_text()}") from None
        self._join_readers()
        return code

    def _join_readers(self):
        for r in self._readers:
            r.join(timeout=5)

    def stop(self) -> int | None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._join_readers()
        if os.environ.get("KESTORIN_E2E_VERBOSE"):
            print(f"--- kestorin output (port {self.port}) ---\n{self.log_text()}", flush=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
