// Worker threads: every index of a pass is visited exactly once whatever the
// thread count and grain, with and without shared passes; every worker a pass
// wants can take part in it and a shared pass has each of them run a range;
// nested passes run on their caller, errors come back, the workers serve pass
// after pass and a forked child has workers of its own; an ordered pass adds
// each group's items in item order. No check here waits on the scheduler: a
// pass that must be shared is held until its threads have met.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/thread_share.hpp"
#include "thread_watch.hpp"

namespace {

struct ThreadCount : ::testing::Test {
  void TearDown() override {
    tq_set_thread_count(0);
    tq_set_thread_share(false);
  }
};

// A pass of `ranges` ranges, each held until `meet` threads have started
// ranges of it (then kept `linger` longer, time for a thread too many to show
// itself), with nested(thread) run in each range: the pass ends only once that
// many threads took part, however long a woken worker waits for a core. A
// minute without them fails the test and frees the ranges (and later
// meetings wait no more: the pool is broken). Returns the threads that ran
// ranges.
bool g_meeting_failed = false;
template <class Nested>
int threads_meeting(long ranges, int meet, std::chrono::milliseconds linger, const Nested& nested) {
  std::mutex m;
  std::condition_variable met;
  std::vector<std::thread::id> ids;
  bool timed_out = false;
  tq_parallel_for(ranges, 1, [&](long, long) {
    const auto me = std::this_thread::get_id();
    {
      std::unique_lock<std::mutex> lock(m);
      if (std::find(ids.begin(), ids.end(), me) == ids.end()) {
        ids.push_back(me);
        met.notify_all();
      }
      const auto enough = [&] { return timed_out || static_cast<int>(ids.size()) >= meet; };
      const auto wait = g_meeting_failed ? std::chrono::minutes(0) : std::chrono::minutes(1);
      if (!met.wait_for(lock, wait, enough)) {
        timed_out = g_meeting_failed = true;
        met.notify_all();
      }
    }
    nested(me);
    std::this_thread::sleep_for(linger);
  });
  EXPECT_FALSE(timed_out) << "a pass of " << ranges << " ranges waited a minute for " << meet
                          << " threads and had " << ids.size();
  return static_cast<int>(ids.size());
}

int threads_meeting(long ranges, int meet, std::chrono::milliseconds linger) {
  return threads_meeting(ranges, meet, linger, [](std::thread::id) {});
}

TEST_F(ThreadCount, EveryIndexOnceForEveryCountAndGrain) {
  struct Case {
    int threads;
    long n, grain;
  };
  const Case cases[] = {{1, 1000, 1}, {2, 1000, 1}, {8, 1000, 7},  {8, 3, 1},
                        {8, 1, 1},    {3, 17, 100}, {16, 4097, 64}};
  for (bool share : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(share ? "shared passes" : "passes as they come");
    tq_set_thread_share(share);
    tq_set_thread_count(c.threads);
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.n));
    std::atomic<long> shortest{c.n};
    tq_parallel_for(c.n, c.grain, [&](long b, long e) {
      ASSERT_LT(b, e);
      if (e != c.n) {
        long len = e - b, cur = shortest.load();
        while (len < cur && !shortest.compare_exchange_weak(cur, len)) {
        }
      }
      for (long i = b; i < e; ++i) seen[static_cast<std::size_t>(i)]++;
    });
    for (long i = 0; i < c.n; ++i)
      ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1)
          << c.threads << " threads, n " << c.n << ", index " << i;
    // Every range but the last is at least one grain long.
    EXPECT_GE(shortest.load(), std::min(c.grain, c.n));
  }
  tq_parallel_for(0, 1, [](long, long) { FAIL() << "an empty pass runs nothing"; });
}

