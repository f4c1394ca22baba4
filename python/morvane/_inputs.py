"""Everything the public functions check and normalize before a custom
call, in one place, raising TypeError or ValueError that name the function.

- Matrices: a `jax.experimental.sparse.BCOO` of shape (n, n) (no batch or
  dense dims), a `COO` (or a plain tuple) of triplets
  `(rows, cols, values, n)`, or a SciPy sparse matrix or array (outside
  `jax.jit` only; converted), all made a `COO`.
- Indices are int32; indices of another integer type are converted
  explicitly.
- Values and right-hand sides are float32, float64, complex64 or
  complex128 (the native layer computes in double precision and narrows
  results); the dtypes of results follow from them.
- Static switches (solve mode, trans, LU method, flags, on_failure) pick
  the custom call, so they cannot be traced; boolean ones take a bool (or
  0/1) and nothing else, so that a string such as "False" is not read as
  true.
"""

import dataclasses
import functools
from typing import Any

import jax
import jax.numpy as jnp
import numpy as np
from jax.experimental import sparse as jsparse

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def _array(x):
    # NumPy and JAX arrays (and tracers) pass as they are; lists become NumPy.
    return x if hasattr(x, "dtype") else np.asarray(x)


def is_traced(x) -> bool:
    return isinstance(x, jax.core.Tracer)


def as_index(x, name: str, where: str = "morvane"):
    """int32 index array; other integer dtypes are converted explicitly.
    An index outside the int32 range would wrap around in the conversion:
    a concrete one is refused here, a traced one becomes -1, which the
    solvers refuse as out of range."""
    x = _array(x)
    dtype = np.dtype(x.dtype)
    if not np.issubdtype(dtype, np.integer):
        raise TypeError(f"{where}: {name} must hold integer indices, got {dtype}")
    if dtype == np.int32:
        return x
    if np.can_cast(dtype, np.int32):
        return x.astype(np.int32)
    if is_traced(x):
        outside = x > INT32_MAX
        if np.issubdtype(dtype, np.signedinteger):
            outside = outside | (x < INT32_MIN)
        return jnp.where(outside, -1, x).astype(np.int32)
    _check_int32_range(np.asarray(x), name, where)
    return x.astype(np.int32)


def _check_int32_range(values, name, where):
    if values.size == 0:
        return
    lo, hi = values.min(), values.max()
    if lo < INT32_MIN or hi > INT32_MAX:
        bad = lo if lo < INT32_MIN else hi
        raise ValueError(
            f"{where}: {name} holds the index {int(bad)}, outside the int32 range of the "
            "solvers' indices")


VALUE_DTYPES = tuple(np.dtype(t) for t in (np.float32, np.float64, np.complex64, np.complex128))


def canonical_dtype(x) -> np.dtype:
    """The dtype JAX gives an array (or a dtype): float64 becomes float32
    when 64-bit types are disabled."""
    return np.dtype(jax.dtypes.canonicalize_dtype(getattr(x, "dtype", x)))


def as_values(x, name: str, where: str = "morvane"):
    """A value array of float32, float64, complex64 or complex128; integer,
    boolean and half-precision values are refused rather than converted."""
    x = _array(x)
    if canonical_dtype(x) not in VALUE_DTYPES:
        raise TypeError(
            f"{where}: {name} has dtype {np.dtype(x.dtype)}; morvane takes float32, float64, "
            "complex64 or complex128 values")
    return x


def result_dtype(*arrays) -> np.dtype:
    """The promotion of the dtypes of arrays (or dtypes), as JAX represents
    it."""
    return np.dtype(jax.dtypes.canonicalize_dtype(np.result_type(*(canonical_dtype(a) for a in arrays))))


def real_dtype(dtype) -> np.dtype:
    """float32 for float32/complex64, float64 for float64/complex128."""
    return np.dtype(np.finfo(np.dtype(dtype)).dtype)


@functools.partial(jax.tree_util.register_dataclass,
                   data_fields=["rows", "cols", "values"], meta_fields=["n"])
