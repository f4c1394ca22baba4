"""MUMPS called directly (bench/raw/raw_mumps.c), for the LDL^T benchmarks
to show morvane beside the library it wraps, with the settings morvane uses.
The harness reads the benchmark's matrix from a binary file (raw_lu's
format) and times one operation per request, so that a benchmark can
alternate it with morvane and SciPy within one run."""

import os

from harness import Child, compile_harness
from raw_lu import write_coo

LIBRARIES = ["-I/usr/include/mumps_seq", "-ldmumps_seq", "-lzmumps_seq", "-lmumps_common_seq",
             "-lpord_seq", "-lmpiseq_seq"]


def build():
    return compile_harness("raw_mumps", LIBRARIES)


class RawMumps(Child):
    """One running harness holding a MUMPS instance analysed and factored
    for one symmetric matrix (its upper triangle). `seconds(op)` runs
    "factor_solve" (new values) or "solve" once and returns the time MUMPS
    took, measured inside the harness; `info` holds the analysis time, the
    factor's entries and megabytes, the count of negative pivots, the
    ordering used, the delayed pivots, the flops and the workspace
    percentage of its first factorization."""

    def __init__(self, rows, cols, vals, n, ordering=7, settings=()):
        """`settings`: further "K=V" strings, ICNTL(K) = V (or CNTL(K) for
        "cK=V") beside morvane's."""
        super().__init__("morvane-raw-mumps-")
        path = os.path.join(self.dir, "matrix.bin")
        write_coo(path, rows, cols, vals, n)
        self.start([build(), path, str(ordering), *settings])

    def seconds(self, op):
        answer = self.request(op)
        if answer is None:
            raise RuntimeError(f"raw_mumps stopped during {op!r}")
        return answer["seconds"]
