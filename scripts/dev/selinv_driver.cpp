// Standalone check and timing of the selected inverse engine against CHOLMOD
// itself, without Python: builds test matrices, factors them with CHOLMOD,
// runs the engine, and compares with A^-1 from CHOLMOD solves with the
// identity (small n) or times it beside the factorization (large n).
//
//   bash scripts/dev/build_selinv_driver.sh && /tmp/selinv_driver check
//   /tmp/selinv_driver time 316 [supernodal-mode]    (2-D grid m x m)
//   /tmp/selinv_driver time3 40                      (3-D grid m^3)
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <cholmod.h>

#include "cholesky/factor_selinv.h"

using namespace morvane;
using zc = std::complex<double>;

namespace {

// Workspace, settings and status shared by the CHOLMOD calls here. main must start it before a
// helper runs, and changes to its fields stay in force for later factorizations, so check() sets
// and resets some of them around its last cases.
cholmod_common cc;

// Triplet list of a Hermitian matrix. An entry may occur more than once; the conversion to a
// sparse matrix sums repeats, and the builders below rely on that.
struct Coo {
  int n = 0;
  std::vector<int32_t> i, j;
  std::vector<zc> v;  // upper triangle (i <= j); real matrices have zero imag
  void add(int a, int b, zc x) {
    // Moving an entry to the upper triangle mirrors it, so its value must be conjugated to
    // describe the same Hermitian matrix: add(5, 2, 1+2i) is stored as (2, 5) with 1-2i.
    if (a > b) { std::swap(a, b); x = std::conj(x); }
    i.push_back(a); j.push_back(b); v.push_back(x);
  }
};

// Nearest-neighbour grid with x running fastest in the numbering. Neighbours are linked only
// towards larger indices, so each link is added once and already lies in the upper triangle.
Coo grid(int mx, int my, int mz, double shift, double twist) {
  Coo A;
  A.n = mx * my * mz;
  auto id = [&](int x, int y, int z) { return (z * my + y) * mx + x; };
  for (int z = 0; z < mz; ++z)
    for (int y = 0; y < my; ++y)
      for (int x = 0; x < mx; ++x) {
        int k = id(x, y, z);
        // |off| grows with the twist; the diagonal keeps pace so the
        // complex matrix stays as well conditioned as the real one.
        zc off(-1.0, twist);
        // Two neighbours are counted per direction that has more than one point, even at the
        // border. Inner rows are thus just dominant and border rows strictly so, which keeps the
        // matrix positive definite even with shift 0. For 30x30 with twist 0 and shift 0.01, deg
        // is 4 and the diagonal 4.01.
        double deg = ((mx > 1 ? 2 : 0) + (my > 1 ? 2 : 0) + (mz > 1 ? 2 : 0)) * std::abs(off);
        A.add(k, k, deg + shift);
        if (x + 1 < mx) A.add(k, id(x + 1, y, z), off);
        if (y + 1 < my) A.add(k, id(x, y + 1, z), off);
        if (z + 1 < mz) A.add(k, id(x, y, z + 1), off);
      }
  return A;
}

// Random pattern made positive definite by its diagonal, which exceeds the sum of the off-diagonal
// magnitudes in its row by 1. The fixed seed makes the draws repeatable.
Coo random_spd(int n, int per_row, unsigned seed, double twist) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> col(0, n - 1);
  std::uniform_real_distribution<double> val(-1, 1);
  Coo A;
  A.n = n;
  std::vector<double> rowsum(n, 0.0);
  for (int a = 0; a < n; ++a)
    for (int t = 0; t < per_row; ++t) {
      int b = col(g);
      if (b == a) continue;
      zc x(val(g), twist * val(g));
      A.add(a, b, x);
      // The entry counts in both rows because its mirror image sits in row b. If a pair is drawn
      // twice, the sum of magnitudes still bounds the magnitude of the summed entry.
      rowsum[a] += std::abs(x);
      rowsum[b] += std::abs(x);
    }
  for (int a = 0; a < n; ++a) A.add(a, a, rowsum[a] + 1.0);
  return A;
}

