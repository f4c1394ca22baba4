"""One entry per custom-call handler: its engine and the builder of its
cases (which knows its operands, results and attributes). A handler added
later gets fuzzed by adding its entry here, with a builder of its own when
its call has a new shape; the fuzzer refuses to run while a registered
handler has no entry."""

from dataclasses import dataclass
from typing import Callable

import fuzz_forms_chol as chol_forms
import fuzz_forms_coo as coo
import fuzz_forms_ext as ext
import fuzz_forms_ext_chol as ext_chol
import fuzz_forms_ext_token as ext_tok
import fuzz_forms_ldl as ldl
import fuzz_forms_token as tok
from fuzz_engines import CHOL, CHOL_EXT, LDL, LU, LU_EXT, Engine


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
    # The extension layer (morvane_cpp._ext.handlers()): every value dtype,
    # one matrix or a batch per handler, int32[4] tokens.
    "chol_solve": Entry(CHOL_EXT, ext.ext_solve, 2.0),
    "chol_logdet": Entry(CHOL_EXT, ext.ext_logdet),
    "chol_factor": Entry(CHOL_EXT, ext.ext_factor),
    "chol_token_solve": Entry(CHOL_EXT, ext_tok.ext_token_solve, 1.5),
    "chol_token_logdet": Entry(CHOL_EXT, ext_tok.ext_token_logdet),
    "chol_chain": Entry(CHOL_EXT, ext_chol.ext_chain, 2.0),
    "chol_updown": Entry(CHOL_EXT, ext_chol.ext_updown),
    "chol_selinv": Entry(CHOL_EXT, ext.ext_selinv, 1.5),
    "chol_token_diag_inv": Entry(CHOL_EXT, ext_tok.ext_token_diag_inv),
    "chol_token_selinv": Entry(CHOL_EXT, ext_tok.ext_token_selinv),
    "chol_token_free": Entry(CHOL_EXT, ext_tok.ext_token_free, 0.5),
    "chol_selinv_tangent": Entry(CHOL_EXT, ext_chol.ext_selinv_tangent, 1.5),
    "lu_solve": Entry(LU_EXT, ext.ext_solve, 2.0),
    "lu_slogdet": Entry(LU_EXT, ext.ext_logdet),
    "lu_factor": Entry(LU_EXT, ext.ext_factor),
    "lu_token_solve": Entry(LU_EXT, ext_tok.ext_token_solve, 1.5),
    "lu_token_slogdet": Entry(LU_EXT, ext_tok.ext_token_logdet),
    "lu_token_free": Entry(LU_EXT, ext_tok.ext_token_free, 0.5),
    "lu_selinv": Entry(LU_EXT, ext.ext_lu_selinv, 1.5),
    "lu_token_selinv": Entry(LU_EXT, ext_tok.ext_lu_token_selinv),
    "ldl_solve": Entry(LDL, ldl.ldl_solve, 2.0),
    "ldl_slogdet": Entry(LDL, ldl.ldl_slogdet),
    "ldl_inertia": Entry(LDL, ldl.ldl_inertia),
    "ldl_factor": Entry(LDL, ldl.ldl_factor),
    "ldl_token_solve": Entry(LDL, ldl.ldl_token_solve, 1.5),
    "ldl_token_slogdet": Entry(LDL, ldl.ldl_token_slogdet),
    "ldl_token_inertia": Entry(LDL, ldl.ldl_token_inertia),
    "ldl_token_free": Entry(LDL, ldl.ldl_token_free, 0.5),
}


def missing_entries(handlers) -> list:
    return sorted(set(handlers) - set(TABLE))
