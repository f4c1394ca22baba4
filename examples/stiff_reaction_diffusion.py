"""Stiff reaction-diffusion with diffrax, and a nonlinear elliptic problem
with optimistix, through morvane's sparse LU.

1. The 2-D Brusselator by the method of lines (examples/stiff_problems.py),
   integrated with diffrax's Kvaerno5, whose root finder solves its stage
   equations with `morvane.lineax.LU(pattern=...)`: the solver recovers each
   Jacobian from a handful of JVPs (one per column colour) and factors it
   sparsely. At 2 x 32^2 unknowns beside lineax's dense LU (the default
   path): the same trajectory to the tolerance, and the time per step of
   both; then at 2 x 128^2 and 2 x 256^2 with morvane alone (a dense
   Jacobian at 2 x 256^2 would take 137 GB).
2. The Bratu problem -lap u = lam e^u on the unit square, solved by
   optimistix's Newton with the same solver at n = 317^2 > 10^5.

    python examples/stiff_reaction_diffusion.py           # everything
    python examples/stiff_reaction_diffusion.py --small   # the demo's short run
"""

import argparse
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import diffrax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import lineax as lx  # noqa: E402
import numpy as np  # noqa: E402
import optimistix as optx  # noqa: E402

import morvane  # noqa: E402
import morvane.lineax as ml  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stiff_problems import Bratu, Brusselator  # noqa: E402

RTOL = ATOL = 1e-6
# UMFPACK: on these periodic meshes method="auto" picks KLU, whose
# factorization of the 2 x 128^2 Jacobian took 1.8 s against UMFPACK's
# 0.36 s (bench/bench_jacobian.py measures both).
METHOD = "umfpack"


def integrate(problem, linear_solver, t1):
    """The Brusselator from 0 to t1 with Kvaerno5; returns (solution, wall
    time of the compiled run, steps)."""
    root = diffrax.with_stepsize_controller_tols(diffrax.VeryChord)(linear_solver=linear_solver)
    solver = diffrax.Kvaerno5(root_finder=root)

    @jax.jit
    def run(y0):
        return diffrax.diffeqsolve(
            diffrax.ODETerm(problem.vector_field), solver, 0.0, t1, 1e-3, y0,
            saveat=diffrax.SaveAt(ts=jnp.linspace(0.0, t1, 5)),
            stepsize_controller=diffrax.PIDController(rtol=RTOL, atol=ATOL), max_steps=20_000)

    y0 = problem.y0()
    jax.block_until_ready(run(y0))  # compile (and colour the pattern)
    t0 = time.perf_counter()
    sol = jax.block_until_ready(run(y0))
    elapsed = time.perf_counter() - t0
    return sol, elapsed, int(sol.stats["num_steps"])


def brusselator(m_compare=32, m_large=(128, 256), t1=0.05):
    problem = Brusselator(m_compare)
    rows, cols = problem.pattern()
    print(f"== Brusselator, {problem.n} unknowns (2 x {m_compare}^2), Kvaerno5 on [0, {t1}]")
    sparse, t_sparse, steps = integrate(problem, ml.LU(METHOD, pattern=(rows, cols)), t1)
    dense, t_dense, steps_dense = integrate(problem, lx.LU(), t1)
    diff = float(jnp.max(jnp.abs(sparse.ys - dense.ys)))
    print(f"   morvane.lineax.LU: {steps} steps, {t_sparse / steps * 1e3:7.2f} ms per step")
    print(f"   lineax.LU (dense): {steps_dense} steps, {t_dense / steps_dense * 1e3:7.2f} ms per step"
          f"  ({t_dense / t_sparse:.1f}x the sparse time)")
    print(f"   max |y_sparse - y_dense| over the saved states: {diff:.1e} (tolerances {RTOL:g})")
    for m in m_large:
        problem = Brusselator(m)
        rows, cols = problem.pattern()
        before = morvane.factorization_count()
        sol, elapsed, steps = integrate(problem, ml.LU(METHOD, pattern=(rows, cols)), t1)
        factorizations = morvane.factorization_count() - before
        u = sol.ys[-1, 0]
        print(f"   2 x {m}^2 = {problem.n} unknowns: {steps} steps, "
              f"{elapsed / steps * 1e3:.1f} ms per step, {factorizations} factorizations in the "
              f"two runs, u(t1) in [{float(u.min()):.3f}, {float(u.max()):.3f}]")


def bratu(m=317, m_compare=24):
    print(f"== Bratu problem, Newton (optimistix)")
    problem = Bratu(m_compare)
    rows, cols = problem.pattern()
    newton = lambda solver: optx.Newton(1e-10, 1e-10, linear_solver=solver)  # noqa: E731
    y0 = jnp.zeros(problem.n)
    ours = optx.root_find(problem.residual, newton(ml.LU(pattern=(rows, cols))), y0)
    dense = optx.root_find(problem.residual, newton(lx.LU()), y0)
    print(f"   n = {problem.n}: max |u_sparse - u_dense| = "
          f"{float(jnp.max(jnp.abs(ours.value - dense.value))):.1e}, "
          f"{int(ours.stats['num_steps'])} Newton steps both")
    problem = Bratu(m)
    rows, cols = problem.pattern()
    solve = jax.jit(lambda y0: optx.root_find(problem.residual, newton(ml.LU(pattern=(rows, cols))), y0))
    y0 = jnp.zeros(problem.n)
    t0 = time.perf_counter()
    sol = jax.block_until_ready(solve(y0))
    t_first = time.perf_counter() - t0
    t0 = time.perf_counter()
    sol = jax.block_until_ready(solve(y0))
    elapsed = time.perf_counter() - t0
    steps = int(sol.stats["num_steps"])
    residual = float(jnp.max(jnp.abs(problem.residual(sol.value))))
    print(f"   n = {problem.n}: {steps} Newton steps in {elapsed:.2f} s ({elapsed / steps * 1e3:.0f} ms "
          f"per step; first call with compilation and colouring {t_first:.2f} s), max |F(u)| = "
          f"{residual:.1e}, max u = {float(sol.value.max()):.4f}")


def main(small=False):
    if small:
        brusselator(m_compare=12, m_large=(), t1=0.1)
        bratu(m=64, m_compare=12)
    else:
        brusselator()
        bratu()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="the short run of the demo")
    main(parser.parse_args().small)