// Every worker a pass wants can take a range of it, as the pool hands them
// out (no shared passes): each pass below can only end once all its threads
// have run a range, so a pool that leaves a worker out hangs it (for the
// bounded wait) and fails. A pass nested in a range runs on that range's
// thread.
TEST_F(ThreadCount, EveryWorkerOfAPassCanTakePartAndNestedPassesStayOnTheirThread) {
  for (int threads : {2, 4, 8, 16}) {
    tq_set_thread_count(threads);
    EXPECT_EQ(tq_get_thread_count(), threads);
    std::atomic<int> nested_foreign{0};
    EXPECT_EQ(threads_meeting(8L * threads, threads, std::chrono::milliseconds(0),
                              [&](std::thread::id me) {
                                tq_parallel_for(16, 1, [&](long, long) {
                                  if (std::this_thread::get_id() != me) nested_foreign++;
                                });
                              }),
              threads);
    EXPECT_EQ(nested_foreign.load(), 0) << threads << " threads";
    if (HasFailure()) return;
  }
}

// Shared passes, short ones in a row: every worker a pass wants runs a range
// of each (as the thread trace counts them), none is missed, and each index
// is visited once; a pass that wants fewer workers leaves the others out.
TEST_F(ThreadCount, ASharedPassHasEachWantedWorkerRunARange) {
  tq_set_thread_share(true);
  constexpr int kPasses = 200;
  for (int threads : {2, 3, 8}) {
    tq_set_thread_count(threads);
    for (long n : {static_cast<long>(threads), 1000L}) {
      const tq_thread_trace before = tq_get_thread_trace();
      const long missed = tq_thread_share_missed();
      std::atomic<long> visited{0};
      for (int k = 0; k < kPasses; ++k)
        tq_parallel_for(n, 1, [&](long b, long e) { visited += e - b; });
      const tq_thread_trace after = tq_get_thread_trace();
      EXPECT_EQ(visited.load(), kPasses * n);
      EXPECT_EQ(tq_thread_share_missed(), missed);
      ASSERT_GE(after.worker_ranges.size(), static_cast<std::size_t>(threads - 1));
      for (int w = 0; w < threads - 1; ++w) {
        const auto u = static_cast<std::size_t>(w);
        const long then = u < before.worker_ranges.size() ? before.worker_ranges[u] : 0;
        EXPECT_GE(after.worker_ranges[u] - then, kPasses)
            << "worker " << w << " on " << threads << " threads, " << n << " items";
      }
    }
  }
  // Two threads of eight: the workers after the first run nothing.
  tq_set_thread_count(8);
  const tq_thread_trace before = tq_get_thread_trace();
  for (int k = 0; k < kPasses; ++k) tq_parallel_for(2, 1, [](long, long) {});
  const tq_thread_trace after = tq_get_thread_trace();
  EXPECT_GE(after.worker_ranges[0] - before.worker_ranges[0], kPasses);
  for (std::size_t w = 1; w < after.worker_ranges.size(); ++w)
    EXPECT_EQ(after.worker_ranges[w], w < before.worker_ranges.size() ? before.worker_ranges[w] : 0)
        << "worker " << w;
}

TEST_F(ThreadCount, AnExceptionComesBackAfterEveryThreadStops) {
  for (bool share : {false, true})
  for (int threads : {1, 4}) {
    tq_set_thread_share(share);
    tq_set_thread_count(threads);
    std::atomic<int> inside{0};
    EXPECT_THROW(tq_parallel_for(100, 1,
                                 [&](long b, long e) {
                                   inside++;
                                   if (b <= 37 && 37 < e) {
                                     inside--;
                                     throw std::runtime_error("row 37");
                                   }
                                   std::this_thread::sleep_for(std::chrono::microseconds(200));
                                   inside--;
                                 }),
                 std::runtime_error);
    // No range is still running when the error reaches the caller.
    EXPECT_EQ(inside.load(), 0);
  }
}

