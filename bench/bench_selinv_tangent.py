"""Second derivatives of log det A(theta) in a few hyperparameters: what a
Hessian costs beside a factorization.

A(theta) = sum_i exp(theta_i) A_i on one pattern (the parts of a 2-D
Laplacian plus a shift, and the three parts of an SPDE Matern precision on
a triangulated mesh). Contenders, interleaved in one run, new theta on
every call:
  - factorization: log det A (one numeric factorization);
  - gradient: value and gradient (factorization + selected inverse);
  - Hessian: jax.hessian, forward over reverse (factorization, selected
    inverse, and per direction the factorization's tangent and the
    selected inverse's tangent, chol_selinv_tangent).
Reported: each in ms, and the Hessian's cost per direction beyond the
gradient in units of a factorization.

    python bench/bench_selinv_tangent.py
"""

import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import morvane  # noqa: E402
from maps import Mesh  # noqa: E402
from support import laplacian_2d  # noqa: E402
from timing import interleaved, once, table  # noqa: E402


def laplacian_parts(m):
    rows, cols, vals, n = laplacian_2d(m)
    diag = (rows == cols).astype(float)
    return rows, cols, np.stack([vals, diag]), n


def mesh_parts(m):
    mesh = Mesh(m)
    rows, cols, c, g, gcg = mesh.spde_parts()
    return rows, cols, np.stack([c, g, gcg]), mesh.n


def parts_for(parts, k):
    """k parts, positive combinations of the given ones (the last ones
    summed, or scaled copies of the last one added), so that theta has k
    entries and A stays positive definite."""
    if k <= len(parts):
        return np.concatenate([parts[:k - 1], parts[k - 1:].sum(0, keepdims=True)])
    extra = [parts[-1] * 0.1 * (i + 1) for i in range(k - len(parts))]
    return np.concatenate([parts, np.stack(extra)])


def bench(name, rows, cols, parts, n, ks=(1, 2, 4), repeats=5):
    out = {}
    for k in ks:
        P = parts_for(parts, k)

        def logdet(theta, P=P):
            return morvane.logdet((rows, cols, jnp.exp(theta) @ P, n))

        theta = lambda r, k=k: jnp.linspace(0.1, 0.2, k) + 1e-3 * r  # noqa: E731
        fns = {"factorization": jax.jit(logdet), "gradient": jax.jit(jax.value_and_grad(logdet)),
               "hessian": jax.jit(jax.hessian(logdet))}
        for f in fns.values():
            jax.block_until_ready(f(theta(0)))
        med = interleaved({key: (lambda r, f=f: once(f, theta(r + 1))) for key, f in fns.items()},
                          repeats=repeats)
        out[k] = med
    rows_out = []
    for k, med in out.items():
        per_dir = (med["hessian"] - med["gradient"]) / k / med["factorization"]
        rows_out.append((name, n, k, f"{med['factorization'] * 1e3:.1f}", f"{med['gradient'] * 1e3:.1f}",
                         f"{med['hessian'] * 1e3:.1f}", f"{per_dir:.2f}"))
    return rows_out


def main():
    import contextlib
    import io

    rows = []
    start = os.getloadavg()[0]
    for m in (100, 200, 320):
        rows += bench("2-D Laplacian", *laplacian_parts(m))
    for m in (100, 320):
        rows += bench("SPDE mesh (3 parts)", *mesh_parts(m))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        table(f"Hessian of log det in k hyperparameters (ms, medians of interleaved runs, new "
              f"theta each call; load {start:.1f}-{os.getloadavg()[0]:.1f}); per direction = "
              "(Hessian - gradient) / k / factorization",
              ("matrix", "n", "k", "factorization", "value+gradient", "Hessian", "per direction"),
              rows)
    print(out.getvalue())
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "selinv_tangent.txt"), "w") as f:
        f.write(out.getvalue())


if __name__ == "__main__":
    main()
