"""Runs a probe's work in a child process and watches it: protocol lines on
the child's stdout, its stderr kept in a file, a time limit per step, a
ceiling on its resident memory, and a scan for sanitizer reports."""

import os
import re
import resource
import select
import signal
import subprocess
import time

PROTOCOL = "@@ "
# Openings of AddressSanitizer, UndefinedBehaviorSanitizer and
# ThreadSanitizer reports.
SANITIZER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: |"
    r"SUMMARY: UndefinedBehaviorSanitizer|WARNING: ThreadSanitizer")


def under_asan() -> bool:
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def build_name() -> str:
    preload = os.environ.get("LD_PRELOAD", "")
    if "libasan" in preload:
        return "AddressSanitizer+UBSan"
    return "ThreadSanitizer" if "libtsan" in preload else "normal"


def sanitizer_report(text: str, context=40) -> str | None:
    """The lines around the first sanitizer report in `text`, or None."""
    m = SANITIZER_REPORT.search(text)
    if not m:
        return None
    lines = text[m.start():].splitlines()
    return "\n".join(lines[:context])


def describe_exit(code) -> str:
    if code is None:
        return "still running"
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


class Child:
    """One child process. Its stdout is read for lines starting with
    PROTOCOL; everything it writes to stderr goes to `stderr_path`."""

    def __init__(self, argv, stderr_path, address_space_mb=0, env=None):
        def limits():
            os.setsid()  # its own process group, so that a kill takes it all
            if address_space_mb:
                size = address_space_mb << 20
                resource.setrlimit(resource.RLIMIT_AS, (size, size))

        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self._stderr,
                                     preexec_fn=limits, env=env)
        self._buf = b""
        self._stderr_seen = 0
        self.peak_rss_mb = 0

    def rss_mb(self) -> int:
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) >> 10
        except OSError:
            pass
        return 0

    def next_line(self, timeout, rss_limit_mb=0):
        """The next protocol line; "TIMEOUT" after `timeout` seconds without
        one, "RSS" once the child's resident memory passes rss_limit_mb,
        "EOF" when its stdout closes."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self._buf:
                line, self._buf = self._buf.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                if text.startswith(PROTOCOL):
                    return text[len(PROTOCOL):]
            rss = self.rss_mb()
            self.peak_rss_mb = max(self.peak_rss_mb, rss)
            if rss_limit_mb and rss > rss_limit_mb:
                return "RSS"
            left = deadline - time.monotonic()
            if left <= 0:
                return "TIMEOUT"
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.25))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return "EOF"
                self._buf += chunk

    def dump_stacks(self):
        """Asks the child for its Python stacks (it registers faulthandler
        for SIGUSR1) before it is killed."""
        try:
            self.proc.send_signal(signal.SIGUSR1)
            time.sleep(1.0)
        except ProcessLookupError:
            pass

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.wait()

    def wait(self, timeout=None):
        try:
            code = self.proc.wait(timeout)
        finally:
            self._stderr.flush()
        return code

    def new_stderr(self) -> str:
        """What the child wrote to stderr since the last call."""
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            f.seek(self._stderr_seen)
            data = f.read()
        self._stderr_seen += len(data)
        return data.decode("utf-8", "replace")

    def stderr_tail(self, lines=30) -> str:
        with open(self.stderr_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return "\n".join(text.splitlines()[-lines:])

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._stderr.close()
