/* KLU and UMFPACK called directly, as a user of the libraries would, for the
 * LU benchmarks to measure morvane against. Reads a COO matrix from a binary
 * file (int64 n, int64 nnz, int64 complex flag, int32 rows[nnz],
 * int32 cols[nnz], then nnz float64 values, or nnz (re, im) pairs when
 * complex), compresses it to CSC (duplicates summed), runs klu_analyze, a
 * klu_factor and UMFPACK's symbolic analysis, prints one JSON line describing
 * it, then answers commands from stdin, one per line, each with one JSON
 * line holding the seconds the operation took (wall and CPU time). Every
 * operation that takes values scales them first by a factor that changes on
 * every request, as new values on a fixed pattern would (the scaling is
 * outside the timing):
 *
 *   klu_factor_solve     klu_factor of new values, then klu_solve (b = 1)
 *   klu_refactor_solve   klu_refactor of new values into the held factor,
 *                        then klu_solve
 *   klu_solve            klu_solve with the held factor
 *   klu_solve_cold       klu_solve after reading 32 MB of other memory
 *                        (outside the timing), as a call that first
 *                        compares its indices and values would leave the
 *                        caches
 *   umfpack_factor_solve umfpack_*_numeric of new values (the symbolic
 *                        analysis is kept), then umfpack_*_solve without
 *                        iterative refinement
 *   quit
 *
 * Usage: raw_lu MATRIX_FILE [KLU_PIVOT_TOL]
 * KLU and UMFPACK run with their defaults (UMFPACK without iterative
 * refinement, like morvane), except KLU's partial-pivoting threshold when
 * one is given: the pivots it lets klu_factor choose decide the factor's
 * fill, which every later klu_refactor and klu_solve keeps. The first line
 * reports the factor's entries (lnz + unz + off-diagonal blocks). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <klu.h>
#include <umfpack.h>

static double clock_seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static double now(void) { return clock_seconds(CLOCK_MONOTONIC); }

/* The process's CPU time: on a loaded machine steadier than wall time,
   which also counts the waits for a core. */
