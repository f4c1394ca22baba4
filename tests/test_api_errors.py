"""Solver failures as users meet them: the class JAX raises on a compiled
function's first execution and on a later one after a first execution that
succeeded (JAX's fast path), both caught by morvane.SolverError, and the
exact message of each common failure."""

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import morvane
from api_support import general_triplets, spd_triplets

N = 9
B = jnp.ones(N)


def spd_values():
    r, c, v, _ = spd_triplets(N, seed=3)
    return (r, c), jnp.asarray(v), jnp.asarray(-v)


def general_values():
    r, c, v, _ = general_triplets(N, seed=3)
    return (r, c), jnp.asarray(v), jnp.asarray(np.where(r == 2, 0.0, v))


# Each case gives a maker of a fresh jitted function (JAX caches per
# function), an argument it succeeds on and one it fails on.
def not_positive_definite(public):
    (r, c), good, bad = spd_values()
    return lambda: jax.jit(lambda v: public((r, c, v, N))), good, bad


def singular(public):
    (r, c), good, bad = general_values()
    return lambda: jax.jit(lambda v: public((r, c, v, N))), good, bad


def not_finite(public):
    # A singular matrix's log |det| is -inf, an answer; NaN values fail.
    (r, c), good, _ = general_values()
    return lambda: jax.jit(lambda v: public((r, c, v, N))), good, good.at[0].set(jnp.nan)


def stale_token(factor):
    # A token cleared by clear_cache() and one made afterwards.
    (r, c), good, _ = (spd_values if factor is morvane.factor else general_values)()
    old = factor((r, c, good, N))
    morvane.clear_cache()
    return lambda: jax.jit(lambda F: F.solve(B)), factor((r, c, good, N)), old


CASES = {
    "logdet": (lambda: not_positive_definite(morvane.logdet),
               "INTERNAL: morvane: matrix is not positive definite (failure at column 4)"),
    "solve": (lambda: not_positive_definite(lambda A: morvane.solve(A, B)),
              "INTERNAL: morvane: matrix is not positive definite (failure at column 4)"),
    "lu_solve": (lambda: singular(lambda A: morvane.lu_solve(A, B)),
                 "INTERNAL: morvane(klu): matrix is singular"),
    "lu_logabsdet": (lambda: not_finite(morvane.lu_logabsdet),
                     "INVALID_ARGUMENT: morvane(klu): matrix values are not finite"),
    "factor": (lambda: stale_token(morvane.factor),
               "INVALID_ARGUMENT: morvane: stale factor token (pattern cleared)"),
    "lu_factor": (lambda: stale_token(morvane.lu_factor),
                  "INVALID_ARGUMENT: morvane(klu): stale factor token (slot cleared)"),
}


def failure(f, arg, message):
    with pytest.raises(morvane.SolverError, match="^" + re.escape(message) + r"(\n|$)") as info:
        jax.block_until_ready(f(arg))
    return type(info.value)


@pytest.mark.parametrize("case", CASES)
def test_failure_classes_and_message(case):
    make, message = CASES[case]
    jitted, good, bad = make()
    first = failure(jitted(), bad, message)
    f = jitted()
    jax.block_until_ready(f(good))
    later = failure(f, bad, message)
    # Pins SolverError to what the installed JAX raises on each path.
    assert (first, later) == (jax.errors.JaxRuntimeError, ValueError)
    assert morvane.SolverError == (jax.errors.JaxRuntimeError, ValueError)


def test_first_failure_keeps_a_function_off_the_fast_path():
    # As documented: a function whose first execution failed keeps raising
    # JaxRuntimeError, successes in between notwithstanding.
    jitted, good, bad = not_positive_definite(morvane.logdet)
    f = jitted()
    message = CASES["logdet"][1]
    assert failure(f, bad, message) is jax.errors.JaxRuntimeError
    jax.block_until_ready(f(good))
    assert failure(f, bad, message) is jax.errors.JaxRuntimeError
