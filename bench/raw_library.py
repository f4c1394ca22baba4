"""CHOLMOD called directly (bench/raw/raw_cholmod.c), for the benchmarks to
show morvane beside the library it wraps.

The C harness is compiled here with the system C compiler against the same
SuiteSparse the extension links, reads the benchmark's matrix from a binary
file and then times one operation per request, so that a benchmark can
alternate it with morvane and SciPy within one run (see
`timing.interleaved`)."""

import os

import numpy as np

from harness import Child, compile_harness


def build():
    return compile_harness("raw_cholmod", ["-lcholmod", "-lsuitesparseconfig"])


def write_coo(path, rows, cols, vals, n):
    """The harness's input: int64 n, int64 nnz, int32 rows, int32 cols,
    float64 values."""
    rows = np.ascontiguousarray(rows, np.int32)
    with open(path, "wb") as f:
        f.write(np.array([n, rows.size], np.int64).tobytes())
        f.write(rows.tobytes())
        f.write(np.ascontiguousarray(cols, np.int32).tobytes())
        f.write(np.ascontiguousarray(vals, np.float64).tobytes())


class RawCholmod(Child):
    """One running harness holding the analysis and factor of one matrix
    (upper-triangle COO). `seconds(op)` runs "analyze", "factorize",
    "solve" or "factorize_solve" once and returns the time CHOLMOD took,
    measured inside the harness."""

    def __init__(self, rows, cols, vals, n, supernodal=1):
        super().__init__("morvane-raw-")
        path = os.path.join(self.dir, "matrix.bin")
        write_coo(path, rows, cols, vals, n)
        self.start([build(), path, str(supernodal)])

    def seconds(self, op):
        answer = self.request(op)
        if answer is None:
            raise RuntimeError(f"raw_cholmod stopped during {op!r}")
        return answer["seconds"]
