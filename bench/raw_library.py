"""CHOLMOD called directly (bench/raw/raw_cholmod.c), for the benchmarks to
show morvane beside the library it wraps.

The C harness is compiled here with the system C compiler against the same
SuiteSparse the extension links, reads the benchmark's matrix from a binary
file and then times one operation per request, so that a benchmark can
alternate it with morvane and SciPy within one run (see
`timing.interleaved`)."""

import json
import os
import shutil
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "raw", "raw_cholmod.c")
BUILD_DIR = os.path.join(HERE, "..", "build", "bench")
EXECUTABLE = os.path.join(BUILD_DIR, "raw_cholmod")


def build():
    """Compiles the harness unless the executable is newer than its source;
    returns its path."""
    if (os.path.exists(EXECUTABLE)
            and os.path.getmtime(EXECUTABLE) >= os.path.getmtime(SOURCE)):
        return EXECUTABLE
    os.makedirs(BUILD_DIR, exist_ok=True)
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-I/usr/include/suitesparse", SOURCE,
                    "-lcholmod", "-lsuitesparseconfig", "-o", EXECUTABLE], check=True)
    return EXECUTABLE


def write_coo(path, rows, cols, vals, n):
    """The harness's input: int64 n, int64 nnz, int32 rows, int32 cols,
    float64 values."""
    rows = np.ascontiguousarray(rows, np.int32)
    with open(path, "wb") as f:
        f.write(np.array([n, rows.size], np.int64).tobytes())
        f.write(rows.tobytes())
        f.write(np.ascontiguousarray(cols, np.int32).tobytes())
        f.write(np.ascontiguousarray(vals, np.float64).tobytes())


class RawCholmod:
    """One running harness holding the analysis and factor of one matrix
    (upper-triangle COO). `seconds(op)` runs "analyze", "factorize",
    "solve" or "factorize_solve" once and returns the time CHOLMOD took,
    measured inside the harness."""

    def __init__(self, rows, cols, vals, n, supernodal=1):
        self._dir = tempfile.TemporaryDirectory(prefix="morvane-raw-")
        path = os.path.join(self._dir.name, "matrix.bin")
        write_coo(path, rows, cols, vals, n)
        self._proc = subprocess.Popen([build(), path, str(supernodal)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self._proc.stdout.readline())

    def seconds(self, op):
        self._proc.stdin.write(op + "\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError(f"raw_cholmod stopped during {op!r}")
        return json.loads(line)["seconds"]

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.write("quit\n")
            self._proc.stdin.close()
            self._proc.wait()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
