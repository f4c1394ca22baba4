"""The worker pool that batched calls (every `jax.vmap` of a morvane
function) spread their items over. See docs/threads.md."""

import operator
import os
import warnings

import morvane_cpp

_ENV = "MORVANE_NUM_THREADS"


def set_num_threads(k: int) -> None:
    """Threads one batched call may use at once, the calling thread included:
    1 runs every batch item after item on its calling thread. The default is
    the environment variable MORVANE_NUM_THREADS if it holds a positive
    integer, else the CPUs this process may run on. Takes effect for batches
    that start afterwards. Raises ValueError unless k is an int >= 1."""
    if isinstance(k, bool):
        raise ValueError(f"set_num_threads: k must be an int >= 1, got {k!r}")
    try:
        k = operator.index(k)
    except TypeError:
        raise ValueError(f"set_num_threads: k must be an int >= 1, got {k!r}") from None
    if k < 1:
        raise ValueError(f"set_num_threads: k must be an int >= 1, got {k}")
    if k > 65536:
        raise ValueError(f"set_num_threads: k must be at most 65536, got {k}")
    morvane_cpp._ext.set_num_threads(k)


def num_threads() -> int:
    """Threads one batched call may use at once (see set_num_threads)."""
    return morvane_cpp._ext.num_threads()


def _check_environment() -> None:
    text = os.environ.get(_ENV)
    if text is None:
        return
    try:
        ok = 1 <= int(text.strip()) <= 65536 and text.strip() == str(int(text.strip()))
    except ValueError:
        ok = False
    if not ok:
        warnings.warn(f"{_ENV}={text!r} is not an integer >= 1; using "
                      f"{morvane_cpp._ext.num_threads()} threads", RuntimeWarning, stacklevel=3)
