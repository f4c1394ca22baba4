"""The stress probe's child process: 8 threads of jitted morvane calls and
cache controls for --seconds, a heartbeat with every thread's progress each
second on stdout, and a final summary."""

import argparse
import collections
import faulthandler
import json
import signal
import sys
import threading
import time
import traceback

import numpy as np

import morvane
import morvane_cpp

import probe_jax  # noqa: F401  (float64 JAX, handlers registered)
from stress_ops import Calls, Generation, one_op
from stress_problems import all_families
from supervisor import PROTOCOL


def say(**fields):
    sys.stdout.write(PROTOCOL + json.dumps(fields) + "\n")
    sys.stdout.flush()


class Shared:
    def __init__(self, threads):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.progress = [time.monotonic()] * threads
        self.counts = collections.Counter()
        self.failures = []


def worker(k, seed, calls, families, gen, shared: Shared):
    rng = np.random.default_rng([seed, k])
    last_count = [0]
    while not shared.stop.is_set():
        kind = "?"
        try:
            kind, problem = one_op(calls, families, gen, rng, last_count)
        except Exception as exc:  # any failure of a call is a finding
            problem = f"{type(exc).__name__}: {probe_jax.error_text(exc)}\n" + \
                traceback.format_exc(limit=6)
        with shared.lock:
            shared.counts[kind] += 1
            if problem == "stale":
                shared.counts["stale tokens accepted"] += 1
            elif problem:
                shared.failures.append(f"thread {k}, {kind}: {problem}")
                if len(shared.failures) > 20:
                    shared.stop.set()
        shared.progress[k] = time.monotonic()


def warm_up(calls, families, ops=400):
    """Compiles (most) calls for every dimension before the threads start."""
    rng = np.random.default_rng(0)
    gen, last = Generation(), [0]
    for _ in range(ops):
        one_op(calls, families, gen, rng, last)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seed", type=int, default=9)
    args = ap.parse_args()
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    families = all_families(args.seed)
    calls = Calls(families["chol"], families["lu"])
    # More pool threads than cores, so that items meet on one pattern often.
    morvane.set_num_threads(4)
    # Items of every size to the pool: the probe's are below the threshold
    # under which a batch would run in order.
    morvane_cpp._ext.set_min_parallel_unit_us(0)
    warm_up(calls, families)
    say(ready=True)
    shared, gen = Shared(args.threads), Generation()
    threads = [threading.Thread(target=worker, args=(k, args.seed, calls, families, gen, shared),
                                daemon=True) for k in range(args.threads)]
    for t in threads:
        t.start()
    end = time.monotonic() + args.seconds
    while time.monotonic() < end and not shared.stop.is_set():
        time.sleep(1.0)
        now = time.monotonic()
        say(beat=True, ages=[round(now - p, 1) for p in shared.progress],
            ops=sum(shared.counts.values()))
    shared.stop.set()
    say(stopping=True)
    for t in threads:
        t.join()
    say(done=True, counts=dict(shared.counts), failures=shared.failures)
    return 1 if shared.failures else 0


if __name__ == "__main__":
    sys.exit(main())
