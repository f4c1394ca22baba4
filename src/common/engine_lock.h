// A reader/writer lock that lets a waiting writer in before new readers.
// The extension calls share an engine (readers); the float64 calls, the NumPy
// functions and the cache controls use it alone (writers). std::shared_mutex
// is glibc's rwlock, which prefers readers: eight threads of overlapping
// calls would keep clear_cache() waiting for ever.
//
// A thread must not take it shared twice: a writer arriving in between would
// wait for the first share while the second waits for the writer.
#pragma once

#include <condition_variable>
#include <mutex>

namespace morvane {

class EngineLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++writers_waiting_;
    writer_gate_.wait(guard, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      writer_active_ = false;
    }
    writer_gate_.notify_one();
    reader_gate_.notify_all();
  }

  void lock_shared() {
    std::unique_lock<std::mutex> guard(mutex_);
    reader_gate_.wait(guard, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }

  void unlock_shared() {
    bool last;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) writer_gate_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reader_gate_;
  std::condition_variable writer_gate_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace morvane
