"""SciPy's splu + solve in a child process with a time limit, for the LU
benchmarks whose largest matrices SuperLU may factor for minutes or not at
all within the machine's memory.

The child holds the matrix and times one splu + solve per request with new
values (scaled by a factor that changes on every request, outside the
timing), like the raw harness (raw_lu.py), so that it takes turns with the
other contenders of a run (see `timing.interleaved`). A request that runs
past the limit, or a child that dies (out of memory), stops it: that and
every later request report None, and `gave_up` says why for the table."""

import os
import sys

import numpy as np

from harness import Child

CHILD = r"""
import json, sys, time
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla
d = np.load(sys.argv[1])
A = sp.coo_matrix((d["vals"], (d["rows"], d["cols"])), shape=(int(d["n"]),) * 2).tocsc()
b = np.ones(A.shape[0], A.dtype)
print(json.dumps({"n": A.shape[0]}), flush=True)
request = 0
for line in sys.stdin:
    if line.strip() != "splu_solve":
        break
    request += 1
    M = A * (1.0 + 1e-3 * (request % 97 + 1))
    t0 = time.perf_counter()
    spla.splu(M).solve(b)
    print(json.dumps({"seconds": time.perf_counter() - t0}), flush=True)
"""


class SciPyLU(Child):
    def __init__(self, rows, cols, vals, n, limit):
        super().__init__("morvane-scipy-")
        self.limit = limit
        self.gave_up = None  # "> <limit> s" or "failed" once stopped
        path = os.path.join(self.dir, "matrix.npz")
        np.savez(path, rows=rows, cols=cols, vals=vals, n=n)
        self.start([sys.executable, "-c", CHILD, path])

    def seconds(self):
        """Seconds of one splu + solve with new values, or None once one has
        run past the limit."""
        if self.gave_up:
            return None
        answer = self.request("splu_solve", timeout=self.limit)
        if answer is None:
            self.gave_up = f"> {self.limit:.0f} s" if self.timed_out else "failed"
            return None
        return answer["seconds"]
