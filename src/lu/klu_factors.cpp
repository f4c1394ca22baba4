#include "lu/klu_factors.h"

#include "common/message.h"
#include "common/scalar.h"
#include "lu/prefix.h"
#include "lu/thread_context.h"

namespace morvane::lu {

namespace {

// klu_z_extract returns real and imaginary parts apart; the engines read
// (re, im) pairs. `x` holds the real parts on entry.
void interleave(std::vector<double>& x, const std::vector<double>& imag) {
  const size_t count = imag.size();
  x.resize(2 * count);
  for (size_t p = count; p-- > 0;) {
    x[2 * p + 1] = imag[p];
    x[2 * p] = x[p];
  }
}

}  // namespace

template <typename T>
Status klu_factors(klu_symbolic* symbolic, klu_numeric* numeric, LuFactors& out) {
  const int n = symbolic->n;
  const auto lnz = static_cast<size_t>(numeric->lnz);
  const auto unz = static_cast<size_t>(numeric->unz);
  out.n = n;
  out.bounds.resize(static_cast<size_t>(symbolic->nblocks) + 1);
  out.row_perm.resize(n);
  out.col_perm.resize(n);
  out.row_factor.resize(n);
  out.lower.by_row = false;
  out.upper.by_row = false;
  out.lower.ptr.resize(n + 1);
  out.upper.ptr.resize(n + 1);
  out.lower.idx.resize(lnz);
  out.upper.idx.resize(unz);
  out.lower.x.resize(lnz);
  out.upper.x.resize(unz);
  KluThreadContext& ctx = thread_context();
  ctx.common.status = KLU_OK;
  int ok;
  if constexpr (is_complex_v<T>) {
    std::vector<double> lz(lnz), uz(unz);
    ok = klu_z_extract(numeric, symbolic, out.lower.ptr.data(), out.lower.idx.data(),
                       out.lower.x.data(), lz.data(), out.upper.ptr.data(),
                       out.upper.idx.data(), out.upper.x.data(), uz.data(), nullptr, nullptr,
                       nullptr, nullptr, out.row_perm.data(), out.col_perm.data(),
                       out.row_factor.data(), out.bounds.data(), &ctx.common);
    interleave(out.lower.x, lz);
    interleave(out.upper.x, uz);
  } else {
    ok = klu_extract(numeric, symbolic, out.lower.ptr.data(), out.lower.idx.data(),
                     out.lower.x.data(), out.upper.ptr.data(), out.upper.idx.data(),
                     out.upper.x.data(), nullptr, nullptr, nullptr, out.row_perm.data(),
                     out.col_perm.data(), out.row_factor.data(), out.bounds.data(),
                     &ctx.common);
  }
  if (!ok || ctx.common.status != KLU_OK) {
    return Status::Internal(
        numbered(kPrefix("klu_extract failed (status "), ctx.common.status, ")"));
  }
  for (double& f : out.row_factor) f = 1.0 / f;
  const T* udiag = static_cast<const T*>(numeric->Udiag);
  out.udiag.resize(static_cast<size_t>(n) * doubles_per<T>);
  T* d = as_scalars<T>(out.udiag.data());
  for (int i = 0; i < n; ++i) d[i] = udiag[i];
  return Status::Ok();
}

template Status klu_factors<double>(klu_symbolic*, klu_numeric*, LuFactors&);
template Status klu_factors<complex128>(klu_symbolic*, klu_numeric*, LuFactors&);

}  // namespace morvane::lu
