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



def timed(fn, *args):
    """A contender for `interleaved`: one call of fn(*args), in seconds."""
    return lambda r: once(fn, *args)


def interleaved(contenders, repeats=7):
    """Median seconds per contender, measured in one run with the contenders
    taking turns in every repeat, so that a change in the machine's load
    (the machine is shared) reaches all of them alike. `contenders` maps
    names to callables that take the repeat's index (for values that must
    differ each time) and return the seconds of one run, or None to sit a
    repeat out (a slow contender may run fewer times than the others)."""
    times = {name: [] for name in contenders}
    for r in range(repeats):
        for name, run in contenders.items():
            t = run(r)
            if t is not None:
                times[name].append(t)
    return {name: statistics.median(ts) for name, ts in times.items()}


def ratio(a, b):
    """a / b as a table cell."""
    return f"{a / b:6.2f}x"
