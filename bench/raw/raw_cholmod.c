/* CHOLMOD called directly, as a user of the library would, for the
 * benchmarks to measure morvane against. Reads an upper-triangle COO matrix
 * from a binary file (int64 n, int64 nnz, int32 rows[nnz], int32 cols[nnz],
 * float64 values[nnz]), analyses and factorizes it once, prints one JSON line
 * describing it, then answers commands from stdin, one per line, each with
 * one JSON line holding the seconds the operation took:
 *
 *   analyze            cholmod_analyze (the previous analysis is replaced;
 *                      the new one is factorized outside the timing)
 *   factorize          cholmod_factorize of the same values
 *   solve              cholmod_solve with the current factor, b = 1
 *   factorize_solve    both, as one call that receives new values does
 *   quit
 *
 * Usage: raw_cholmod MATRIX_FILE [SUPERNODAL_MODE]
 * The common block is set up like morvane's: defaults, LL' kept. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cholmod.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static void die(const char *what) {
  fprintf(stderr, "raw_cholmod: %s\n", what);
  exit(1);
}

static cholmod_sparse *read_matrix(const char *path, cholmod_common *cc) {
  FILE *f = fopen(path, "rb");
  if (!f) die("cannot open the matrix file");
  int64_t head[2];
  if (fread(head, sizeof(int64_t), 2, f) != 2) die("short matrix file");
  const size_t n = (size_t)head[0], nnz = (size_t)head[1];
  cholmod_triplet *T = cholmod_allocate_triplet(n, n, nnz, 1, CHOLMOD_REAL, cc);
  if (!T) die("cholmod_allocate_triplet failed");
  if (fread(T->i, sizeof(int32_t), nnz, f) != nnz || fread(T->j, sizeof(int32_t), nnz, f) != nnz ||
      fread(T->x, sizeof(double), nnz, f) != nnz) {
    die("short matrix file");
  }
  fclose(f);
  T->nnz = nnz;
  cholmod_sparse *A = cholmod_triplet_to_sparse(T, nnz, cc);
  cholmod_free_triplet(&T, cc);
  if (!A) die("cholmod_triplet_to_sparse failed");
  return A;
}

static void factorize(cholmod_sparse *A, cholmod_factor *L, cholmod_common *cc) {
  if (!cholmod_factorize(A, L, cc) || cc->status != CHOLMOD_OK) die("cholmod_factorize failed");
}

int main(int argc, char **argv) {
  if (argc < 2) die("usage: raw_cholmod MATRIX_FILE [SUPERNODAL_MODE]");
  cholmod_common cc;
  cholmod_start(&cc);
  cc.final_ll = 1;
  if (argc > 2) cc.supernodal = atoi(argv[2]);
  cholmod_sparse *A = read_matrix(argv[1], &cc);
  cholmod_factor *L = cholmod_analyze(A, &cc);
  if (!L) die("cholmod_analyze failed");
  factorize(A, L, &cc);
  cholmod_dense *b = cholmod_ones(A->nrow, 1, CHOLMOD_REAL, &cc);
  printf("{\"n\": %zu, \"nnz\": %zu, \"supernodal\": %d, \"lnz\": %.0f, \"fl\": %.0f}\n", A->nrow,
         cholmod_nnz(A, &cc), L->is_super, cc.lnz, cc.fl);
  fflush(stdout);

  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    if (strcmp(line, "quit") == 0) break;
    double t0 = now();
    if (strcmp(line, "analyze") == 0) {
      cholmod_free_factor(&L, &cc);
      L = cholmod_analyze(A, &cc);
      if (!L) die("cholmod_analyze failed");
      double t1 = now();
      factorize(A, L, &cc); /* untimed: later commands need a factor */
      t0 += now() - t1;
    } else if (strcmp(line, "factorize") == 0) {
      factorize(A, L, &cc);
    } else if (strcmp(line, "solve") == 0 || strcmp(line, "factorize_solve") == 0) {
      if (line[0] == 'f') factorize(A, L, &cc);
      cholmod_dense *x = cholmod_solve(CHOLMOD_A, L, b, &cc);
      if (!x) die("cholmod_solve failed");
      cholmod_free_dense(&x, &cc);
    } else {
      die("unknown command");
    }
    printf("{\"op\": \"%s\", \"seconds\": %.9f}\n", line, now() - t0);
    fflush(stdout);
  }
  cholmod_free_dense(&b, &cc);
  cholmod_free_factor(&L, &cc);
  cholmod_free_sparse(&A, &cc);
  cholmod_finish(&cc);
  return 0;
}
