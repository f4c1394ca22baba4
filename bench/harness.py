"""A benchmark contender in a child process that answers one request per
line with one JSON line, so that a benchmark can alternate it with the
others within one run (see `timing.interleaved`); and the compilation of
the C harnesses (bench/raw/) against the SuiteSparse the extension links."""

import json
import os
import select
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.join(HERE, "..", "build", "bench")


def compile_harness(name, libraries):
    """Compiles bench/raw/<name>.c unless the executable is newer than its
    source; returns the executable's path."""
    source = os.path.join(HERE, "raw", name + ".c")
    executable = os.path.join(BUILD_DIR, name)
    if os.path.exists(executable) and os.path.getmtime(executable) >= os.path.getmtime(source):
        return executable
    os.makedirs(BUILD_DIR, exist_ok=True)
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-I/usr/include/suitesparse", source,
                    *libraries, "-o", executable], check=True)
    return executable


class Child:
    """Subclasses write their input into `self.dir` (a temporary folder
    removed on close) and then call `start(argv)`; the child's first line
    goes to `self.info`."""

    def __init__(self, prefix):
        self._dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.dir = self._dir.name
        self._proc = None
        self.timed_out = False

    def start(self, argv):
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        self.info = json.loads(self._proc.stdout.readline())

    def request(self, op, timeout=None):
        """The child's answer to `op`, or None when it stops first or, with
        a timeout, gives none within it (the child is then killed)."""
        self._proc.stdin.write(op + "\n")
        self._proc.stdin.flush()
        if timeout is not None and not select.select([self._proc.stdout], [], [], timeout)[0]:
            self._proc.kill()
            self._proc.wait()
            self.timed_out = True
            return None
        line = self._proc.stdout.readline()
        return json.loads(line) if line else None

    def close(self):
        if self._proc is not None and self._proc.poll() is None:
            try:
                self._proc.stdin.write("quit\n")
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
            self._proc.wait()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
