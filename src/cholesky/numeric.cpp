#include "cholesky/numeric.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "cholesky/prefix.h"
#include "common/bytes.h"

namespace morvane::chol {

namespace {

std::atomic<int64_t> chol_factorization_count{0};

// A Hermitian matrix has a real diagonal, so only the real part of a
// diagonal entry counts (as in LAPACK's Hermitian routines); CHOLMOD would
// call a diagonal with an imaginary part not positive definite. The upper
// triangle's columns end with their diagonal entry.
void drop_diagonal_imaginary(const CholPattern& p, complex128* vals) {
  const auto* colp = static_cast<const int32_t*>(p.A->p);
  const auto* rows = static_cast<const int32_t*>(p.A->i);
  for (int64_t j = 0; j < p.n; ++j) {
    const int32_t last = colp[j + 1] - 1;
    if (last >= colp[j] && rows[last] == j) vals[last].imag(0.0);
  }
}

// Into w's own copy of A's values: working factors of one pattern are
// factorized at once by several threads.
template <typename T>
T* scatter_values(const CholPattern& p, WorkingFactor& w, const T* ax, int64_t nnz) {
  w.a_values.assign(doubles_per<T> * p.A->nzmax, 0.0);
  auto* vals = reinterpret_cast<T*>(w.a_values.data());
  for (int64_t k = 0; k < nnz; ++k) {
    int64_t pos = p.value_map[k];
    if (pos >= 0) vals[pos] += ax[k];
  }
  if constexpr (is_complex_v<T>) drop_diagonal_imaginary(p, vals);
  return vals;
}

// The first column without a diagonal entry, found by sorting the
// diagonal's indices, so that nothing of size n is allocated.
int64_t first_column_without_diagonal(const CholPattern& p) {
  std::vector<int32_t> diagonal;
  for (size_t k = 0; k < p.ai_copy.size(); ++k) {
    if (p.ai_copy[k] == p.aj_copy[k]) diagonal.push_back(p.ai_copy[k]);
  }
  std::sort(diagonal.begin(), diagonal.end());
  int64_t column = 0;
  for (int32_t d : diagonal) {
    if (d > column) break;
    if (d == column) ++column;
  }
  return column;
}

std::string not_posdef(std::string_view tail) {
  return kPrefix("matrix is not positive definite") + std::string(tail);
}

Status fail_numeric(WorkingFactor& w, std::string message) {
  w.numeric_valid = false;
  w.cached_values.clear();
  return Status::Internal(std::move(message));
}

Status fail_not_posdef(WorkingFactor& w, std::string message) {
  return fail_numeric(w, std::move(message)).about_matrix(MatrixFailure::kUnfactorable);
}

// CHOLMOD reports the column of P A P' at which it stopped; P's row k names
// the column of A that is pivot k.
int64_t failing_column(const cholmod_factor* L, Columns columns) {
  const auto minor = static_cast<int64_t>(L->minor);
  if (columns == Columns::kPermuted || L->Perm == nullptr || minor >= static_cast<int64_t>(L->n)) {
    return minor;
  }
  return static_cast<const int32_t*>(L->Perm)[minor];
}

// The diagonal of a factor's blocks holds real numbers also for complex
// factors (stored as pairs whose imaginary part is zero), so the
// log-determinant reads every `stride`-th double.
double supernodal_log_determinant(const cholmod_factor* F, int stride) {
  const auto* pi = static_cast<const int32_t*>(F->pi);
  const auto* px = static_cast<const int32_t*>(F->px);
  const auto* super = static_cast<const int32_t*>(F->super);
  const auto* x = static_cast<const double*>(F->x);
  double sum = 0.0;
  for (size_t s = 0; s < F->nsuper; ++s) {
    int64_t rows = pi[s + 1] - pi[s];
    int64_t cols = super[s + 1] - super[s];
    const double* block = x + stride * px[s];
    for (int64_t c = 0; c < cols; ++c) {
      sum += 2.0 * std::log(block[stride * c * (rows + 1)]);
    }
  }
  return sum;
}

double simplicial_log_determinant(const cholmod_factor* F, int stride) {
  const auto* colp = static_cast<const int32_t*>(F->p);
  const auto* x = static_cast<const double*>(F->x);
  double scale = F->is_ll ? 2.0 : 1.0;
  double sum = 0.0;
  for (size_t j = 0; j < F->n; ++j) sum += std::log(x[stride * colp[j]]) * scale;
  return sum;
}

}  // namespace

double factor_log_determinant(const cholmod_factor* F) {
  const int stride = F->xtype == CHOLMOD_COMPLEX ? 2 : 1;
  return F->is_super ? supernodal_log_determinant(F, stride)
                     : simplicial_log_determinant(F, stride);
}

template <typename T>
bool holds_values(const CholPattern& p, const WorkingFactor& w, const T* ax) {
  const auto nnz = static_cast<size_t>(p.nnz());
  return w.numeric_valid && w.cached_values.size() == doubles_per<T> * nnz &&
         same_bytes(w.cached_values.data(), ax, sizeof(T) * nnz);
}

template <typename T>
bool values_finite(const CholPattern& p, const T* ax) {
  for (size_t k = 0; k < p.value_map.size(); ++k) {
    if (p.value_map[k] >= 0 && !is_finite(ax[k])) return false;
  }
  return true;
}

template <typename T>
Status factorize(const CholPattern& p, WorkingFactor& w, const T* ax, Columns columns) {
  if (holds_values(p, w, ax)) return Status::Ok();
  if (p.deficient()) {
    // Fewer entries than columns leave a column without a diagonal entry.
    return fail_not_posdef(w, numbered(not_posdef(" (failure at column "),
                                       first_column_without_diagonal(p), ")"));
  }
  const int64_t nnz = p.nnz();
  // Invalid until the factorization succeeds: a failure below may leave w.L
  // half overwritten.
  w.numeric_valid = false;
  cholmod_sparse A = *p.A.get();
  A.x = scatter_values(p, w, ax, nnz);
  cholmod_common* cc = common();
  cc->status = CHOLMOD_OK;
  cholmod_factorize(&A, w.L.get(), cc);
  if (cc->status == CHOLMOD_NOT_POSDEF) {
    return fail_not_posdef(
        w, numbered(not_posdef(" (failure at column "), failing_column(w.L.get(), columns), ")"));
  }
  if (cc->status == CHOLMOD_OUT_OF_MEMORY) {
    return fail_numeric(w, kPrefix("CHOLMOD out of memory (cholmod_factorize)"));
  }
  if (cc->status < 0) {
    return fail_numeric(w, numbered(kPrefix("cholmod_factorize failed (status "), cc->status, ")"));
  }
  double d = factor_log_determinant(w.L.get());
  if (!std::isfinite(d)) return fail_not_posdef(w, not_posdef(""));
  const auto* first = reinterpret_cast<const double*>(ax);
  w.cached_values.assign(first, first + doubles_per<T> * static_cast<size_t>(nnz));
  w.logdet = d;
  w.numeric_valid = true;
  ++w.numeric_version;
  chol_factorization_count.fetch_add(1);
  return Status::Ok();
}

template <typename T>
StatusOr<LeasePool<WorkingFactor>::Lease> lend_factor(CholPattern& p, const T* ax) {
  return p.factors.lend([&](const WorkingFactor& w) { return holds_values(p, w, ax); },
                        [&]() -> StatusOr<std::unique_ptr<WorkingFactor>> {
                          auto w = std::make_unique<WorkingFactor>();
                          if (p.symbolic) {
                            w->L.reset(cholmod_copy_factor(p.symbolic.get(), common()));
                            if (!w->L) return kPrefix.internal("CHOLMOD out of memory (cholmod_copy_factor)");
                          }
                          return w;
                        });
}

template bool values_finite(const CholPattern&, const double*);
template bool values_finite(const CholPattern&, const complex128*);
template bool holds_values(const CholPattern&, const WorkingFactor&, const double*);
template bool holds_values(const CholPattern&, const WorkingFactor&, const complex128*);
template Status factorize(const CholPattern&, WorkingFactor&, const double*, Columns);
template Status factorize(const CholPattern&, WorkingFactor&, const complex128*, Columns);
template StatusOr<LeasePool<WorkingFactor>::Lease> lend_factor(CholPattern&, const double*);
template StatusOr<LeasePool<WorkingFactor>::Lease> lend_factor(CholPattern&, const complex128*);

int64_t factorizations_made() { return chol_factorization_count.load(); }

}  // namespace morvane::chol