@dataclasses.dataclass(frozen=True)
class COO:
    """A square sparse matrix as COO triplets: entry k is
    (rows[k], cols[k], values[k]). A pytree whose dimension n is static, so
    a COO can be passed straight into jitted and vmapped functions."""

    rows: Any
    cols: Any
    values: Any
    n: int


def _static_dim(n, where: str) -> int:
    if is_traced(n):
        raise TypeError(f"{where}: the dimension n must be a static Python int, not a traced value")
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"{where}: the dimension n must be an int, got {type(n).__name__}")
    if n < 0:
        raise ValueError(f"{where}: the dimension n must be non-negative, got {n}")
    return int(n)


def _from_triplets(rows, cols, values, n, where):
    n = _static_dim(n, where)
    rows, cols, values = (_array(x) for x in (rows, cols, values))
    for name, x in (("rows", rows), ("cols", cols), ("values", values)):
        if x.ndim != 1:
            raise ValueError(f"{where}: {name} must be one-dimensional, got shape {tuple(x.shape)}")
    if not rows.shape[0] == cols.shape[0] == values.shape[0]:
        raise ValueError(
            f"{where}: rows, cols and values must have the same length, got "
            f"{rows.shape[0]}, {cols.shape[0]} and {values.shape[0]}")
    if n == 0 and rows.shape[0]:
        raise ValueError(
            f"{where}: a 0 x 0 matrix has no positions, but {rows.shape[0]} entries were given "
            "(every index would be out of range)")
    return COO(as_index(rows, "rows", where), as_index(cols, "cols", where),
               as_values(values, "values", where), n)


def _without_padding(rows, cols, data, used, n, where):
    """The triplets with the entries where `used` is false (a sparse
    format's padding, which JAX ignores) made explicit zeros at (0, 0), the
    one position every nonempty matrix has; the pattern keeps its length, so
    that it stays the same under jit whatever the padding. A 0 x 0 matrix
    keeps no entries."""
    if n == 0:
        return _from_triplets(rows[:0], cols[:0], data[:0], n, where)
    xp = jnp if any(is_traced(x) for x in (rows, cols, used)) else np
    if xp is np and np.all(used):
        return _from_triplets(rows, cols, data, n, where)
    zero = xp.zeros((), np.asarray(rows).dtype if xp is np else rows.dtype)
    return _from_triplets(xp.where(used, rows, zero), xp.where(used, cols, zero),
                          jnp.where(used, data, 0), n, where)


def _from_bcoo(A, where):
    if A.n_batch or A.n_dense or A.ndim != 2:
        raise ValueError(f"{where}: a BCOO matrix must be 2-D with no batch or dense dimensions")
    if A.shape[0] != A.shape[1]:
        raise ValueError(f"{where}: the matrix must be square, got shape {A.shape}")
    # JAX pads a BCOO's entries (nse beyond those stored: sum_duplicates,
    # fixed-size results under jit) with the index n, and ignores them.
    # Concrete indices stay NumPy, so that the checks on them still run.
    n = A.shape[0]
    xp = jnp if is_traced(A.indices) else np
    rows, cols = xp.asarray(A.indices[:, 0]), xp.asarray(A.indices[:, 1])
    return _without_padding(rows, cols, A.data, (rows != n) & (cols != n), n, where)


def _from_bcsr(A, where):
    if A.n_batch or A.n_dense or A.ndim != 2 or A.shape[0] != A.shape[1]:
        raise ValueError(f"{where}: a BCSR matrix must be square and 2-D with no batch or dense "
                         f"dimensions, got shape {A.shape}")
    # Entries past indptr[-1] are padding, which JAX ignores.
    xp = jnp if is_traced(A.indptr) or is_traced(A.indices) else np
    indptr, indices = xp.asarray(A.indptr), xp.asarray(A.indices)
    k = xp.arange(indices.shape[0])
    used = k < indptr[-1]
    rows = (xp.searchsorted(indptr, k, side="right") - 1).astype(indices.dtype)
    return _without_padding(rows, indices, A.data, used, A.shape[0], where)


