"""Value dtypes of the extension calls: which to pick, how operands and
results are typed, and what precision a result must reach. The engines
compute in double precision, so a single-precision result is the double
answer narrowed; the dense references are computed from the values as the
call receives them (rounded to their dtype)."""

import numpy as np

from probe_jax import Zeros

REAL = [np.dtype(np.float32), np.dtype(np.float64)]
COMPLEX = [np.dtype(np.complex64), np.dtype(np.complex128)]
VALUE_DTYPES = REAL + COMPLEX
# What the extension calls refuse as values (or decode as the wrong type).
NOT_VALUES = [np.dtype(np.float16), np.dtype(np.int32), np.dtype(np.int64)]


def pick(rng, complex_=None) -> np.dtype:
    """float32 or float64, or complex64 or complex128 when complex_ (either
    kind when None)."""
    if complex_ is None:
        complex_ = bool(rng.random() < 0.5)
    kinds = COMPLEX if complex_ else REAL
    return kinds[int(rng.integers(0, len(kinds)))]


def is_complex(dtype) -> bool:
    return np.dtype(dtype).kind == "c"


def is_single(dtype) -> bool:
    return np.dtype(dtype) in (np.dtype(np.float32), np.dtype(np.complex64))


def rtol_for(*dtypes) -> float:
    """Relative tolerance of results of these dtypes on the fuzzer's
    well-conditioned matrices: a narrowed double for single precision."""
    return 1e-5 if any(is_single(d) for d in dtypes) else 1e-8


def rtol_of(out) -> float:
    """The tolerance for a result as it came back (a mutation may have
    changed its precision)."""
    return rtol_for(np.asarray(out).dtype)


def cast(values, dtype):
    """Values (real or complex NumPy arrays, or Zeros) as `dtype`."""
    if isinstance(values, Zeros):
        return values.astype(dtype)
    return np.asarray(values).astype(dtype)


def widened(values) -> np.ndarray:
    """What the engine computes with: the values in double precision."""
    v = np.asarray(values)  # a Zeros operand becomes an array holding nothing
    return v.astype(np.complex128 if is_complex(v.dtype) else np.float64)


def random_values(rng, shape, dtype):
    """Standard normal values of `dtype` (complex ones with an imaginary
    part); a Zeros operand when the shape is huge and holds nothing."""
    if max(shape, default=0) > Zeros.LIMIT:
        return Zeros(shape, dtype)
    x = rng.standard_normal(shape)
    if is_complex(dtype):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)
