"""Runs every benchmark script in this folder."""

import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    print(f"\n### {os.path.basename(script)}", flush=True)
    subprocess.run([sys.executable, script], check=True)
