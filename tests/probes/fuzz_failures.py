"""What the extension calls must answer for a matrix they cannot factor
when they answer instead of raising (on_failure=1, "nan"; and the LU
log-determinant of a singular matrix, always): the dense reference decides,
item by item, whether the engine can factor the matrix, and an item it
cannot gets NaN results (sign 0 and log |det| -inf for a singular LU
matrix's determinant) while every other item keeps its normal answer."""

import numpy as np

UNFACTORABLE, SINGULAR = "nan", "singular"


def item_failure(engine_name: str, dense) -> str | None:
    """None when the engine factors `dense`; UNFACTORABLE for values that
    are not finite or a Cholesky matrix that is not positive definite;
    SINGULAR for a singular LU matrix. The fuzzer's matrices are far from
    the boundary (diagonally dominant, or a large defect), so the tests
    need no tolerance to speak of."""
    if dense is None or dense.shape[0] == 0:
        return None
    if not np.all(np.isfinite(dense)):
        return UNFACTORABLE
    if engine_name == "chol":
        eig = np.linalg.eigvalsh(dense)
        return None if eig[0] > 1e-10 * max(1.0, float(np.abs(eig).max())) else UNFACTORABLE
    return SINGULAR if np.linalg.matrix_rank(dense) < dense.shape[0] else None


def nan_problem(got, what):
    """None when every element of `got` is NaN."""
    got = np.asarray(got).reshape(-1)
    if got.size and not np.all(np.isnan(got)):
        k = int(np.flatnonzero(~np.isnan(got))[0])
        return (f"{what}[{k}] = {got[k]!r}: not NaN where the dense reference says the matrix "
                "cannot be factored")
    return None


def determinant_problem(sign, logabs, failure, what):
    """The LU log-determinant of a failing item: (0, -inf) when singular,
    NaN otherwise."""
    sign, logabs = complex(np.asarray(sign).reshape(-1)[0]), float(np.asarray(logabs).reshape(-1)[0])
    if failure == SINGULAR:
        if sign != 0 or logabs != -np.inf:
            return f"{what}: ({sign}, {logabs}) for a singular matrix, expected (0, -inf)"
        return None
    return nan_problem([logabs], f"{what} log|det|") or nan_problem([sign], f"{what} sign")
