"""What the fuzzer knows about each engine: how it reads a matrix, which
systems it solves, its factor-token handlers and its token messages."""

from dataclasses import dataclass

import numpy as np

from fuzz_matrices import INT32_MAX, INT32_MIN

# Chains of CHOLMOD systems that, taken in turn, solve A x = b (P A P' =
# L D L', with D = I for LL' factors), and chains that give b back.
FULL_SOLVE_CHAINS = [[0], [7, 1, 8], [7, 4, 3, 8], [7, 2, 5, 8], [7, 4, 6, 5, 8]]
IDENTITY_CHAINS = [[], [7, 8], [8, 7]]
BAD_MODES = [-1, 9, 2**32, 2**63 - 1, -(2**63)]


@dataclass(frozen=True)
class Engine:
    name: str
    prefix: str
    mode_attr: str
    factor_handler: str
    token_logdet_handler: str
    stale_message: str

    def pick_mode(self, rng) -> int:
        if self.name == "chol":
            return 0 if rng.random() < 0.6 else int(rng.integers(1, 9))
        return int(rng.choice([0, 0, 1, 1, -1, 2, 2**63 - 1, -(2**63)]))

    def mode_is_valid(self, mode: int) -> bool:
        return self.name == "lu" or 0 <= mode <= 8

    def solve_ref(self, dense, b, mode):
        """x for the system `mode` selects, or None when the answer depends
        on the factor (partial CHOLMOD systems)."""
        if self.name == "chol":
            return np.linalg.solve(dense, b) if mode == 0 else None
        return np.linalg.solve(dense.T if mode != 0 else dense, b)

    def logdet_ref(self, dense) -> float:
        sign, logabs = np.linalg.slogdet(dense)
        return float(logabs) if self.name == "lu" or sign > 0 else float("nan")

    def forged_tokens(self, real_id: int):
        """(token, exact message) pairs for tokens no factor call issued."""
        p = self.prefix
        empty = f"INVALID_ARGUMENT: {p}invalid factor token (empty)"
        stale = f"INVALID_ARGUMENT: {self.stale_message}"
        forged = [([0, 0], empty), ([0, 5], empty), ([INT32_MIN, 0], stale),
                  ([-(2**63), 0], stale), ([2**62 + 12345, 0], stale)]
        if self.name == "chol":
            out_of_range = f"INVALID_ARGUMENT: {p}stale factor token (slot out of range)"
            forged += [([real_id, -1], empty), ([real_id, 2**31], out_of_range),
                       ([real_id, 2**63 - 1], out_of_range), ([INT32_MAX, 0], stale)]
        return forged


CHOL = Engine("chol", "morvane: ", "mode", "factor_f64", "logdet_factor_f64",
              "morvane: stale factor token (pattern cleared)")
LU = Engine("lu", "morvane(klu): ", "trans", "lu_factor_f64", "lu_logdet_factor_f64",
            "morvane(klu): stale factor token (slot cleared)")
