/* MUMPS called directly, as a user of the library would, for the LDL^T
 * benchmarks to measure morvane against. Reads a COO matrix from a binary
 * file (the format of raw_lu.c: int64 n, int64 nnz, int64 complex flag,
 * int32 rows[nnz], int32 cols[nnz], then nnz float64 values or (re, im)
 * pairs), keeps the upper triangle (row <= col; MUMPS sums duplicates),
 * starts a symmetric indefinite instance (SYM = 2) with the settings morvane
 * uses (silent, ordering ICNTL(7) from argv[2], default 7 (MUMPS's automatic
 * choice, as morvane), plain ordering
 * ICNTL(12) = 1, null-pivot detection, determinant, workspace ICNTL(14)
 * doubled on -8/-9), analyses it, factors once, prints one JSON line
 * describing it, then answers commands from stdin, one per line, each with
 * one JSON line holding the seconds the operation took. Values change on
 * every request (scaled outside the timing), as new values on a fixed
 * pattern would:
 *
 *   factor_solve   JOB=2 of new values, then JOB=3 (b = 1)
 *   solve          JOB=3 with the held factorization
 *   quit
 *
 * Usage: raw_mumps MATRIX_FILE [ORDERING [K=V ...]]
 *
 * where each K=V after the ordering sets ICNTL(K) = V, or CNTL(K) = V when
 * K starts with "c" (c1=0.01), for measuring other settings than morvane's. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <dmumps_c.h>
#include <zmumps_c.h>

#define ICNTL(I) icntl[(I) - 1]
#define CNTL(I) cntl[(I) - 1]
#define RINFOG(I) rinfog[(I) - 1]
#define INFO(I) info[(I) - 1]
#define INFOG(I) infog[(I) - 1]

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static void die(const char *what, int code) {
  fprintf(stderr, "raw_mumps: %s (%d)\n", what, code);
  exit(1);
}

typedef struct {
  int n, nnz, width;
  int *irn, *jcn;
  double *a0, *a;
} Matrix;

static void read_matrix(const char *path, Matrix *m) {
  FILE *f = fopen(path, "rb");
  if (!f) die("cannot open the matrix file", 0);
  int64_t head[3];
  if (fread(head, sizeof(int64_t), 3, f) != 3) die("short matrix file", 0);
  const int n = (int)head[0], nnz = (int)head[1], width = head[2] ? 2 : 1;
  int32_t *rows = malloc(sizeof(int32_t) * nnz), *cols = malloc(sizeof(int32_t) * nnz);
  double *vals = malloc(sizeof(double) * width * nnz);
  if (fread(rows, 4, nnz, f) != (size_t)nnz || fread(cols, 4, nnz, f) != (size_t)nnz ||
      fread(vals, 8 * width, nnz, f) != (size_t)nnz) {
    die("short matrix file", 0);
  }
  fclose(f);
  m->n = n;
  m->width = width;
  m->irn = malloc(sizeof(int) * nnz);
  m->jcn = malloc(sizeof(int) * nnz);
  m->a0 = malloc(sizeof(double) * width * nnz);
  int k = 0;
  for (int e = 0; e < nnz; ++e) {
    if (rows[e] > cols[e]) continue;
    m->irn[k] = rows[e] + 1;
    m->jcn[k] = cols[e] + 1;
    memcpy(m->a0 + width * k, vals + width * e, sizeof(double) * width);
    ++k;
  }
  m->nnz = k;
  m->a = malloc(sizeof(double) * width * k);
  memcpy(m->a, m->a0, sizeof(double) * width * k);
  free(rows);
  free(cols);
  free(vals);
}

static void new_values(Matrix *m, int request) {
  const double s = 1.0 + 1e-3 * (request % 97 + 1);
  for (int k = 0; k < m->nnz * m->width; ++k) m->a[k] = s * m->a0[k];
}

/* One body for both arithmetics: the structures differ only in the type of
   their value pointers. */
