"""Start-up, command line and logging, seen from outside the binary.

The process serves until killed once start-up is done, so every test polls its output
for the lines it expects (bounded wait) and then stops it. Where a test must show that
a line is absent, the configuration binds to a port already taken, so the process ends
by itself and its whole output can be inspected.
"""

import datetime
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("KESTORIN_BIN", "")
WAIT = 10.0
ESC = b"\x1b"


def utc_dates_around(start):
    """UTC dates from `start` to now (a run may cross midnight)."""
    end = datetime.datetime.now(datetime.timezone.utc)
    return {start.strftime("%Y-%m-%d"), end.strftime("%Y-%m-%d")}


class Proc:
    """The binary with its stdout and stderr collected by reader threads."""

    def __init__(self, args, cwd, env):
        self.popen = subprocess.Popen(
            [BIN] + args, cwd=cwd, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lock = threading.Lock()
        self._out = bytearray()
        self._err = bytearray()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.popen.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.popen.stderr, self._err), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _pump(self, pipe, sink):
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                return
            with self._lock:
                sink.extend(chunk)

    @property
    def out(self):
        with self._lock:
            return bytes(self._out)

    @property
    def err(self):
        with self._lock:
            return bytes(self._err)

    def wait_until(self, predicate, timeout=WAIT):
        """Polls until predicate(self) holds or the process has ended and its output is
        complete; returns whether the predicate held."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            if self.popen.poll() is not None:
                for r in self._readers:
                    r.join(timeout=WAIT)
                return predicate(self)
            time.sleep(0.02)
        return predicate(self)

    def wait_exit(self, timeout=WAIT):
        try:
            self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        for r in self._readers:
            r.join(timeout=WAIT)
        return self.popen.returncode

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        for r in self._readers:
            r.join(timeout=WAIT)
        self.popen.stdout.close()
        self.popen.stderr.close()


def has(*texts):
    return lambda p: all(t.encode() in p.out for t in texts)


START = "Starting KESTORIN v0.1.0"
LOADED = 'Configuration loaded from: "kestorin.yaml"'


class StartupTest(unittest.TestCase):
    def setUp(self):
        if not BIN:
            self.skipTest("KESTORIN_BIN is not set")
        self.root = tempfile.mkdtemp(prefix="kestorin-startup-")
        self.work = os.path.join(self.root, "work")
        self.home = os.path.join(self.root, "home")
        self.xdg = os.path.join(self.root, "xdg")
        for d in (self.work, self.home, self.xdg):
            os.makedirs(d)
        self.procs = []
        self.sockets = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        for s in self.sockets:
            s.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = self.xdg
        env.update(extra)
        return env

    def taken_address(self):
        """An address another socket already listens on: serving there fails, so the
        process ends by itself after its start-up lines."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        self.sockets.append(s)
        return "127.0.0.1:%d" % s.getsockname()[1]

    def write_config(self, logging="", bind="127.0.0.1:0", name="kestorin.yaml"):
        text = 'server:\n  bind: "%s"\n' % bind
        if logging:
            text += "logging:\n" + "".join("  %s\n" % line for line in logging.splitlines())
        with open(os.path.join(self.work, name), "w") as f:
            f.write(text)

    def start(self, *args, **env):
        p = Proc(list(args), self.work, self.env(**env))
        self.procs.append(p)
        return p

    # --- command line ---------------------------------------------------------

    def test_version(self):
        for flag in ("--version", "-V"):
            p = self.start(flag)
            self.assertEqual(p.wait_exit(), 0)
            self.assertEqual(p.out, b"kestorin 0.1.0\n")

    def test_help(self):
        for flag in ("--help", "-h"):
            p = self.start(flag)
            self.assertEqual(p.wait_exit(), 0)
            out = p.out.decode()
            for text in ("Local LLM preprocessor - guards the boundary between workspace "
                         "and remote inference APIs",
                         "--config", "CONFIG", "Configuration file path", "kestorin.yaml",
                         "--log-level", "LOG_LEVEL",
                         "Log level (trace, debug, info, warn, error)", "--version"):
                self.assertIn(text, out)

    def test_usage_errors_exit_2_before_anything_is_logged(self):
        self.write_config()
        for args in (["--port", "1"], ["--config"], ["-l"], ["positional"]):
            p = self.start(*args)
            self.assertEqual(p.wait_exit(), 2, args)
            self.assertEqual(p.out, b"", args)
            self.assertNotEqual(p.err, b"", args)

    # --- configuration --------------------------------------------------------

    def test_missing_config(self):
        p = self.start()
        self.assertEqual(p.wait_exit(), 1)
        self.assertEqual(
            p.err.decode(),
            'Error: NotFound("Configuration file not found: \\"kestorin.yaml\\". '
            'Create one from config/default.yaml")\n')
        self.assertEqual(p.out, b"")

    def test_start_lines_name_the_given_config_path(self):
        self.write_config(name="other.yaml")
        p = self.start("-c", "other.yaml", NO_COLOR="1")
        self.assertTrue(p.wait_until(has(START, 'Configuration loaded from: "other.yaml"')),
                        p.out + p.err)
        lines = p.out.decode().splitlines()
        start = next(l for l in lines if START in l)
        # timestamp, level, thread, target
        self.assertRegex(
            start, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d+\) kestorin: "
                   + START + "$")

    # --- filters ---------------------------------------------------------------

    def test_log_level_option_wins_over_config(self):
        self.write_config(logging="level: warn", bind=self.taken_address())
        quiet = self.start(NO_COLOR="1")
        quiet.wait_exit()
        self.assertNotIn(START.encode(), quiet.out)

        loud = self.start("--log-level", "debug", NO_COLOR="1")
        self.assertTrue(loud.wait_until(has(START, LOADED)), loud.out + loud.err)

    def test_config_level_is_used_without_option(self):
        self.write_config(logging="level: info")
        p = self.start(NO_COLOR="1")
        self.assertTrue(p.wait_until(has(START, LOADED)), p.out + p.err)

    def test_per_target_directives(self):
        self.write_config(bind=self.taken_address())
        p = self.start("-l", "kestorin::server=trace,warn", NO_COLOR="1")
        p.wait_exit()
        self.assertNotIn(START.encode(), p.out)
        for line in p.out.decode().splitlines():
            m = re.match(r"^\S+Z +(\w+) ThreadId\(\d+\) ([\w:]+): ", line)
            self.assertIsNotNone(m, line)
            if m.group(2) != "kestorin::server":
                self.assertIn(m.group(1), ("WARN", "ERROR"), line)

        p = self.start("-l", "kestorin=info,kestorin::server=off", NO_COLOR="1")
        self.assertTrue(p.wait_until(has(START, LOADED)), p.out + p.err)

    def test_unparsable_filter_falls_back_to_info(self):
        self.write_config(logging="level: error")
        for text in ("kestorin=loud", "=debug", "info,,warn"):
            p = self.start("--log-level", text, NO_COLOR="1")
            self.assertTrue(p.wait_until(has(START, LOADED)), (text, p.out + p.err))
            self.assertEqual(p.err, b"", text)
            p.stop()

    # --- colour ----------------------------------------------------------------

    def test_no_color_set_removes_escapes_on_console_and_file(self):
        self.write_config(logging="file: app.log")
        began = datetime.datetime.now(datetime.timezone.utc)
        p = self.start(NO_COLOR="1")
        self.assertTrue(p.wait_until(has(START, LOADED)), p.out + p.err)
        self.assertNotIn(ESC, p.out)
        content = self.wait_for_log_file("app.log", began, START)
        self.assertNotIn(ESC, content)

    def test_no_color_empty_keeps_colour(self):
        self.write_config(logging="file: app.log")
        began = datetime.datetime.now(datetime.timezone.utc)
        p = self.start(NO_COLOR="")
        self.assertTrue(p.wait_until(has(START)), p.out + p.err)
        self.assertIn(ESC, p.out)
        self.assertIn(ESC, self.wait_for_log_file("app.log", began, START))

    # --- log file --------------------------------------------------------------

    def wait_for_log_file(self, name, began, text, directory=None):
        directory = directory or self.work
        deadline = time.monotonic() + WAIT
        while True:
            for date in utc_dates_around(began):
                path = os.path.join(directory, "%s.%s" % (name, date))
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        content = f.read()
                    if text.encode() in content:
                        return content
            if time.monotonic() > deadline:
                self.fail("no %s.<date> containing %r in %s: %r"
                          % (name, text, directory, os.listdir(directory)))
            time.sleep(0.02)

    def test_log_file_in_working_directory(self):
        self.write_config(logging="file: app.log")
        began = datetime.datetime.now(datetime.timezone.utc)
        p = self.start(NO_COLOR="1")
        content = self.wait_for_log_file("app.log", began, LOADED).decode()
        self.assertTrue(p.wait_until(has(START, LOADED)), p.out + p.err)
        first = content.splitlines()[0]
        # No thread column in the file.
        self.assertRegex(first, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kestorin: "
                                + START + "$")
        names = os.listdir(self.work)
        self.assertEqual(sorted(n for n in names if n.startswith("app.log")),
                         sorted(n for n in names if n.startswith("app.log.")))

    def test_log_file_absolute_name_creates_parents_and_appends(self):
        logdir = os.path.join(self.root, "logs", "deep")
        self.write_config(logging='file: "%s"' % os.path.join(logdir, "k.log"),
                          bind=self.taken_address())
        began = datetime.datetime.now(datetime.timezone.utc)
        for _ in range(2):
            p = self.start(NO_COLOR="1")
            self.assertIsNotNone(p.wait_exit())
        content = self.wait_for_log_file("k.log", began, LOADED, directory=logdir).decode()
        self.assertEqual(content.count(START), 2, content)

    def test_log_file_that_cannot_be_opened_aborts(self):
        os.makedirs(os.path.join(self.work, "blocker"))
        with open(os.path.join(self.work, "blocker", "file"), "w") as f:
            f.write("x")
        # A parent "directory" that is a regular file cannot be created.
        self.write_config(logging="file: blocker/file/app.log")
        p = self.start(NO_COLOR="1")
        self.assertEqual(p.wait_exit(), 101)
        self.assertIn(b"initializing rolling file appender failed", p.err)
        self.assertNotIn(START.encode(), p.out)


if __name__ == "__main__":
    unittest.main()