Coo dense_column(int n, double twist) {
  Coo A = grid(n, 1, 1, 0.5, twist);
  // Couples unknown 0 to all others on top of a tridiagonal matrix. The pair (0, 1) is already
  // there and gets summed. The couplings are scaled by 1/n, so their total stays small enough for
  // row 0 to remain dominant.
  for (int a = 1; a < n; ++a) A.add(0, a, zc(0.5 / n, twist / n));
  return A;
}

Coo two_blocks(int m, double twist) {
  Coo A = grid(m, m, 1, 0.1, twist);
  Coo B = grid(m + 1, 2, 1, 0.3, twist);
  // B's indices are shifted past A's, so A.n may grow only after this loop. With m = 20 the blocks
  // have 400 and 42 unknowns, and no entry links them.
  for (size_t e = 0; e < B.i.size(); ++e) A.add(B.i[e] + A.n, B.j[e] + A.n, B.v[e]);
  A.n += B.n;
  return A;
}

cholmod_sparse* to_cholmod(const Coo& A, bool complex) {
  // The 1 declares that only the upper triangle is stored, which matches the order Coo::add
  // enforces. The caller owns the returned matrix.
  cholmod_triplet* T = cholmod_allocate_triplet(A.n, A.n, A.i.size(), 1,
                                                complex ? CHOLMOD_COMPLEX : CHOLMOD_REAL, &cc);
  auto* ti = static_cast<int*>(T->i);
  auto* tj = static_cast<int*>(T->j);
  auto* tx = static_cast<double*>(T->x);
  for (size_t e = 0; e < A.i.size(); ++e) {
    ti[e] = A.i[e];
    tj[e] = A.j[e];
    if (complex) {
      // Complex values are interleaved as real, imaginary pairs, so entry e takes slots 2e and
      // 2e+1.
      tx[2 * e] = A.v[e].real();
      tx[2 * e + 1] = A.v[e].imag();
    } else {
      tx[e] = A.v[e].real();
    }
  }
  T->nnz = A.i.size();
  cholmod_sparse* S = cholmod_triplet_to_sparse(T, 0, &cc);
  cholmod_free_triplet(&T, &cc);
  return S;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Dense A^-1 (column-major, n x n) from solves with the identity.
template <typename T>
std::vector<T> dense_inverse(cholmod_sparse* S, cholmod_factor* L, int n, bool complex) {
  cholmod_dense* I = cholmod_eye(n, n, complex ? CHOLMOD_COMPLEX : CHOLMOD_REAL, &cc);
  // CHOLMOD_A solves the whole system including the fill-reducing permutation, so X is in the
  // original ordering and can be compared without reordering.
  cholmod_dense* X = cholmod_solve(CHOLMOD_A, L, I, &cc);
  (void)S;
  std::vector<T> out(static_cast<size_t>(n) * n);
  std::memcpy(out.data(), X->x, sizeof(T) * out.size());
  cholmod_free_dense(&I, &cc);
  cholmod_free_dense(&X, &cc);
  return out;
}

// Requested entries: both triangles of A's pattern, a few duplicated.
void requests(const Coo& A, std::vector<int32_t>& ri, std::vector<int32_t>& rj) {
  ri = A.i;
  rj = A.j;
  // Entries 0, 3, 6 and so on are requested again with row and column swapped. Off the diagonal
  // this asks for the lower triangle; on the diagonal it repeats the same request.
  for (size_t e = 0; e < A.i.size(); e += 3) {
    ri.push_back(A.j[e]);
    rj.push_back(A.i[e]);
  }
}

// Factors A once, inverts twice with the same state, and passes if the worst error over both
// passes is below 1e-12 of the largest entry of the dense inverse. It stores n x n values, so n
// must stay small.
template <typename T>
bool check_one(const char* name, const Coo& A, int mode) {
  const bool complex = !std::is_same_v<T, double>;
  cc.supernodal = mode;
  cholmod_sparse* S = to_cholmod(A, complex);
  cholmod_factor* L = cholmod_analyze(S, &cc);
  cholmod_factorize(S, L, &cc);
  // Warnings count as failures too: a matrix that is not positive definite leaves a nonzero
  // status.
  if (cc.status != CHOLMOD_OK) {
    std::printf("%s: factorization failed %d\n", name, cc.status);
    return false;
  }
  std::vector<int32_t> ri, rj;
  requests(A, ri, rj);
  const int n = A.n;
  std::vector<T> Zd = dense_inverse<T>(S, L, n, complex);
  double scale = 0.0;
  for (const T& v : Zd) scale = std::max(scale, std::abs(v));
  chol::SelinvState st;
  double err = 0.0;
  for (int rep = 0; rep < 2; ++rep) {  // second pass reuses plan and blocks
    Status s = chol::invert_on_structure<T>(L, ri.data(), rj.data(), ri.size(), st);
    if (!s.ok()) {
      std::printf("%s: %s\n", name, s.message().c_str());
      return false;
    }
    std::vector<T> out(ri.size());
    std::vector<double> diag(n);
    chol::read_selected_entries<T>(st, out.data());
    chol::read_inverse_diagonal<T>(st, L, diag.data());
    for (size_t e = 0; e < ri.size(); ++e) {
      // Zd is column-major. The cast comes before the product so that the index is computed in
      // size_t and not in int.
      err = std::max(err, std::abs(out[e] - Zd[ri[e] + static_cast<size_t>(rj[e]) * n]));
    }
    for (int a = 0; a < n; ++a) {
      err = std::max(err, std::abs(diag[a] - Zd[a + static_cast<size_t>(a) * n]));
    }
  }
  const double rel = err / scale;
  size_t slack = 0;
  if (!L->is_super) {
    const int* lp = static_cast<int*>(L->p);
    const int* lnz = static_cast<int*>(L->nz);
    // Counts allotted but unused entry slots. In a non-monotonic factor a single term may be
    // negative, but the sum telescopes to lp[n] - lp[0] minus the used entries. Supernodal factors
    // don't use these arrays, hence the guard.
    for (int c = 0; c < n; ++c) slack += lp[c + 1] - lp[c] - lnz[c];
  }
  std::printf("%-22s %-8s n=%6d %s%s%s rel.err %.2e %s\n", name, complex ? "complex" : "real",
              n, L->is_super ? "supernodal" : "simplicial",
              L->is_super ? "" : (L->is_ll ? " LL'" : " LDL'"), slack ? " (unpacked)" : "", rel,
              rel < 1e-12 ? "ok" : "FAIL");
  cholmod_free_factor(&L, &cc);
  cholmod_free_sparse(&S, &cc);
  return rel < 1e-12;
}

int check() {
  struct Case {
    const char* name;
    std::function<Coo(double)> make;
  };
  std::vector<Case> cases = {
      {"n=1", [](double t) { (void)t; Coo A; A.n = 1; A.add(0, 0, 2.5); return A; }},
      {"tridiagonal", [](double t) { return grid(200, 1, 1, 0.01, t); }},
      {"grid2d 30x30", [](double t) { return grid(30, 30, 1, 0.01, t); }},
      {"grid2d 17x23", [](double t) { return grid(17, 23, 1, 0.0, t); }},
      {"grid3d 9x9x9", [](double t) { return grid(9, 9, 9, 0.01, t); }},
      {"random sparse", [](double t) { return random_spd(600, 4, 7, t); }},
      {"random denser", [](double t) { return random_spd(300, 20, 9, t); }},
      {"dense column", [](double t) { return dense_column(300, t); }},
      {"two components", [](double t) { return two_blocks(20, t); }},
  };
  bool ok = true;
  for (const Case& c : cases) {
    for (int mode : {0, 1, 2}) {
      // The &= evaluates its right side even when ok is already false, so a failure doesn't stop
      // later cases. Nine matrices, three modes and two types give 54 runs.
      ok &= check_one<double>(c.name, c.make(0.0), mode);
      ok &= check_one<zc>(c.name, c.make(0.3), mode);
    }
  }
  // Simplicial LDL' (final_ll off) and an unpacked, non-monotonic factor.
  cc.final_ll = 0;
  ok &= check_one<double>("grid2d LDL'", grid(25, 25, 1, 0.01, 0.0), 0);
  ok &= check_one<zc>("grid2d LDL'", grid(25, 25, 1, 0.01, 0.2), 0);
  // Without packing, and with spare room asked for per column, the simplicial factor keeps gaps
  // between its columns. This exercises the engine on column ends given by nz and not by the next
  // pointer.
  cc.final_pack = 0;
  cc.final_monotonic = 0;
  cc.grow2 = 3;
  ok &= check_one<double>("grid2d LDL' unpacked", grid(25, 25, 1, 0.01, 0.0), 0);
  cc.final_ll = 1;
  ok &= check_one<double>("grid2d LL' unpacked", grid(25, 25, 1, 0.01, 0.0), 0);
  ok &= check_one<zc>("grid2d LL' unpacked", grid(25, 25, 1, 0.01, 0.2), 0);
  cc.final_pack = 1;
  cc.final_monotonic = 1;
  std::printf(ok ? "all ok\n" : "FAILURES\n");
  return ok ? 0 : 1;
}

// The scalar sweep the engine had before, on a packed LDL' copy, as a
// timing reference (copy and conversion included, as it pays them).
void reference_sweep(cholmod_factor* L0, std::vector<double>& Z) {
  cholmod_factor* F = cholmod_copy_factor(L0, &cc);
  // Converts the copy in place to simplicial LDL', packed and monotonic. Each column then starts
  // with its D entry in the diagonal slot, and p[j + 1] - p[j] is its exact length, which the
  // sweep depends on.
  cholmod_change_factor(CHOLMOD_REAL, 0, 0, 1, 1, F, &cc);
  const int n = F->n;
  const int* p = static_cast<int*>(F->p);
  const int* fi = static_cast<int*>(F->i);
  const double* x = static_cast<double*>(F->x);
  Z.assign(p[n], 0.0);
  std::vector<double> W(n, 0.0), f;
  // Columns go from last to first because column j of Z needs the entries of Z among its own row
  // indices, which all lie in later columns. For A = [4 2; 2 3] in natural order, D = (4, 2) and l
  // = 0.5: Z11 = 0.5, f = 0.25, Z10 = -0.25 and Z00 = 0.25 + 0.25 * 0.5 = 0.375.
  for (int j = n - 1; j >= 0; --j) {
    const int h = p[j], c = p[j + 1] - h - 1;
    const int* rows = fi + h + 1;
    const double* l = x + h + 1;
    f.assign(c, 0.0);
    for (int k = 0; k < c; ++k) {
      const int r = rows[k];
      // Column r of Z is scattered into W for lookup by row. Only its lower part is stored, so
      // each value v below serves twice, for f[m] and by symmetry for f[k].
      W[r] = Z[p[r]];
      for (int q = p[r] + 1; q < p[r + 1]; ++q) W[fi[q]] = Z[q];
      double fk = f[k] + W[r] * l[k];
      for (int m = k + 1; m < c; ++m) {
        const double v = W[rows[m]];
        f[m] += v * l[k];
        fk += v * l[m];
      }
      f[k] = fk;
      W[r] = 0.0;
      // Clearing just the touched entries keeps W zero between columns without paying for n
      // entries each time.
      for (int q = p[r] + 1; q < p[r + 1]; ++q) W[fi[q]] = 0.0;
    }
    double d = 1.0 / x[h];
    for (int k = 0; k < c; ++k) {
      Z[h + 1 + k] = -f[k];
      d -= (-f[k]) * l[k];
    }
    Z[h] = d;
  }
  cholmod_free_factor(&F, &cc);
}

// The minimum is the run least disturbed by other load.
double best_of(int reps, const std::function<void()>& fn) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

int timing(const Coo& A, int mode, int reps) {
  cc.supernodal = mode;
  cholmod_sparse* S = to_cholmod(A, false);
  double t0 = now();
  cholmod_factor* L = cholmod_analyze(S, &cc);
  double t_an = now() - t0;
  double t_fact = best_of(reps, [&] { cholmod_factorize(S, L, &cc); });
  chol::SelinvState st;
  std::vector<double> out(A.i.size()), diag(A.n);
  // A fresh plan per repetition keeps the full planning cost in each sample.
  double t_plan = best_of(reps, [&] {
    chol::SelinvPlan plan;
    chol::prepare_selinv_plan(L, A.i.data(), A.j.data(), A.i.size(), plan);
  });
  t0 = now();
  // st is empty here, so this time includes planning and allocation, while the repetitions below
  // start from a filled state.
  Status s = chol::invert_on_structure<double>(L, A.i.data(), A.j.data(), A.i.size(), st);
  double t_first = now() - t0;
  if (!s.ok()) { std::printf("%s\n", s.message().c_str()); return 1; }
  double t_inv = best_of(reps, [&] {
    chol::invert_on_structure<double>(L, A.i.data(), A.j.data(), A.i.size(), st);
  });
  // If the variable is set, even to nothing, 20 more inversions run and the function leaves
  // without the reference sweep or the report.
  if (std::getenv("SELINV_ONLY")) {
    for (int rep = 0; rep < 20; ++rep) {
      chol::invert_on_structure<double>(L, A.i.data(), A.j.data(), A.i.size(), st);
    }
    return 0;
  }
  std::vector<double> Zref;
  double t_ref = best_of(std::min(reps, 3), [&] { reference_sweep(L, Zref); });
  double t_read = best_of(reps, [&] { chol::read_selected_entries<double>(st, out.data()); });
  // Counts 8 bytes per value and 4 per row index. A simplicial entry has both, so 1,000,000
  // entries give 12 MB.
  double lbytes = L->is_super ? 8.0 * L->xsize + 4.0 * L->ssize : 12.0 * L->nzmax;
  std::printf("n=%d %s nsuper=%zu analyze %.1f ms  factorize %.1f ms  selinv %.1f ms "
              "(first %.1f, plan %.1f, read-out %.2f)  ratio %.2f  old sweep %.1f ms\n",
              A.n, L->is_super ? "supernodal" : "simplicial", L->nsuper, 1e3 * t_an,
              1e3 * t_fact, 1e3 * t_inv, 1e3 * t_first, 1e3 * t_plan, 1e3 * t_read, t_inv / t_fact, 1e3 * t_ref);
  std::printf("  factor %.1f MB, plan %.1f MB, blocks %.1f MB (z %.1f, gather %.1f, panel %.1f)\n",
              lbytes / 1e6, st.plan.bytes() / 1e6, st.blocks.bytes() / 1e6,
              8e-6 * st.blocks.z.size(), 8e-6 * st.blocks.gather.size(),
              8e-6 * st.blocks.panel.size());
  cholmod_free_factor(&L, &cc);
  cholmod_free_sparse(&S, &cc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cholmod_start(&cc);
  // Asks for simplicial factors as LL' instead of LDL'.
  cc.final_ll = 1;
  int rc = 0;
  std::string what = argc > 1 ? argv[1] : "check";
  int mode = argc > 3 ? std::atoi(argv[3]) : 1;
  if (what == "check") rc = check();
  // The argument is the side length: 316 gives 99,856 unknowns here, and 40 gives 64,000 in the
  // 3-D case.
  if (what == "time") { int m = std::atoi(argv[2]); rc = timing(grid(m, m, 1, 0.01, 0), mode, 5); }
  if (what == "time3") { int m = std::atoi(argv[2]); rc = timing(grid(m, m, m, 0.01, 0), mode, 3); }
  cholmod_finish(&cc);
  return rc;
}