// The workers wait between passes (many passes in a row, thread counts up
// and down); a forked child, as a death test is, has none of them and runs
// its passes on workers of its own.
TEST_F(ThreadCount, WorkersServeManyPassesAndAForkedChildStartsItsOwn) {
  long want = 0;
  for (long i = 0; i < 1000; ++i) want += i;
  std::atomic<long> sum{0};
  auto pass = [&sum] {
    tq_parallel_for(1000, 1, [&sum](long b, long e) {
      for (long i = b; i < e; ++i) sum += i;
    });
  };
  for (int k = 0; k < 200; ++k) {
    tq_set_thread_count(1 + k % 8);
    pass();
  }
  EXPECT_EQ(sum.load(), 200 * want);
  tq_set_thread_count(4);
  EXPECT_EXIT(
      {
        sum = 0;
        for (int k = 0; k < 20; ++k) pass();
        std::exit(sum.load() == 20 * want ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

// Passes too short for the workers to keep up with: a worker that wakes late
// finds its pass over and never runs a range of it after the caller has
// gone on (each pass checks that its ranges run while it is the current one).
TEST_F(ThreadCount, ALateWorkerNeverRunsAFinishedPass) {
  std::atomic<long> current{0};
  std::atomic<long> stale{0}, visited{0};
  for (long k = 1; k <= 20000; ++k) {
    tq_set_thread_count(2 + static_cast<int>(k % 7));
    current.store(k);
    tq_parallel_for(1 + k % 3, 1, [&, k](long b, long e) {
      if (current.load() != k) stale++;
      visited += e - b;
    });
    current.store(-k);
  }
  EXPECT_EQ(stale.load(), 0);
  long want = 0;
  for (long k = 1; k <= 20000; ++k) want += 1 + k % 3;
  EXPECT_EQ(visited.load(), want);
}

// A fork right after the first pass of a process, while its workers are
// still starting one another: the child is not left a lock held by a thread
// it does not have (it would hang, under the sanitizer at its exit). Each
// round is a fresh process whose pool starts from nothing.
TEST(ThreadFork, AForkWhileWorkersStartLeavesTheChildWhole) {
  EXPECT_EXIT(
      {
        int bad = 0;
        for (int round = 0; round < 20 && bad == 0; ++round) {
          const pid_t child = fork();
          if (child == 0) {
            tq_set_thread_count(8);
            std::atomic<long> sum{0};
            tq_parallel_for(16, 1, [&sum](long b, long e) { sum += e - b; });
            const pid_t grandchild = fork();
            if (grandchild == 0) {
              alarm(20);
              tq_parallel_for(16, 1, [&sum](long b, long e) { sum += e - b; });
              std::exit(sum.load() == 32 ? 0 : 5);
            }
            int status = 0;
            if (waitpid(grandchild, &status, 0) != grandchild) std::_Exit(6);
            std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 7);
          }
          int status = 0;
          if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            bad = 1;
        }
        std::exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

// An ordered pass: every group takes its items one at a time in item order,
// whatever the thread count, so a floating-point sum kept per group is the
// one-thread sum bit for bit; each item is made once, before its adds, on
// the worker that adds it; a throwing item comes back without a hang.
TEST_F(ThreadCount, AnOrderedPassAddsEachGroupInItemOrder) {
  // Each item takes some tens of microseconds to make, so that the threads'
  // items overlap and wait for their turns.
  const long n = 400;
  auto slow = [](long item) {
    double x = static_cast<double>(item);
    for (int j = 0; j < 30000; ++j) x = x * 0.9999 + 1.0;
    return x;
  };
  const int ngroup = 3;
  auto term = [](long item, int group) { return 1.0 / (3.0 + item * 7 % 101 + group); };
  double serial[ngroup] = {};
  for (int group = 0; group < ngroup; ++group)
    for (long item = 0; item < n; ++item) serial[group] += term(item, group);
  thread_watch watch;
  for (int threads : watch.counts({1, 2, 3, 8, 16})) {
    tq_set_thread_count(threads);
    const int nworker = tq_ordered_workers(n);
    EXPECT_EQ(nworker, threads);
    std::vector<long> made_item(static_cast<std::size_t>(nworker), -1);
    std::vector<std::atomic<int>> made(static_cast<std::size_t>(n));
    std::vector<std::vector<long>> order(ngroup);
    std::vector<double> sum(ngroup, 0.0);
    std::atomic<int> bad_add{0};
    tq_parallel_ordered(
        n, nworker, ngroup,
        [&](int w, long item) {
          made[static_cast<std::size_t>(item)]++;
          made_item[static_cast<std::size_t>(w)] = slow(item) > 0.0 ? item : -2;
        },
        [&](int w, long item, int group) {
          if (made_item[static_cast<std::size_t>(w)] != item) bad_add++;
          order[static_cast<std::size_t>(group)].push_back(item);
          sum[static_cast<std::size_t>(group)] += term(item, group);
        });
    EXPECT_EQ(bad_add.load(), 0) << threads << " threads";
    for (long item = 0; item < n; ++item) ASSERT_EQ(made[static_cast<std::size_t>(item)].load(), 1);
    for (int group = 0; group < ngroup; ++group) {
      std::vector<long> expect(static_cast<std::size_t>(n));
      for (long item = 0; item < n; ++item) expect[static_cast<std::size_t>(item)] = item;
      EXPECT_EQ(order[static_cast<std::size_t>(group)], expect) << threads << " threads";
      EXPECT_EQ(sum[static_cast<std::size_t>(group)], serial[group]) << threads << " threads";
    }
  }
  tq_set_thread_count(8);
  EXPECT_EQ(tq_ordered_workers(3), 3);
  EXPECT_EQ(tq_ordered_workers(0), 1);
  for (int threads : {1, 4}) {
    tq_set_thread_count(threads);
    EXPECT_THROW(tq_parallel_ordered(
                     64, tq_ordered_workers(64), 2, [](int, long) {},
                     [](int, long item, int) {
                       if (item == 5) throw std::runtime_error("item 5");
                     }),
                 std::runtime_error);
  }
}

// A cap holds the passes in its scope to its count (the tighter of nested
// caps), and the count is back when the scope ends; the threads a job warrants
// run from 1 to the thread count.
TEST_F(ThreadCount, CapsLimitThePassesInTheirScope) {
  tq_set_thread_count(6);
  // Each pass runs on the count in force: it waits for that many threads, then
  // gives a thread too many some milliseconds to come in.
  auto threads_seen = [](int meet) {
    return threads_meeting(96, meet, std::chrono::milliseconds(1));
  };
  {
    const tq_thread_cap cap(2);
    EXPECT_EQ(tq_get_thread_count(), 2);
    EXPECT_EQ(threads_seen(2), 2);
    {
      const tq_thread_cap looser(5);
      EXPECT_EQ(threads_seen(2), 2);
      const tq_thread_cap tighter(1);
      EXPECT_EQ(threads_seen(1), 1);
    }
    EXPECT_EQ(threads_seen(2), 2);
  }
  EXPECT_EQ(tq_get_thread_count(), 6);
  EXPECT_EQ(threads_seen(6), 6);
  struct Case {
    double work, per_thread;
    int want;
  } cases[] = {{0, 10, 1},  {5, 10, 1},  {25, 10, 2}, {1e12, 10, 6},
               {60, 10, 6}, {59, 10, 5}, {10, 0, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(tq_threads_for_work(c.work, c.per_thread), c.want) << c.work << " " << c.per_thread;
}

}  // namespace

// A job started under taskset (or in a container's CPU set) counts the cores
// it may run on, not the machine's: the child narrows its own set.
TEST(ThreadCores, TheDefaultCountFollowsTheProcessCpuSet) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(tq_available_cores(), std::min(CPU_COUNT(&all), 256));
  EXPECT_EXIT(
      {
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::exit(2);
        std::exit(tq_available_cores() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
