"""Gaussian Markov random fields for numpyro: a distribution given by a
sparse precision matrix, factorized by CHOLMOD through morvane.

    import morvane.numpyro as mnp
    Q = mnp.proper_car_precision(adjacency, tau, alpha)
    x = numpyro.sample("x", mnp.GMRF(jnp.zeros(n), Q))

`GMRF` takes any matrix form morvane accepts, with a batch of value sets on
one pattern; log densities, samples, means and marginal variances, linear
constraints Cx = e (intrinsic models), and derivatives in the mean and the
precision values for NUTS and SVI. The builders make the precisions of the
common areal models from a graph's adjacency. Needs numpyro (the extra
`morvane[numpyro]`); `import morvane` alone never imports it.
"""

try:
    import numpyro  # noqa: F401
except ImportError as err:  # pragma: no cover - exercised in a child process by the tests
    raise ImportError(
        "morvane.numpyro needs numpyro, which is not installed; install it with "
        "pip install 'morvane[numpyro]'") from err

from .._graph_models import (
    bym2_scaling_factor,
    connected_components,
    icar_precision,
    leroux_precision,
    proper_car_precision,
    sum_to_zero_constraint,
)
from ._gmrf import GMRF
from ._subspace import affine_subspace

__all__ = [
    "GMRF", "affine_subspace", "bym2_scaling_factor", "connected_components", "icar_precision",
    "leroux_precision", "proper_car_precision", "sum_to_zero_constraint",
]
