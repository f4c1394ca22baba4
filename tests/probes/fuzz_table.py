"""One entry per custom-call handler: its engine and the builder of its
cases (which knows its operands, results and attributes). A handler added
later gets fuzzed by adding its entry here, with a builder of its own when
its call has a new shape; the fuzzer refuses to run while a registered
handler has no entry."""

from dataclasses import dataclass
from typing import Callable

import fuzz_forms_chol as chol_forms
import fuzz_forms_coo as coo
import fuzz_forms_token as tok
from fuzz_engines import CHOL, LU, Engine


@dataclass(frozen=True)
class Entry:
    engine: Engine
    build: Callable
    weight: float = 1.0


TABLE = {
    "solve_f64": Entry(CHOL, coo.coo_solve),
    "solve_batched_f64": Entry(CHOL, coo.coo_solve_batched),
    "logdet_f64": Entry(CHOL, coo.coo_logdet),
    "selinv_f64": Entry(CHOL, coo.selinv),
    "updown_solve_f64": Entry(CHOL, chol_forms.updown),
    "factor_solve_f64": Entry(CHOL, chol_forms.chain, 1.5),
    "factor_solve_batched_f64": Entry(CHOL, chol_forms.chain_batched, 1.5),
    "factor_f64": Entry(CHOL, coo.coo_factor),
    "solve_factor_f64": Entry(CHOL, tok.token_solve),
    "solve_factor_batched_f64": Entry(CHOL, tok.token_solve_batched),
    "logdet_factor_f64": Entry(CHOL, tok.token_logdet),
    "logdet_factor_batched_f64": Entry(CHOL, tok.token_logdet_batched),
    "lu_solve_f64": Entry(LU, coo.coo_solve),
    "lu_solve_batched_f64": Entry(LU, coo.coo_solve_batched),
    "lu_factor_f64": Entry(LU, coo.coo_factor),
    "lu_solve_factor_f64": Entry(LU, tok.token_solve),
    "lu_solve_factor_batched_f64": Entry(LU, tok.token_solve_batched),
    "lu_logdet_f64": Entry(LU, coo.coo_logdet),
    "lu_logdet_batched_f64": Entry(LU, coo.coo_logdet_batched),
    "lu_logdet_factor_f64": Entry(LU, tok.token_logdet),
    "lu_logdet_factor_batched_f64": Entry(LU, tok.token_logdet_batched),
}


def missing_entries(handlers) -> list:
    return sorted(set(handlers) - set(TABLE))
