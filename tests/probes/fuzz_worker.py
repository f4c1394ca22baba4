"""The fuzzer's child process: runs cases from --start on until --deadline
and reports each on stdout (begin before the call, end with the verdict
after), so that the parent knows which case a crash or hang belongs to."""

import argparse
import faulthandler
import json
import re
import signal
import sys
import time
import traceback
import warnings

import probe_jax
from fuzz_generate import make_case
from fuzz_run import describe_operands, run_case
from fuzz_table import TABLE, missing_entries
from supervisor import PROTOCOL


def say(**fields):
    sys.stdout.write(PROTOCOL + json.dumps(fields) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--start", type=int, required=True)
    ap.add_argument("--count", type=int, default=0, help="0: until the deadline")
    ap.add_argument("--deadline", type=float, required=True, help="time.time() to stop at")
    ap.add_argument("--slow-seconds", type=float, required=True)
    ap.add_argument("--rss-growth-mb", type=float, required=True)
    ap.add_argument("--skip", default=None, help="regex: cases whose description matches are skipped")
    args = ap.parse_args()
    skip = re.compile(args.skip) if args.skip else None
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    warnings.simplefilter("ignore")  # NaN cast to integers and the like, on purpose

    handlers = probe_jax.register_all()
    missing = missing_entries(handlers)
    if missing:
        say(missing=missing)
        return 3
    names = [h for h in handlers if h in TABLE]
    say(ready=True)
    i = args.start
    while time.time() < args.deadline and (not args.count or i < args.start + args.count):
        try:
            case = make_case(args.seed, i, names)
        except Exception:  # a fault of the fuzzer itself, reported as such
            say(begin=i, handler="(generator)", label="", operands="")
            say(end=i, verdict="fail", outcome="setup",
                detail="making the case failed: " + traceback.format_exc(limit=4))
            i += 1
            continue
        if skip and skip.search(case.describe()):
            i += 1
            continue
        say(begin=i, handler=case.handler, label=case.describe(),
            operands=describe_operands(case))
        verdict, outcome, detail = run_case(case, args.slow_seconds, args.rss_growth_mb)
        say(end=i, verdict=verdict, outcome=outcome, detail=detail[:2000])
        i += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
