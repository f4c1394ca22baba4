/* CHOLMOD called directly on a batch of value sets of one pattern: the
 * baseline of bench_sharding.py. Reads the file the benchmark writes
 * (int64 n, nnz, sets; int32 rows[nnz], cols[nnz] of the upper triangle;
 * double values[sets][nnz]; double rhs[sets][n]), analyses the pattern
 * once, factorizes and solves the first value set once to warm up, and
 * prints "ready". Then, for every line read from stdin, which holds an
 * instant of CLOCK_MONOTONIC, it waits for that instant (the benchmark
 * gives the processes of a job the same one, as it does its morvane
 * processes) and runs PASSES passes over value sets [first, first +
 * count), each set a numeric factorization and a solve with the settings
 * morvane uses (LL' factors, default ordering), and prints "run", the
 * monotonic seconds at the start and at the end and the process CPU
 * seconds it took. At the end of stdin it prints a checksum of the
 * solutions.
 *
 *   cholmod_batch FILE FIRST COUNT PASSES
 */
#define _POSIX_C_SOURCE 200112L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cholmod.h>

static void sleep_until(double t) {
  struct timespec at = {(time_t)t, (long)((t - (double)(time_t)t) * 1e9)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
  }
}

static double seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static double now(void) { return seconds(CLOCK_MONOTONIC); }

static void *read_exact(FILE *f, size_t bytes) {
  void *p = malloc(bytes ? bytes : 1);
  if (!p || fread(p, 1, bytes, f) != bytes) {
    fprintf(stderr, "cholmod_batch: short read\n");
    exit(2);
  }
  return p;
}

/* The CSC matrix of value set k (upper triangle stored). */
static cholmod_sparse *matrix(cholmod_triplet *T, const double *values, int64_t nnz,
                              cholmod_common *cc) {
  memcpy(T->x, values, (size_t)nnz * sizeof(double));
  return cholmod_triplet_to_sparse(T, (size_t)nnz, cc);
}

/* Factorizes and solves value set k; returns the sum of the solution. */
static double solve_one(cholmod_triplet *T, cholmod_factor *L, const double *values,
                        const double *rhs, int64_t n, int64_t nnz, cholmod_common *cc) {
  cholmod_sparse *A = matrix(T, values, nnz, cc);
  cholmod_factorize(A, L, cc);
  if (cc->status != CHOLMOD_OK) {
    fprintf(stderr, "cholmod_batch: factorization failed (%d)\n", cc->status);
    exit(3);
  }
  cholmod_dense *b = cholmod_allocate_dense((size_t)n, 1, (size_t)n, CHOLMOD_REAL, cc);
  memcpy(b->x, rhs, (size_t)n * sizeof(double));
  cholmod_dense *x = cholmod_solve(CHOLMOD_A, L, b, cc);
  double sum = 0.0;
  for (int64_t i = 0; i < n; i++) sum += ((double *)x->x)[i];
  cholmod_free_dense(&x, cc);
  cholmod_free_dense(&b, cc);
  cholmod_free_sparse(&A, cc);
  return sum;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: cholmod_batch FILE FIRST COUNT PASSES\n");
    return 1;
  }
  int64_t first = atoll(argv[2]), count = atoll(argv[3]), passes = atoll(argv[4]);
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror("cholmod_batch");
    return 1;
  }
  int64_t head[3];
  if (fread(head, sizeof head, 1, f) != 1) return 2;
  int64_t n = head[0], nnz = head[1], sets = head[2];
  int32_t *rows = read_exact(f, (size_t)nnz * sizeof(int32_t));
  int32_t *cols = read_exact(f, (size_t)nnz * sizeof(int32_t));
  double *values = read_exact(f, (size_t)(sets * nnz) * sizeof(double));
  double *rhs = read_exact(f, (size_t)(sets * n) * sizeof(double));
  fclose(f);
  if (first < 0 || count < 1 || first + count > sets) return 1;

  cholmod_common cc;
  cholmod_start(&cc);
  cc.final_ll = 1;
  cholmod_triplet *T = cholmod_allocate_triplet((size_t)n, (size_t)n, (size_t)nnz, 1,
                                                CHOLMOD_REAL, &cc);
  for (int64_t k = 0; k < nnz; k++) {
    ((int *)T->i)[k] = rows[k];
    ((int *)T->j)[k] = cols[k];
  }
  T->nnz = (size_t)nnz;
  cholmod_sparse *A0 = matrix(T, values + first * nnz, nnz, &cc);
  cholmod_factor *L = cholmod_analyze(A0, &cc);
  cholmod_free_sparse(&A0, &cc);
  double check = solve_one(T, L, values + first * nnz, rhs + first * n, n, nnz, &cc);

  printf("ready\n");
  fflush(stdout);
  double at;
  while (scanf("%lf", &at) == 1) {
    sleep_until(at);
    double start = now(), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int64_t p = 0; p < passes; p++)
      for (int64_t k = first; k < first + count; k++)
        check += solve_one(T, L, values + k * nnz, rhs + k * n, n, nnz, &cc);
    double end = now();
    printf("run %.9f %.9f %.9f\n", start, end, seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    fflush(stdout);
  }
  printf("checksum %.17g\n", check);

  cholmod_free_factor(&L, &cc);
  cholmod_free_triplet(&T, &cc);
  cholmod_finish(&cc);
  free(rows);
  free(cols);
  free(values);
  free(rhs);
  return 0;
}
