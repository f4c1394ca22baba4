"""Mixed-thread stress with a watchdog: 8 Python threads run jitted morvane
calls (Cholesky solve, logdet, selinv, vmap, factor tokens; LU solve,
logabsdet, factor tokens) and cache controls concurrently for a bounded
time, every result checked against dense answers computed beforehand.

Fails on a wrong answer or an unexpected error in any thread, a crash, a
sanitizer report, or a hang: no heartbeat, or one thread without progress,
for --hang-seconds (the child's Python stacks are printed first).

    python tests/probes/stress.py --seconds 45
"""

import argparse
import json
import os
import sys
import tempfile
import time

from supervisor import Child, build_name, describe_exit, sanitizer_report, under_asan

HERE = os.path.dirname(os.path.abspath(__file__))


def options():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float,
                    default=float(os.environ.get("MORVANE_STRESS_SECONDS", 45)))
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seed", type=int, default=9)
    ap.add_argument("--hang-seconds", type=float, default=60.0 if under_asan() else 30.0)
    ap.add_argument("--startup-seconds", type=float, default=600.0)
    ap.add_argument("--rss-limit-mb", type=float, default=6144.0)
    return ap.parse_args()


def watch(args, child: Child):
    """(failures, summary message or None)."""
    line = child.next_line(args.startup_seconds, args.rss_limit_mb)
    if line in ("EOF", "TIMEOUT", "RSS"):
        return [f"stress child did not start ({line})"], None
    while True:
        line = child.next_line(args.hang_seconds, args.rss_limit_mb)
        if line == "TIMEOUT":
            return [f"hang: no heartbeat for {args.hang_seconds:g} s"], None
        if line == "RSS":
            return [f"resident memory passed {args.rss_limit_mb:.0f} MB"], None
        if line == "EOF":
            return ["stress child ended without a summary"], None
        msg = json.loads(line)
        if "beat" in msg and max(msg["ages"]) > args.hang_seconds:
            stuck = [k for k, a in enumerate(msg["ages"]) if a > args.hang_seconds]
            return [f"hang: threads {stuck} made no progress for {args.hang_seconds:g} s"], None
        if "done" in msg:
            return msg["failures"], msg


def run(args, stderr_path):
    argv = [sys.executable, os.path.join(HERE, "stress_worker.py"), "--seconds", str(args.seconds),
            "--threads", str(args.threads), "--seed", str(args.seed)]
    t0 = time.time()
    child = Child(argv, stderr_path)
    try:
        failures, summary = watch(args, child)
        hung = summary is None and failures and failures[0].startswith("hang")
        if hung:
            child.dump_stacks()
            child.kill()
        elif summary is None:
            child.kill()
        code = child.wait(timeout=120)
        text = child.new_stderr()
    finally:
        child.close()
    report = sanitizer_report(text)
    if report:
        failures.append("sanitizer report:\n" + report)
    if summary is None and not hung and code not in (0, 1):
        failures.append(f"stress child {describe_exit(code)}")
    build = build_name()
    ops = sum(v for k, v in (summary or {}).get("counts", {}).items() if "stale" not in k)
    print(f"stress ({build} build, {args.threads} threads, {args.seconds:.0f} s): {ops} calls "
          f"in {time.time() - t0:.0f} s, peak RSS {child.peak_rss_mb} MB")
    if summary:
        print("  " + ", ".join(f"{k} {v}" for k, v in sorted(summary["counts"].items())))
    if not failures:
        print("stress: no failures")
        return 0
    print(f"stress: {len(failures)} failures")
    for f in failures[:20]:
        print("  - " + f.replace("\n", "\n    "))
    if (summary is None) and text.strip():
        print("  child stderr (tail):\n    " + "\n    ".join(text.splitlines()[-150:]))
    return 1


def main():
    args = options()
    with tempfile.TemporaryDirectory(prefix="morvane-stress-") as tmp:
        return run(args, os.path.join(tmp, "stderr"))


if __name__ == "__main__":
    sys.exit(main())