static double cpu_now(void) { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

static void die(const char *what) {
  fprintf(stderr, "raw_lu: %s\n", what);
  exit(1);
}

typedef struct {
  int n, nnz, complex_values;
  int *ap, *ai;
  double *ax0, *ax; /* the values as read, and the current (scaled) ones */
} Matrix;

static void read_matrix(const char *path, Matrix *m) {
  FILE *f = fopen(path, "rb");
  if (!f) die("cannot open the matrix file");
  int64_t head[3];
  if (fread(head, sizeof(int64_t), 3, f) != 3) die("short matrix file");
  const int n = (int)head[0], nnz = (int)head[1], width = head[2] ? 2 : 1;
  int32_t *rows = malloc(sizeof(int32_t) * nnz), *cols = malloc(sizeof(int32_t) * nnz);
  double *vals = malloc(sizeof(double) * width * nnz);
  if (fread(rows, 4, nnz, f) != (size_t)nnz || fread(cols, 4, nnz, f) != (size_t)nnz ||
      fread(vals, 8 * width, nnz, f) != (size_t)nnz) {
    die("short matrix file");
  }
  fclose(f);
  /* Triplets to CSC with UMFPACK's own conversion, which sums duplicates. */
  m->n = n;
  m->complex_values = width == 2;
  m->ap = malloc(sizeof(int) * (n + 1));
  m->ai = malloc(sizeof(int) * nnz);
  m->ax0 = malloc(sizeof(double) * width * nnz);
  int status;
  if (width == 2) {
    status = umfpack_zi_triplet_to_col(n, n, nnz, rows, cols, vals, NULL, m->ap, m->ai, m->ax0,
                                       NULL, NULL);
  } else {
    status = umfpack_di_triplet_to_col(n, n, nnz, rows, cols, vals, m->ap, m->ai, m->ax0, NULL);
  }
  if (status != UMFPACK_OK) die("umfpack_*_triplet_to_col failed");
  m->nnz = m->ap[n];
  m->ax = malloc(sizeof(double) * width * m->nnz);
  memcpy(m->ax, m->ax0, sizeof(double) * width * m->nnz);
  free(rows);
  free(cols);
  free(vals);
}

static void new_values(Matrix *m, int request) {
  const double s = 1.0 + 1e-3 * (request % 97 + 1);
  const int count = m->nnz * (m->complex_values ? 2 : 1);
  for (int k = 0; k < count; ++k) m->ax[k] = s * m->ax0[k];
}

static double *ones(const Matrix *m) {
  const int count = m->n * (m->complex_values ? 2 : 1);
  double *b = calloc(count, sizeof(double));
  for (int i = 0; i < m->n; ++i) b[m->complex_values ? 2 * i : i] = 1.0;
  return b;
}

int main(int argc, char **argv) {
  if (argc < 2) die("usage: raw_lu MATRIX_FILE [KLU_PIVOT_TOL]");
  Matrix m;
  read_matrix(argv[1], &m);
  const int z = m.complex_values;

  klu_common kc;
  klu_defaults(&kc);
  if (argc > 2) kc.tol = atof(argv[2]);
  klu_symbolic *ks = klu_analyze(m.n, m.ap, m.ai, &kc);
  if (!ks) die("klu_analyze failed");
  klu_numeric *kn = z ? klu_z_factor(m.ap, m.ai, m.ax, ks, &kc) : klu_factor(m.ap, m.ai, m.ax, ks, &kc);
  if (!kn) die("klu_factor failed");

  double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
  if (z) umfpack_zi_defaults(control); else umfpack_di_defaults(control);
  control[UMFPACK_IRSTEP] = 0;
  void *us = NULL;
  /* With values, as a caller would: without them UMFPACK counts no nonzero
     diagonal entry and always takes its unsymmetric strategy. */
  int status = z ? umfpack_zi_symbolic(m.n, m.n, m.ap, m.ai, m.ax, NULL, &us, control, info)
                 : umfpack_di_symbolic(m.n, m.n, m.ap, m.ai, m.ax, &us, control, info);
  if (status != UMFPACK_OK) die("umfpack symbolic failed");

  printf("{\"n\": %d, \"nnz\": %d, \"complex\": %d, \"klu_nblocks\": %d, \"klu_maxblock\": %d, "
         "\"klu_tol\": %g, \"klu_factor_entries\": %d}\n",
         m.n, m.nnz, z, ks->nblocks, ks->maxblock, kc.tol, kn->lnz + kn->unz + kn->nzoff);
  fflush(stdout);

  double *x = malloc(sizeof(double) * m.n * (z ? 2 : 1));
  const size_t other_count = (size_t)4 << 20;
  double *other = calloc(other_count, sizeof(double));
  volatile double other_sum = 0.0;
  char line[128];
  int request = 0;
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    if (strcmp(line, "quit") == 0) break;
    new_values(&m, ++request);
    if (strcmp(line, "klu_solve_cold") == 0) {
      double sum = 0.0;
      for (size_t k = 0; k < other_count; ++k) sum += other[k];
      other_sum = sum;
    }
    double *b = ones(&m);
    double t0 = now(), end = 0.0, cpu0 = cpu_now(), cpu_end = 0.0;
    if (strcmp(line, "klu_factor_solve") == 0) {
      klu_numeric *fresh = z ? klu_z_factor(m.ap, m.ai, m.ax, ks, &kc) : klu_factor(m.ap, m.ai, m.ax, ks, &kc);
      if (!fresh) die("klu_factor failed");
      if (!(z ? klu_z_solve(ks, fresh, m.n, 1, b, &kc) : klu_solve(ks, fresh, m.n, 1, b, &kc))) die("klu_solve failed");
      end = now(); /* freeing the previous factor is not part of it */
      cpu_end = cpu_now();
      if (z) klu_z_free_numeric(&kn, &kc); else klu_free_numeric(&kn, &kc);
      kn = fresh;
    } else if (strcmp(line, "klu_refactor_solve") == 0) {
      int ok = z ? klu_z_refactor(m.ap, m.ai, m.ax, ks, kn, &kc) : klu_refactor(m.ap, m.ai, m.ax, ks, kn, &kc);
      if (!ok) die("klu_refactor failed");
      if (!(z ? klu_z_solve(ks, kn, m.n, 1, b, &kc) : klu_solve(ks, kn, m.n, 1, b, &kc))) die("klu_solve failed");
    } else if (strcmp(line, "klu_solve") == 0 || strcmp(line, "klu_solve_cold") == 0) {
      if (!(z ? klu_z_solve(ks, kn, m.n, 1, b, &kc) : klu_solve(ks, kn, m.n, 1, b, &kc))) die("klu_solve failed");
    } else if (strcmp(line, "umfpack_factor_solve") == 0) {
      void *un = NULL;
      status = z ? umfpack_zi_numeric(m.ap, m.ai, m.ax, NULL, us, &un, control, info)
                 : umfpack_di_numeric(m.ap, m.ai, m.ax, us, &un, control, info);
      if (status != UMFPACK_OK) die("umfpack numeric failed");
      status = z ? umfpack_zi_solve(UMFPACK_A, NULL, NULL, NULL, NULL, x, NULL, b, NULL, un, control, info)
                 : umfpack_di_solve(UMFPACK_A, NULL, NULL, NULL, x, b, un, control, info);
      if (status != UMFPACK_OK) die("umfpack solve failed");
      end = now();
      cpu_end = cpu_now();
      if (z) umfpack_zi_free_numeric(&un); else umfpack_di_free_numeric(&un);
    } else {
      die("unknown command");
    }
    double seconds = (end > 0.0 ? end : now()) - t0;
    double cpu_seconds = (cpu_end > 0.0 ? cpu_end : cpu_now()) - cpu0;
    free(b);
    printf("{\"seconds\": %.9f, \"cpu_seconds\": %.9f}\n", seconds, cpu_seconds);
    fflush(stdout);
  }
  (void)other_sum;
  return 0;
}
