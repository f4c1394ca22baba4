"""Base of the factor objects: a pytree around the token that names a
factorization held by the engine, with what the calls on it need as static
data: the dimension, the number of the factored matrix's entries (nnz), the
dtype of the factored values and the process that made it.

A token is only a name inside the engine of the process that made it: it
means nothing, or another factorization, in any other process. A factor
therefore records the process it was made in (an identity drawn once per
interpreter, which a forked child shares together with the copied engine)
and hands out its token only there, and never when the token is a global
array that spans several processes.
"""

import uuid

import jax
import jax.numpy as jnp

from ._inputs import canonical_dtype, is_empty

_THIS_PROCESS = uuid.uuid4().hex

_CROSSES = ("factor objects cannot cross processes: call morvane.solve, logdet, lu_solve or "
            "lu_logabsdet on the matrix instead, inside the sharded computation, or make "
            "the factor and use it within one jitted function")


def _check_token(token, owner: str) -> None:
    if owner != _THIS_PROCESS:
        raise ValueError(
            "morvane: this factor was made in another process, and its token names a "
            f"factorization held in that process's memory; {_CROSSES}")
    if isinstance(token, jax.Array) and not isinstance(token, jax.core.Tracer) \
            and not token.is_fully_addressable:
        raise ValueError(
            "morvane: this factor's token is a global array spanning several processes, "
            f"and each process's part names a factorization held only there; {_CROSSES}")


class HeldFactor:
    def __init__(self, token, n: int, dtype=None, owner: str = _THIS_PROCESS,
                 nnz: int | None = None):
        self._token = token
        self.n = n
        self.dtype = dtype
        self.nnz = nnz
        self.owner = owner

    @classmethod
    def of_matrix(cls, m, make_token):
        """The factor of the COO matrix `m`, its token from `make_token()`;
        a 0 x 0 matrix gets a token that names nothing, for calls that
        answer without the engine."""
        token = jnp.zeros(4, jnp.int32) if is_empty(m) else make_token()
        return cls(token, m.n, canonical_dtype(m.values), nnz=m.rows.shape[0])

    @property
    def token(self):
        """The token (or a batch of them); refused outside the process that
        made the factor."""
        _check_token(self._token, self.owner)
        return self._token

    def tree_flatten(self):
        return (self._token,), (self.n, self.dtype, self.owner, self.nnz)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(children[0], *aux)

    def __repr__(self):
        return f"{type(self).__name__}(n={self.n}, dtype={self.dtype}, token={self._token})"
