"""What every part of the harness shares: the loopback address, bounds on waits, ports,
polling, and the bytes of a header list or body."""

from __future__ import annotations

import atexit
import json
import os
import socket
import time
from typing import Any, Callable


LOOPBACK = "127.0.0.1"
DEFAULT_TIMEOUT = 10.0
# A scripted wait (gate, stall) never outlives this, so a forgotten gate cannot hang a test run.
MAX_SCRIPTED_WAIT = 60.0


def listener_owned_by(pid: int | None, port: int) -> bool | None:
    """Whether the socket listening on `port` belongs to process `pid` (with pid None: whether
    anybody listens there, False meaning somebody does); None where /proc cannot tell."""
    inodes = set()
    try:
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(path, encoding="ascii") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
    except (OSError, IndexError, ValueError):
        return None
    if pid is None:
        return False if inodes else None
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return True
    except OSError:
        return None
    return False


def free_port() -> int:
    """A port that was free a moment ago (bound to 0, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


_reserved_ports: list[socket.socket] = []
atexit.register(lambda: [s.close() for s in _reserved_ports])


def closed_port() -> int:
    """A port on 127.0.0.1 where connections are refused, for the life of the test process."""
    # A socket bound without listening refuses connections, and keeps the port from being handed
    # out again (no SO_REUSEADDR), so nothing starts listening there behind the test's back.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((LOOPBACK, 0))
    _reserved_ports.append(s)
    return s.getsockname()[1]


def wait_until(predicate: Callable[[], Any], timeout: float = DEFAULT_TIMEOUT,
               what: str = "condition", interval: float = 0.02):
    """Polls predicate until it returns something truthy, and returns that; AssertionError
    naming `what` and the last value once timeout passes. Exceptions count as not yet."""
    deadline = time.monotonic() + timeout
    value: Any = None
    while True:
        try:
            value = predicate()
        except Exception as e:  # e.g. the server is not answering yet
            value = e
        else:
            if value:
                return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}; "
                                 f"last value: {value!r}")
        time.sleep(interval)


def encode_value(value: str | bytes) -> bytes:
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def body_bytes(body: Any) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body, separators=(",", ":")).encode()


def has_header(headers, name: str) -> bool:
    return any(n.lower() == name.lower() for n, _ in headers)