def _from_scipy(A, where):
    if A.shape[0] != A.shape[1]:
        raise ValueError(f"{where}: the matrix must be square, got shape {A.shape}")
    A = A.tocoo()
    return _from_triplets(np.asarray(A.row), np.asarray(A.col), np.asarray(A.data),
                          A.shape[0], where)


def _is_scipy_sparse(A) -> bool:
    try:
        import scipy.sparse
    except ImportError:  # pragma: no cover - SciPy is optional at run time
        return False
    return scipy.sparse.issparse(A)


def as_coo(A, where: str, upper: bool = False) -> COO:
    """The matrix argument `A` as a COO with int32 indices and values of an
    accepted dtype; raises TypeError or ValueError naming `where`. With `upper` (the
    Cholesky functions, which read entries with row <= col), a matrix given
    by its lower triangle alone is refused where the indices are concrete."""
    m = _convert(A, where)
    if upper:
        _check_not_lower_only(m.rows, m.cols, where)
    return m


_FORMS = ("A must be a jax.experimental.sparse.BCOO or BCSR, a morvane.COO or a "
          "(rows, cols, values, n) tuple, or a SciPy sparse matrix")


def _dense_refusal(A, where):
    shape = tuple(A.shape)
    if is_traced(A):
        return TypeError(
            f"{where}: {_FORMS}; got {type(A).__name__}, a traced dense array of shape {shape}: "
            "JAX turns a SciPy sparse matrix or a NumPy array passed as an argument of a jitted "
            "(or vmapped) function into a dense array. Convert the matrix outside the jitted "
            "function (jax.experimental.sparse.BCOO.from_scipy_sparse(A) or BCOO.fromdense(A), "
            "or a morvane.COO of NumPy index and value arrays) and pass that, or close over it "
            "instead of passing it")
    return TypeError(
        f"{where}: {_FORMS}; got {type(A).__name__}, a dense array of shape {shape}: convert "
        "it with jax.experimental.sparse.BCOO.fromdense(A) (or give a morvane.COO of its "
        "nonzero entries)")


def _convert(A, where):
    if isinstance(A, jsparse.BCOO):
        return _from_bcoo(A, where)
    if isinstance(A, jsparse.BCSR):
        return _from_bcsr(A, where)
    if _is_scipy_sparse(A):
        return _from_scipy(A, where)
    if isinstance(A, COO):
        return _from_triplets(A.rows, A.cols, A.values, A.n, where)
    if isinstance(A, tuple) and len(A) == 4:
        return _from_triplets(*A, where)
    if hasattr(A, "shape") and hasattr(A, "dtype") and len(getattr(A, "shape", ())) == 2:
        raise _dense_refusal(A, where)
    raise TypeError(f"{where}: {_FORMS}; got {type(A).__name__}")


def _check_not_lower_only(rows, cols, where):
    """Only entries with row <= col are read, so a lower triangle alone (what
    scipy.sparse.tril gives) would silently become its diagonal. Traced
    indices cannot be inspected; the rule is documented instead."""
    if is_traced(rows) or is_traced(cols):
        return
    r, c = np.asarray(rows), np.asarray(cols)
    if (r > c).any() and not (r < c).any():
        raise ValueError(
            f"{where}: every off-diagonal entry lies below the diagonal, but only entries "
            "with row <= col are read; give the upper triangle or the full symmetric matrix")


def is_empty(m: COO) -> bool:
    """A 0 x 0 matrix without entries: every result is known without the
    solvers (empty solutions, log-determinant 0)."""
    return m.n == 0 and m.rows.shape[0] == 0


def as_rhs(b, n: int, where: str, name: str = "b"):
    """A right-hand side of shape (n,) or (n, k) of an accepted value dtype."""
    b = as_values(b, name, where)
    if b.ndim not in (1, 2) or b.shape[0] != n:
        raise ValueError(
            f"{where}: {name} must have shape ({n},) or ({n}, k) to match the matrix, "
            f"got {tuple(b.shape)}")
    return b


