// A test that compares results on several thread counts shows that the
// workers did share the work: a thread_watch reads the thread trace around
// each run, and a run on more than one thread counts only when workers ran
// ranges of it (two of them when it had three threads or more, one on two).
// The pool does nothing to make this so: a short run on a busy machine can
// end before a woken worker comes in, so a count whose run was not shared is
// run again, up to kTries times, and then fails. A pool that never hands a
// worker a range fails here. The test writes its loop over the counts as
//   for (int threads : watch.counts({1, 2, 8})) { run on `threads`, compare }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/core.hpp"

class thread_watch {
 public:
  static constexpr int kTries = 20;

  thread_watch() = default;
  thread_watch(const thread_watch&) = delete;
  thread_watch& operator=(const thread_watch&) = delete;

  class iterator {
   public:
    iterator(thread_watch* w, std::size_t at) : w_(w), at_(at) { start(); }
    int operator*() const { return w_->counts_[at_]; }
    bool operator!=(const iterator& o) const { return at_ != o.at_; }
    iterator& operator++() {
      const int threads = w_->counts_[at_];
      const int want = !w_->watched_ ? 0 : threads >= 3 ? 2 : threads - 1;
      const int ran = workers_since(since_);
      // A failed check in the run ends the count: running it again would
      // only say the same.
      if (ran < want && ++tries_ < kTries && !::testing::Test::HasFailure()) {
        since_ = tq_get_thread_trace();
        return *this;
      }
      EXPECT_GE(ran, want) << "workers that ran ranges on " << threads << " threads, in the last of "
                           << tries_ + (ran < want ? 0 : 1) << " runs";
      ++at_;
      start();
      return *this;
    }

   private:
    void start() {
      since_ = tq_get_thread_trace();
      tries_ = 0;
    }
    thread_watch* w_;
    std::size_t at_;
    tq_thread_trace since_;
    int tries_ = 0;
  };

  // The thread counts to run, each run again until it was shared (each run
  // once when not `watched`: a job too small to share).
  thread_watch& counts(std::initializer_list<int> c, bool watched = true) {
    counts_.assign(c.begin(), c.end());
    watched_ = watched;
    return *this;
  }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, counts_.size()); }

 private:
  static int workers_since(const tq_thread_trace& then) {
    const tq_thread_trace now = tq_get_thread_trace();
    int n = 0;
    for (std::size_t w = 0; w < now.worker_ranges.size(); ++w)
      n += now.worker_ranges[w] > (w < then.worker_ranges.size() ? then.worker_ranges[w] : 0);
    return n;
  }
  std::vector<int> counts_;
  bool watched_ = true;
};
