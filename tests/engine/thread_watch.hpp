// A test that compares results on several thread counts shows that the
// workers did share the work: a thread_watch reads the thread trace around
// the runs. After each run on more than one thread a worker must have run
// ranges of it, and by the end of the watch at least two workers must have
// (when a run had three threads or more). The pool does nothing to make this
// so: the test gives its passes enough items (ranges that each take a while)
// that the calling thread cannot take them all before a woken worker comes
// in, so a pool that never hands a range to a worker fails here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/core.hpp"

class thread_watch {
 public:
  thread_watch() : start_(tq_get_thread_trace()), last_(start_) {}
  ~thread_watch() {
    if (most_threads_ >= 3) {
      EXPECT_GE(workers_since(start_), 2) << "workers that ran ranges on up to " << most_threads_
                                          << " threads";
    }
  }
  thread_watch(const thread_watch&) = delete;
  thread_watch& operator=(const thread_watch&) = delete;

  // The workers that ran ranges since the last look, on `threads` threads.
  int workers_that_ran(int threads) {
    most_threads_ = std::max(most_threads_, threads);
    const int n = workers_since(last_);
    last_ = tq_get_thread_trace();
    return n;
  }

 private:
  static int workers_since(const tq_thread_trace& then) {
    const tq_thread_trace now = tq_get_thread_trace();
    int n = 0;
    for (std::size_t w = 0; w < now.worker_ranges.size(); ++w)
      n += now.worker_ranges[w] > (w < then.worker_ranges.size() ? then.worker_ranges[w] : 0);
    return n;
  }
  tq_thread_trace start_, last_;
  int most_threads_ = 0;
};

// After a run on `threads` threads: a worker ran ranges of it (none of one).
#define EXPECT_WORKERS_RAN(watch, threads)                                          \
  EXPECT_GE((watch).workers_that_ran(threads), (threads) > 1 ? 1 : 0)               \
      << "workers that ran ranges on " << (threads) << " threads"
