"""SciPy's splu + solve in a child process with a time limit, for the LU
benchmarks whose largest matrices SuperLU may factor for minutes or not at
all within the machine's memory.

The child holds the matrix and times one splu + solve per request with new
values (scaled by a factor that changes on every request, outside the
timing), like the raw harness (raw_lu.py), so that it takes turns with the
other contenders of a run (see `timing.interleaved`). A request that runs
past the limit, or a child that dies (out of memory), stops it: that and
every later request report None, and `gave_up` says why for the table."""

import json
import os
import select
import subprocess
import sys
import tempfile

import numpy as np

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


class SciPyLU:
    def __init__(self, rows, cols, vals, n, limit):
        self.limit = limit
        self.gave_up = None  # "> <limit> s" or "failed" once stopped
        self._dir = tempfile.TemporaryDirectory(prefix="morvane-scipy-")
        path = os.path.join(self._dir.name, "matrix.npz")
        np.savez(path, rows=rows, cols=cols, vals=vals, n=n)
        self._proc = subprocess.Popen([sys.executable, "-c", CHILD, path], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        json.loads(self._proc.stdout.readline())

    def seconds(self):
        """Seconds of one splu + solve with new values, or None once one has
        run past the limit."""
        if self.gave_up:
            return None
        self._proc.stdin.write("splu_solve\n")
        self._proc.stdin.flush()
        ready, _, _ = select.select([self._proc.stdout], [], [], self.limit)
        line = self._proc.stdout.readline() if ready else ""
        if not line:
            self.gave_up = f"> {self.limit:.0f} s" if not ready else "failed"
            self._proc.kill()
            self._proc.wait()
            return None
        return json.loads(line)["seconds"]

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            self._proc.wait()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