#define DEFINE_RUN(PREFIX, STRUC, ENTRY)                                                     \
  static int PREFIX##_main(Matrix *m, int ordering, int nset, char **set) {                   \
    STRUC id;                                                                                \
    memset(&id, 0, sizeof id);                                                               \
    id.job = -1;                                                                             \
    id.par = 1;                                                                              \
    id.sym = 2;                                                                              \
    id.comm_fortran = -987654;                                                               \
    PREFIX##_c(&id);                                                                         \
    id.ICNTL(1) = -1;                                                                        \
    id.ICNTL(2) = -1;                                                                        \
    id.ICNTL(3) = -1;                                                                        \
    id.ICNTL(4) = 0;                                                                         \
    id.ICNTL(7) = ordering;                                                                  \
    id.ICNTL(12) = 1;                                                                        \
    id.ICNTL(24) = 1;                                                                        \
    id.ICNTL(33) = 1;                                                                        \
    for (int k = 0; k < nset; ++k) {                                                         \
      const char *eq = strchr(set[k], '=');                                                  \
      if (!eq) die("settings are K=V", k);                                                   \
      if (set[k][0] == 'c') {                                                                \
        id.CNTL(atoi(set[k] + 1)) = atof(eq + 1);                                            \
      } else {                                                                               \
        id.ICNTL(atoi(set[k])) = atoi(eq + 1);                                               \
      }                                                                                      \
    }                                                                                        \
    id.n = m->n;                                                                             \
    id.nnz = m->nnz;                                                                         \
    id.irn = m->irn;                                                                         \
    id.jcn = m->jcn;                                                                         \
    double t0 = now();                                                                       \
    id.job = 1;                                                                              \
    PREFIX##_c(&id);                                                                         \
    if (id.INFO(1) < 0) die("analysis failed", id.INFO(1));                                  \
    const double analysis = now() - t0;                                                      \
    id.a = (ENTRY *)m->a;                                                                    \
    for (;;) {                                                                               \
      id.job = 2;                                                                            \
      PREFIX##_c(&id);                                                                       \
      if ((id.INFO(1) != -8 && id.INFO(1) != -9) || id.ICNTL(14) >= 1280) break;             \
      id.ICNTL(14) *= 2;                                                                     \
    }                                                                                        \
    if (id.INFO(1) < 0) die("factorization failed", id.INFO(1));                             \
    printf("{\"n\": %d, \"nnz\": %d, \"complex\": %d, \"analysis_seconds\": %.6f, "          \
           "\"factor_entries\": %lld, \"factor_megabytes\": %d, \"negative_pivots\": %d, "   \
           "\"ordering\": %d, \"delayed_pivots\": %d, \"flops\": %.4g, "                     \
           "\"workspace_percent\": %d}\n",                                                    \
           m->n, m->nnz, m->width == 2, analysis,                                            \
           (long long)(id.INFOG(9) >= 0 ? id.INFOG(9) : -1000000LL * id.INFOG(9)),           \
           id.INFOG(22), id.INFOG(12), id.INFOG(7), id.INFOG(13), id.RINFOG(3),              \
           id.ICNTL(14));                                                                    \
    fflush(stdout);                                                                          \
    double *b = malloc(sizeof(double) * m->width * m->n);                                    \
    char line[128];                                                                          \
    int request = 0;                                                                         \
    while (fgets(line, sizeof line, stdin)) {                                                \
      line[strcspn(line, "\n")] = 0;                                                         \
      if (strcmp(line, "quit") == 0) break;                                                  \
      new_values(m, ++request);                                                              \
      memset(b, 0, sizeof(double) * m->width * m->n);                                        \
      for (int i = 0; i < m->n; ++i) b[m->width * i] = 1.0;                                  \
      id.rhs = (ENTRY *)b;                                                                   \
      id.nrhs = 1;                                                                           \
      id.lrhs = m->n;                                                                        \
      double start = now();                                                                  \
      if (strcmp(line, "factor_solve") == 0) {                                               \
        for (;;) {                                                                           \
          id.job = 2;                                                                        \
          PREFIX##_c(&id);                                                                   \
          if ((id.INFO(1) != -8 && id.INFO(1) != -9) || id.ICNTL(14) >= 1280) break;         \
          id.ICNTL(14) *= 2;                                                                 \
        }                                                                                    \
        if (id.INFO(1) < 0) die("factorization failed", id.INFO(1));                         \
      } else if (strcmp(line, "solve") != 0) {                                               \
        die("unknown command", 0);                                                           \
      }                                                                                      \
      id.job = 3;                                                                            \
      PREFIX##_c(&id);                                                                       \
      if (id.INFO(1) < 0) die("solve failed", id.INFO(1));                                   \
      printf("{\"seconds\": %.9f}\n", now() - start);                                        \
      fflush(stdout);                                                                        \
    }                                                                                        \
    id.job = -2;                                                                             \
    PREFIX##_c(&id);                                                                         \
    free(b);                                                                                 \
    return 0;                                                                                \
  }

DEFINE_RUN(dmumps, DMUMPS_STRUC_C, double)
DEFINE_RUN(zmumps, ZMUMPS_STRUC_C, mumps_double_complex)

int main(int argc, char **argv) {
  if (argc < 2) die("usage: raw_mumps MATRIX_FILE [ORDERING [K=V ...]]", 0);
  Matrix m;
  read_matrix(argv[1], &m);
  const int ordering = argc > 2 ? atoi(argv[2]) : 7;
  const int nset = argc > 3 ? argc - 3 : 0;
  return m.width == 2 ? zmumps_main(&m, ordering, nset, argv + 3)
                      : dmumps_main(&m, ordering, nset, argv + 3);
}