def check_mode(mode, where: str) -> int:
    if is_traced(mode):
        raise TypeError(f"{where}: mode must be a static Python int, not a traced value")
    if isinstance(mode, (bool, np.bool_)) or not isinstance(mode, (int, np.integer)) or not 0 <= mode <= 8:
        raise ValueError(f"{where}: mode must be an int from 0 to 8, got {mode!r}")
    return int(mode)


# trans as users give it -> the system solved: 0 A, 1 A^T, 2 A^H.
_TRANS = {"N": 0, "T": 1, "H": 2}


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


# The LU engines: "auto" chooses one per pattern from its analysis.
METHODS = {"auto": 0, "klu": 1, "umfpack": 2}


def check_method(method, where: str) -> int:
    """method as its code: "auto" (the engine chosen once per pattern from
    its analysis), "klu" or "umfpack"."""
    if is_traced(method):
        raise TypeError(f"{where}: method must be a static str, not a traced value")
    if isinstance(method, str) and method in METHODS:
        return METHODS[method]
    raise ValueError(f"{where}: method must be 'auto', 'klu' or 'umfpack', got {method!r}")


def static_flag(value, where: str, name: str) -> bool:
    """A Python-level switch (it picks the custom call, so it cannot be
    traced): a bool, or the int 0 or 1. Anything else is refused rather than
    read through bool(), which takes the string "False" as true."""
    if is_traced(value):
        raise TypeError(f"{where}: {name} must be a static Python bool, not a traced value")
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)) and value in (0, 1):
        return bool(value)
    raise TypeError(f"{where}: {name} must be True or False (or 0 or 1), got {value!r}")


# on_failure as users give it -> the handlers' code.
ON_FAILURE = {"raise": 0, "nan": 1}


def check_on_failure(on_failure, where: str) -> int:
    """on_failure as its code: "raise" (a matrix that cannot be factored is
    an error) or "nan" (its results are NaN, per batch element)."""
    if isinstance(on_failure, str) and on_failure in ON_FAILURE:
        return ON_FAILURE[on_failure]
    raise ValueError(f"{where}: on_failure must be 'raise' or 'nan', got {on_failure!r}")


def check_chains(chains, count: int, where: str) -> list[tuple[int, ...]]:
    """Chains of solve modes, one sequence of modes per right-hand side."""
    if isinstance(chains, (str, bytes)) or not hasattr(chains, "__iter__"):
        raise TypeError(f"{where}: chains must be a sequence of mode sequences, got {chains!r}")
    chains = list(chains)
    for k, chain in enumerate(chains):
        if isinstance(chain, (str, bytes)) or not hasattr(chain, "__iter__"):
            raise TypeError(
                f"{where}: chains must be a sequence of mode sequences, one per right-hand "
                f"side; chains[{k}] is {chain!r} (write [{chain!r}] for a chain of that one mode)")
    if len(chains) != count:
        raise ValueError(f"{where}: got {count} right-hand sides but {len(chains)} chains")
    return [tuple(check_mode(md, where) for md in c) for c in chains]


def as_symmetric_coo(A, where: str, complex_symmetric) -> COO:
    """The matrix of the LDL^T functions, read by its upper triangle as for
    Cholesky. MUMPS has no Hermitian mode, so complex values are accepted
    only when `complex_symmetric` (static) says they mean A = A^T."""
    m = as_coo(A, where, upper=True)
    complex_symmetric = static_flag(complex_symmetric, where, "complex_symmetric")
    if jnp.issubdtype(canonical_dtype(m.values), jnp.complexfloating) and not complex_symmetric:
        raise TypeError(
            f"{where}: complex values would be read as a Hermitian matrix, which MUMPS cannot "
            "factor (it has no Hermitian mode); pass complex_symmetric=True for a complex "
            "symmetric matrix (A = A^T), or use morvane.solve (Hermitian positive definite) "
            "or morvane.lu_solve")
    return m


def check_inertia_dtype(dtype, where: str, holds: str) -> None:
    """Inertia counts eigenvalues by sign, which only a real symmetric
    matrix has; `holds` says what was given instead."""
    if jnp.issubdtype(dtype, jnp.complexfloating):
        raise TypeError(f"{where}: inertia is defined for real symmetric matrices; {holds}")
