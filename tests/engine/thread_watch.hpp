// A test that compares results on several thread counts runs each count once
// with shared passes (tq_set_thread_share): every pass split over several
// threads hands each worker it wants a range of its own and waits for it, so
// the run is shared however busy the machine is. A thread_watch turns the
// sharing on for its life and, after each run on more than one thread, checks
// the thread trace: workers ran ranges of it (two of them when it had three
// threads or more, one on two) and no kept range was missed. A pool that never
// hands a worker a range fails here (after the pass's bounded wait). The test
// writes its loop over the counts as
//   for (int threads : watch.counts({1, 2, 8})) { run on `threads`, compare }
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "core/core.hpp"
#include "core/thread_share.hpp"

class thread_watch {
 public:
  thread_watch() : was_shared_(tq_get_thread_share()) { tq_set_thread_share(true); }
  ~thread_watch() { tq_set_thread_share(was_shared_); }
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
      const tq_thread_trace now = tq_get_thread_trace();
      int ran = 0;
      for (std::size_t w = 0; w < now.worker_ranges.size(); ++w)
        ran += now.worker_ranges[w] >
               (w < since_.worker_ranges.size() ? since_.worker_ranges[w] : 0);
      EXPECT_GE(ran, want) << "workers that ran ranges on " << threads << " threads";
      EXPECT_EQ(tq_thread_share_missed(), missed_) << "kept ranges no worker took on " << threads
                                                    << " threads";
      ++at_;
      start();
      return *this;
    }

   private:
    void start() {
      since_ = tq_get_thread_trace();
      missed_ = tq_thread_share_missed();
    }
    thread_watch* w_;
    std::size_t at_;
    tq_thread_trace since_;
    long missed_ = 0;
  };

  // The thread counts to run (not `watched`: a job too small to be sure to
  // split a pass, whose runs are compared without the check).
  thread_watch& counts(std::initializer_list<int> c, bool watched = true) {
    counts_.assign(c.begin(), c.end());
    watched_ = watched;
    return *this;
  }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, counts_.size()); }

 private:
  bool was_shared_;
  std::vector<int> counts_;
  bool watched_ = true;
};
