"""Inputs of the LU functions, which take every value dtype morvane computes
with: float32, float64, complex64 and complex128 (single precision is
widened to double in the native layer and results narrowed back). They work
without `jax_enable_x64`: indices are int32 and tokens int32[4].

Integer values, float16 and bfloat16 are refused at trace time, naming the
function, the dtype and what is accepted.
"""

import jax
import numpy as np
from jax.experimental import sparse as jsparse

from ._checks import as_index, is_traced
from ._matrix import COO, _is_scipy_sparse, _static_dim

VALUE_DTYPES = tuple(np.dtype(t) for t in (np.float32, np.float64, np.complex64, np.complex128))
_ACCEPTED = "float32, float64, complex64 or complex128"

# trans as users give it -> the system solved: 0 A, 1 A^T, 2 A^H.
_TRANS = {"N": 0, "T": 1, "H": 2}


def _array(x):
    return x if hasattr(x, "dtype") else np.asarray(x)


def value_dtype(x) -> np.dtype:
    """The dtype x has inside a computation (float64 is float32 when
    jax_enable_x64 is off)."""
    return np.dtype(jax.dtypes.canonicalize_dtype(x.dtype))


def as_any_values(x, name: str, where: str):
    x = _array(x)
    if np.dtype(x.dtype) not in VALUE_DTYPES:
        raise TypeError(f"{where}: {name} must be {_ACCEPTED}, got {np.dtype(x.dtype)}")
    return x


def as_any_rhs(b, n: int, where: str, name: str = "b"):
    """A right-hand side of shape (n,) or (n, k) of any value dtype."""
    b = as_any_values(b, name, where)
    if b.ndim not in (1, 2) or b.shape[0] != n:
        raise ValueError(
            f"{where}: {name} must have shape ({n},) or ({n}, k) to match the matrix, "
            f"got {tuple(b.shape)}")
    return b


def _triplets(rows, cols, values, n, where) -> COO:
    n = _static_dim(n, where)
    rows, cols, values = (_array(x) for x in (rows, cols, values))
    for name, x in (("rows", rows), ("cols", cols), ("values", values)):
        if x.ndim != 1:
            raise ValueError(f"{where}: {name} must be one-dimensional, got shape {tuple(x.shape)}")
    if not rows.shape[0] == cols.shape[0] == values.shape[0]:
        raise ValueError(
            f"{where}: rows, cols and values must have the same length, got "
            f"{rows.shape[0]}, {cols.shape[0]} and {values.shape[0]}")
    return COO(as_index(rows, "rows", where), as_index(cols, "cols", where),
               as_any_values(values, "values", where), n)


def as_general_coo(A, where: str) -> COO:
    """The matrix argument as a COO with int32 indices and values of a value
    dtype; the same matrix forms as everywhere else in morvane."""
    if isinstance(A, jsparse.BCOO):
        if A.n_batch or A.n_dense or A.ndim != 2:
            raise ValueError(f"{where}: a BCOO matrix must be 2-D with no batch or dense dimensions")
        if A.shape[0] != A.shape[1]:
            raise ValueError(f"{where}: the matrix must be square, got shape {A.shape}")
        return _triplets(A.indices[:, 0], A.indices[:, 1], A.data, A.shape[0], where)
    if _is_scipy_sparse(A):
        if A.shape[0] != A.shape[1]:
            raise ValueError(f"{where}: the matrix must be square, got shape {A.shape}")
        A = A.tocoo()
        return _triplets(np.asarray(A.row), np.asarray(A.col), np.asarray(A.data), A.shape[0],
                         where)
    if isinstance(A, COO):
        return _triplets(A.rows, A.cols, A.values, A.n, where)
    if isinstance(A, tuple) and len(A) == 4:
        return _triplets(*A, where)
    raise TypeError(
        f"{where}: A must be a jax.experimental.sparse.BCOO, a morvane.COO or a "
        f"(rows, cols, values, n) tuple, or a SciPy sparse matrix; got {type(A).__name__}")


def result_dtype(*dtypes) -> np.dtype:
    """The promotion of the operands' dtypes, as computed inside jit."""
    out = np.result_type(*(np.dtype(d) for d in dtypes))
    return np.dtype(jax.dtypes.canonicalize_dtype(out))


def real_dtype(dtype) -> np.dtype:
    return np.finfo(np.dtype(dtype)).dtype


def check_trans(trans, where: str) -> int:
    """trans as the system code 0 (A), 1 (A^T) or 2 (A^H). Accepted: False
    or "N", True or "T", "H"; also the codes 0, 1, 2."""
    if is_traced(trans):
        raise TypeError(f"{where}: trans must be a static Python bool or str, not a traced value")
    if isinstance(trans, str) and trans in _TRANS:
        return _TRANS[trans]
    if isinstance(trans, (bool, np.bool_, int, np.integer)) and int(trans) in (0, 1, 2):
        return int(trans)
    raise ValueError(
        f"{where}: trans must be False or 'N' (A x = b), True or 'T' (A^T x = b), or 'H' "
        f"(A^H x = b); got {trans!r}")


# method as users give it -> the code of the extension calls.
METHODS = {"auto": 0, "klu": 1, "umfpack": 2}


def check_method(method, where: str) -> int:
    """method as its code: "auto" (the engine chosen once per pattern from
    its analysis), "klu" or "umfpack"."""
    if is_traced(method):
        raise TypeError(f"{where}: method must be a static str, not a traced value")
    if isinstance(method, str) and method in METHODS:
        return METHODS[method]
    raise ValueError(f"{where}: method must be 'auto', 'klu' or 'umfpack', got {method!r}")
