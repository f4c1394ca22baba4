"""KLU and UMFPACK called directly (bench/raw/raw_lu.c), for the LU
benchmarks to show morvane beside the libraries it wraps.

The C harness is compiled here with the system C compiler against the same
SuiteSparse the extension links, reads the benchmark's matrix from a binary
file and then times one operation per request, so that a benchmark can
alternate it with morvane and SciPy within one run (see
`timing.interleaved`)."""

import os

import numpy as np

from harness import Child, compile_harness

LIBRARIES = ["-lklu", "-lumfpack", "-lamd", "-lcolamd", "-lbtf", "-lsuitesparseconfig"]


def build():
    return compile_harness("raw_lu", LIBRARIES)


def write_coo(path, rows, cols, vals, n):
    """The harness's input: int64 n, int64 nnz, int64 complex flag, int32
    rows, int32 cols, float64 values (complex128 when complex)."""
    rows = np.ascontiguousarray(rows, np.int32)
    complex_values = np.iscomplexobj(vals)
    with open(path, "wb") as f:
        f.write(np.array([n, rows.size, int(complex_values)], np.int64).tobytes())
        f.write(rows.tobytes())
        f.write(np.ascontiguousarray(cols, np.int32).tobytes())
        f.write(np.ascontiguousarray(vals, np.complex128 if complex_values else np.float64)
                .tobytes())


class RawLU(Child):
    """One running harness holding KLU's and UMFPACK's analyses and a KLU
    factor of one matrix. `seconds(op)` runs "klu_factor_solve",
    "klu_refactor_solve", "klu_solve" or "umfpack_factor_solve" once (new
    values on every request) and returns the time the library took,
    measured inside the harness. `klu_tol`: KLU's partial-pivoting threshold
    (klu_defaults' 0.001 when None); morvane's LU functions factor with
    0.1 (lu_numeric.h), which may choose other pivots and so another fill."""

    def __init__(self, rows, cols, vals, n, klu_tol=None):
        super().__init__("morvane-raw-")
        path = os.path.join(self.dir, "matrix.bin")
        write_coo(path, rows, cols, vals, n)
        self.start([build(), path] + ([] if klu_tol is None else [repr(float(klu_tol))]))

    def seconds(self, op):
        return self.timed(op)["seconds"]

    def timed(self, op):
        """{"seconds": wall, "cpu_seconds": the process's CPU time} of one op."""
        answer = self.request(op)
        if answer is None:
            raise RuntimeError(f"raw_lu stopped during {op!r}")
        return answer
