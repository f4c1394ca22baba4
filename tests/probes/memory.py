"""Memory probes, each in a fresh process on the normal build: flat RSS over
10^5 cached calls and over 10^3 build/clear cycles, the LU cache plateau at
its capacity (also after lowering it), one Cholesky working factor per
pattern, and clear_cache giving back what a large matrix took.

    python tests/probes/memory.py            # all checks
    python tests/probes/memory.py lu_plateau # some
"""

import json
import os
import subprocess
import sys
import time

from memory_checks import CHECKS
from supervisor import PROTOCOL, describe_exit

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = float(os.environ.get("MORVANE_MEMORY_TIMEOUT", 300))


def run_check(name):
    """(ok, text) for one check in its own process."""
    argv = [sys.executable, os.path.join(HERE, "memory_checks.py"), name]
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, f"no answer within {TIMEOUT:.0f} s"
    for line in proc.stdout.splitlines():
        if line.startswith(PROTOCOL):
            msg = json.loads(line[len(PROTOCOL):])
            return msg["ok"], ", ".join(f"{k} {v}" for k, v in msg["figures"].items())
    tail = "\n      ".join(proc.stderr.splitlines()[-20:])
    return False, f"check process {describe_exit(proc.returncode)}:\n      {tail}"


def main():
    names = sys.argv[1:] or list(CHECKS)
    failed = 0
    for name in names:
        t0 = time.time()
        ok, text = run_check(name)
        failed += not ok
        print(f"memory {'ok  ' if ok else 'FAIL'} {name} ({time.time() - t0:.0f} s): {text}", flush=True)
    print("memory: no failures" if not failed else f"memory: {failed} of {len(names)} checks failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
