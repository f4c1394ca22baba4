#include "threads/worker_pool.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "threads/blas_budget.h"

namespace morvane::threads {

namespace {

constexpr int64_t kNoFailure = std::numeric_limits<int64_t>::max();

struct Job {
  int64_t units = 0;
  const std::function<Status(int64_t)>* unit = nullptr;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> first_failure{kNoFailure};

  std::mutex mutex;  // guards failure and helpers
  std::condition_variable helpers_done;
  Status failure;
  int helpers = 0;  // workers inside the job
};

struct Pool {
  std::mutex mutex;  // guards everything below
  std::condition_variable work;
  std::condition_variable slot_free;
  std::deque<Job*> jobs;  // jobs with units left to claim
  int workers = 0;        // started, never stopped: idle ones wait on `work`
  int slots_used = 0;
  std::atomic<int> threads{0};
};

Pool& pool() {
  // Never destroyed: workers are detached and may outlive static destruction.
  static auto* p = new Pool;
  return *p;
}

void record_failure(Job& job, int64_t u, Status s) {
  std::lock_guard<std::mutex> guard(job.mutex);
  if (u < job.first_failure.load()) {
    job.first_failure.store(u);
    job.failure = std::move(s);
  }
}

class Slot {
 public:
  explicit Slot(Pool& p) : pool_(p) {
    std::unique_lock<std::mutex> guard(pool_.mutex);
    pool_.slot_free.wait(guard, [&] { return pool_.slots_used < pool_.threads.load(); });
    ++pool_.slots_used;
  }
  ~Slot() {
    {
      std::lock_guard<std::mutex> guard(pool_.mutex);
      --pool_.slots_used;
    }
    pool_.slot_free.notify_one();
  }

 private:
  Pool& pool_;
};

// Claims and runs units of `job` until none is left or one has failed.
void run_claimed(Pool& p, Job& job) {
  for (;;) {
    Slot slot(p);
    const int64_t u = job.next.fetch_add(1);
    if (u >= job.units || u > job.first_failure.load()) return;
    Status s = (*job.unit)(u);
    if (!s.ok()) record_failure(job, u, std::move(s));
  }
}

void drop_job(Pool& p, Job* job) {
  auto it = std::find(p.jobs.begin(), p.jobs.end(), job);
  if (it != p.jobs.end()) p.jobs.erase(it);
}

void worker_loop() {
  Pool& p = pool();
  for (;;) {
    Job* job;
    {
      std::unique_lock<std::mutex> guard(p.mutex);
      p.work.wait(guard, [&] { return !p.jobs.empty(); });
      job = p.jobs.front();
      std::lock_guard<std::mutex> job_guard(job->mutex);
      ++job->helpers;
    }
    {
      ComputeScope computing;
      run_claimed(p, *job);
    }
    {
      std::lock_guard<std::mutex> guard(p.mutex);
      drop_job(p, job);  // nothing left to claim
    }
    std::lock_guard<std::mutex> job_guard(job->mutex);
    if (--job->helpers == 0) job->helpers_done.notify_all();
  }
}

// Caller holds p.mutex.
void start_workers(Pool& p, int wanted) {
  for (; p.workers < wanted; ++p.workers) std::thread(worker_loop).detach();
}

std::atomic<int64_t> min_unit_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kMinParallelUnit).count()};
std::atomic<int64_t> in_order_batches{0};

// The calling thread's CPU time: on a loaded machine a unit's wall time
// also counts the time the thread waited for a core.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

int parse_threads(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1 << 16) return 0;
  return static_cast<int>(v);
}

int initial_threads() {
  Pool& p = pool();
  int k = p.threads.load();
  if (k == 0) {
    int expected = 0;
    p.threads.compare_exchange_strong(expected, default_num_threads());
    k = p.threads.load();
  }
  return k;
}

}  // namespace

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int default_num_threads() {
  const int from_env = parse_threads(std::getenv("MORVANE_NUM_THREADS"));
  return from_env > 0 ? from_env : affinity_cpus();
}

int num_threads() { return initial_threads(); }

std::chrono::nanoseconds min_parallel_unit() {
  return std::chrono::nanoseconds(min_unit_ns.load(std::memory_order_relaxed));
}

void set_min_parallel_unit(std::chrono::nanoseconds t) {
  min_unit_ns.store(t.count(), std::memory_order_relaxed);
}

int64_t batches_run_in_order() { return in_order_batches.load(std::memory_order_relaxed); }

void set_num_threads(int k) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    p.threads.store(std::max(k, 1));
  }
  p.slot_free.notify_all();
}

Status run_units(int64_t units, const std::function<Status(int64_t)>& unit) {
  const int k = num_threads();
  if (units <= 1 || k == 1) {
    for (int64_t u = 0; u < units; ++u) MORVANE_RETURN_IF_ERROR(unit(u));
    return Status::Ok();
  }
  Pool& p = pool();
  {
    // The first unit tells what the others will cost: units shorter than a
    // hand-off to a worker run on in order here, as with one thread.
    Slot slot(p);
    const std::chrono::nanoseconds start = thread_cpu_time();
    MORVANE_RETURN_IF_ERROR(unit(0));
    if (thread_cpu_time() - start < min_parallel_unit() || units == 2) {
      in_order_batches.fetch_add(1, std::memory_order_relaxed);
      for (int64_t u = 1; u < units; ++u) MORVANE_RETURN_IF_ERROR(unit(u));
      return Status::Ok();
    }
  }
  Job job;
  job.units = units;
  job.unit = &unit;
  job.next.store(1);
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    start_workers(p, k - 1);
    p.jobs.push_back(&job);
  }
  const int64_t helpers_wanted = std::min<int64_t>(k - 1, units - 2);
  for (int64_t h = 0; h < helpers_wanted; ++h) p.work.notify_one();
  run_claimed(p, job);
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    drop_job(p, &job);
  }
  std::unique_lock<std::mutex> job_guard(job.mutex);
  job.helpers_done.wait(job_guard, [&] { return job.helpers == 0; });
  return job.first_failure.load() == kNoFailure ? Status::Ok() : job.failure;
}

}  // namespace morvane::threads
