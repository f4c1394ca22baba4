"""Small timing helpers for the benchmark scripts."""

import statistics
import time

import jax


def once(fn, *args):
    """Seconds for one call, waiting for JAX results."""
    t0 = time.perf_counter()
    jax.block_until_ready(fn(*args))
    return time.perf_counter() - t0


def median(fn, *args, repeats=7):
    """Median seconds over `repeats` calls."""
    return statistics.median(once(fn, *args) for _ in range(repeats))


def median_varying(make_args, fn, repeats=7):
    """Median seconds over calls whose arguments `make_args(i)` differ each
    time (new values on a cached pattern)."""
    return statistics.median(once(fn, *make_args(i)) for i in range(repeats))


def ms(seconds):
    return f"{seconds * 1e3:10.2f}"


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = "  ".join(str(h).rjust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))
