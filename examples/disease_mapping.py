"""Disease mapping with a BYM2 model in numpyro, on morvane's GMRF.

A synthetic map: the Voronoi cells of n random points in the unit square,
neighbours when their cells share an edge. Counts are simulated from known
parameters,

    y_i ~ Poisson(E_i exp(eta_i)),
    eta_i = beta0 + beta1 x_i + sigma (sqrt(1 - rho) theta_i + sqrt(rho) phi_i),

with expected counts E_i, a spatially smooth covariate x_i, unstructured
effects theta ~ N(0, I) and a structured one phi, an intrinsic CAR field
scaled so that its marginal variances have geometric mean 1 (the BYM2
scaling factor) and summing to zero. NUTS then recovers beta0, beta1, sigma
and rho: phi is `morvane.numpyro.GMRF(0, Q, constraint=(C, 0))` with the
ICAR's precision Q (plus the documented small jitter) and the sum-to-zero
constraint C, on which NUTS moves through an isometry from R^(n-1).

    python examples/disease_mapping.py             # n = 3000, 400 + 400 draws
    python examples/disease_mapping.py --n 500 --draws 200

writes examples/output/disease_mapping.png: the true relative risk
exp(eta), its posterior mean and its posterior standard deviation.
"""

import argparse
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import numpyro  # noqa: E402
import numpyro.distributions as dist  # noqa: E402
from numpyro.infer import MCMC, NUTS  # noqa: E402

import morvane.numpyro as mnp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from maps import PlanarMap, smooth_field  # noqa: E402

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output", "disease_mapping.png")
TRUTH = {"beta0": -0.3, "beta1": 0.4, "sigma": 0.6, "rho": 0.7}


def bym2_model(E, x, Q, C, y=None):
    n = E.shape[0]
    beta0 = numpyro.sample("beta0", dist.Normal(0.0, 1.0))
    beta1 = numpyro.sample("beta1", dist.Normal(0.0, 1.0))
    sigma = numpyro.sample("sigma", dist.HalfNormal(1.0))
    rho = numpyro.sample("rho", dist.Beta(0.5, 0.5))
    theta = numpyro.sample("theta", dist.Normal(0.0, 1.0).expand([n]).to_event(1))
    phi = numpyro.sample("phi", mnp.GMRF(jnp.zeros(n), Q, constraint=(C, jnp.zeros(C.shape[0]))))
    eta = beta0 + beta1 * x + sigma * (jnp.sqrt(1.0 - rho) * theta + jnp.sqrt(rho) * phi)
    numpyro.deterministic("risk", jnp.exp(eta))
    numpyro.sample("y", dist.Poisson(E * jnp.exp(eta)), obs=y)


def simulate(n, seed=0):
    """The map, its scaled ICAR precision and constraint, and counts drawn
    from TRUTH."""
    world = PlanarMap(n, seed)
    adj = world.adjacency
    scale = mnp.bym2_scaling_factor(adj)
    Q = mnp.icar_precision(adj, scale=scale)
    C, _ = mnp.sum_to_zero_constraint(adj)
    rng = np.random.default_rng(seed + 1)
    E = rng.uniform(5.0, 40.0, n)
    x = smooth_field(world.points, seed=seed + 2, scale=0.3) + 0.3 * rng.standard_normal(n)
    phi = mnp.GMRF(jnp.zeros(n), Q, constraint=(C, np.zeros(C.shape[0]))).sample(
        jax.random.PRNGKey(seed + 3))
    theta = rng.standard_normal(n)
    t = TRUTH
    eta = t["beta0"] + t["beta1"] * x + t["sigma"] * (
        np.sqrt(1 - t["rho"]) * theta + np.sqrt(t["rho"]) * np.asarray(phi))
    y = rng.poisson(E * np.exp(eta))
    return world, Q, C, E, x, y, np.exp(eta), scale[0]


def fit(n=3000, warmup=400, draws=400, seed=0, figure=OUTPUT, quiet=False):
    """Simulates, fits, prints the recovery table and writes the figure;
    returns {name: (truth, mean, 5%, 95%)}."""
    say = (lambda *a: None) if quiet else print
    t0 = time.perf_counter()
    world, Q, C, E, x, y, risk, scale = simulate(n, seed)
    say(f"   map: {n} regions, {world.i.size} shared edges, {C.shape[0]} component(s), "
        f"BYM2 scaling factor {scale:.3f}; simulated in {time.perf_counter() - t0:.1f} s")
    mcmc = MCMC(NUTS(bym2_model), num_warmup=warmup, num_samples=draws, progress_bar=False)
    t0 = time.perf_counter()
    mcmc.run(jax.random.PRNGKey(seed), E, x, Q, C, y=y, extra_fields=("num_steps", "diverging"))
    elapsed = time.perf_counter() - t0
    s = mcmc.get_samples()
    extra = mcmc.get_extra_fields()
    say(f"   NUTS: {warmup} warm-up + {draws} draws in {elapsed:.1f} s, "
        f"{int(np.sum(extra['num_steps']))} gradient steps in the draws, "
        f"{int(np.sum(extra['diverging']))} divergent")
    summary = {}
    say("   parameter   truth    mean     90% interval")
    for name, truth in TRUTH.items():
        v = np.asarray(s[name])
        lo, hi = np.quantile(v, [0.05, 0.95])
        summary[name] = (truth, float(v.mean()), float(lo), float(hi))
        inside = "yes" if lo <= truth <= hi else "NO"
        say(f"   {name:9s} {truth:7.3f} {v.mean():8.3f}   [{lo:6.3f}, {hi:6.3f}]  inside: {inside}")
    rr = np.asarray(s["risk"])
    corr = np.corrcoef(rr.mean(0), risk)[0, 1]
    say(f"   relative risk: correlation of posterior mean and truth {corr:.3f}")
    if figure:
        write_figure(figure, world, risk, rr.mean(0), rr.std(0))
        say(f"   figure: {figure}")
    return summary


def write_figure(path, world, truth, mean, sd, pixels=500):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    region = world.raster(pixels)
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.6), dpi=100)
    vmax = float(np.quantile(np.concatenate([truth, mean]), 0.99))
    for ax, values, title, kw in (
            (axes[0], truth, "true relative risk", dict(vmin=0, vmax=vmax)),
            (axes[1], mean, "posterior mean relative risk", dict(vmin=0, vmax=vmax)),
            (axes[2], sd, "posterior std. dev. of the relative risk", dict(cmap="magma"))):
        shown = ax.imshow(values[region], origin="lower", extent=(0, 1, 0, 1), **kw)
        ax.set_title(title)
        ax.set_xticks([])
        ax.set_yticks([])
        fig.colorbar(shown, ax=ax, fraction=0.046)
    fig.suptitle(f"BYM2 disease mapping on {world.n} Voronoi regions (morvane GMRF + numpyro NUTS)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=3000)
    parser.add_argument("--warmup", type=int, default=400)
    parser.add_argument("--draws", type=int, default=400)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--figure", default=OUTPUT)
    args = parser.parse_args()
    print(f"== BYM2 disease mapping, n = {args.n}")
    fit(args.n, args.warmup, args.draws, args.seed, args.figure)
