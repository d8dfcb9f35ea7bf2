// Worker threads for passes whose items are independent (FFT rows and columns,
// coefficient placement, map rows, reflections), and ordered sums over such
// items. The workers are started at
// the first pass that needs them and then wait between passes: starting
// threads for every pass costs more than many passes do (a fit evaluates its
// target hundreds of times). A pass hands its ranges out, the calling thread
// takes its share, and the call returns when every worker that took part is
// done (a worker still starting does not hold a short pass up), so between
// passes the workers only wait; they hold no engine memory and do no work,
// so a fatal stop or the engine's teardown leaves nothing half-done. A forked child (the death tests) starts workers of its own.
// Passes are started by one thread at a time, the engine's. A test that
// compares thread counts shares its passes (core/thread_share.hpp): each
// worker a pass wants gets a range kept for it, and the call waits for it.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/temporaries.hpp"
#include "core/thread_share.hpp"

namespace {

constexpr int kMaxThreads = 256;

int g_override = 0;
int g_cap = 0;  // tq_thread_cap's limit in force, 0 for none
int g_share = -1;  // tq_set_thread_share's choice, -1 for TOLVEK_THREAD_SHARE's
thread_local bool t_in_pass = false;

// TOLVEK_THREAD_TRACE=1: what the threads did, said on standard error when
// the process ends (the tests of the programs' thread counts read it). It
// only counts: the passes run as they do without it.
std::atomic<int> g_traced_created{0};      // workers the system started
std::atomic<long> g_traced_passes{0};      // passes split over several threads
std::atomic<long> g_traced_ranges{0};      // ranges the workers ran
std::atomic<long> g_traced_worker_ranges[kMaxThreads];  // the same by worker
std::atomic<long> g_traced_missed{0};  // shared ranges the caller ran for a late worker

void say_thread_trace() {
  int ran = 0;
  for (const auto& w : g_traced_worker_ranges) ran += w.load() > 0;
  std::fprintf(stderr,
               "TOLVEK_THREAD_TRACE: %d worker threads created, %ld passes on more than one "
               "thread, %ld ranges run by the workers, %d workers ran ranges, %ld shared "
               "ranges missed\n",
               g_traced_created.load(), g_traced_passes.load(), g_traced_ranges.load(), ran,
               g_traced_missed.load());
}

void trace_threads_if_asked() {
  static const bool asked = [] {
    const char* e = std::getenv("TOLVEK_THREAD_TRACE");
    const bool on = e != nullptr && std::strcmp(e, "1") == 0;
    if (on) std::atexit(say_thread_trace);
    return on;
  }();
  (void)asked;
}

// The cores the process may run on: a job started under taskset or in a
// container with a CPU set must not put a thread on every core of the machine.
int machine_cores() { return tq_available_cores(); }

int environment_threads() {
  static const int n = [] {
    const char* e = std::getenv("TOLVEK_THREADS");
    if (e == nullptr || *e == '\0') return machine_cores();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(e, &end, 10);
    if (errno != 0 || end == e || *end != '\0' || v < 1 || v > kMaxThreads) {
      tq_warn("TOLVEK_THREADS=\"%.40s\" is not a thread count from 1 to %d; using %d", e,
              kMaxThreads, machine_cores());
      return machine_cores();
    }
    return static_cast<int>(v);
  }();
  return n;
}

bool sharing() {
  static const bool asked = [] {
    const char* e = std::getenv("TOLVEK_THREAD_SHARE");
    return e != nullptr && std::strcmp(e, "1") == 0;
  }();
  return g_share >= 0 ? g_share != 0 : asked;
}

// How long a shared pass waits for a worker to take its range: a worker
// that has not come by then is lost (the pool is broken), not late.
constexpr auto kShareWait = std::chrono::seconds(60);

// A pause in a short wait for another thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Pauses a waiting thread watches for its event before it sleeps (some tens
// of microseconds): a fit's passes follow one another closely, and a worker
// that is still awake takes the next one without being woken.
constexpr int kSpin = 4000;

void* serve_pool(void* p);

// The workers and the pass they share. Made on first use and never freed:
// the workers wait on it until the process ends.
//
// A worker takes part in a pass only if it arrives while the pass is open,
// and the caller waits only for the workers inside it: a worker still
// starting (or still asleep) when the caller has taken every range is not
// waited for. The workers in a pass are counted in `inside`; a worker counts
// itself in and then looks at the pass number again, and the caller marks a
// pass as being set up before it waits for that count to reach 0, so no
// worker reads a pass's fields while the next one writes them (each side
// writes, then reads the other's value, in one total order).
struct pool {
  std::mutex m;
  std::condition_variable wake, done;
  int nworker = 0;   // workers started or being started
  int target = 0;    // workers the passes so far have asked for
  int spawning = 0;  // thread starts under way
  int started = 0;   // workers running: each takes the next index (while
                     // started < nworker, the newest will start the next)
  std::condition_variable settled;  // a start ended or a worker began to run
  // The latest pass's number (twice the count of passes; odd while the next
  // one is being set up) and the workers 0 .. wanted - 1 that may take part.
  std::atomic<std::uint64_t> pass{0};
  std::atomic<int> wanted{0};
  std::atomic<int> inside{0};
  const std::function<void(long, long)>* fn = nullptr;
  long n = 0, chunk = 1;
  std::atomic<long> next{0};
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  // A shared pass (tq_set_thread_share) keeps its first `kept` ranges for
  // the workers of those numbers, one each; the counter starts after them.
  int kept = 0;
  std::atomic<bool> claimed[kMaxThreads];

  // Runs kept range r unless another thread has taken it.
  bool run_kept(int r) {
    if (claimed[r].exchange(true, std::memory_order_acq_rel)) return false;
    const long b = r * chunk;
    if (!failed.load(std::memory_order_relaxed)) (*fn)(b, std::min(n, b + chunk));
    return true;
  }

  // Ranges of the current pass: the worker's kept range (`index` -1 for the
  // caller, which has none), then ranges taken in turn from the counter until
  // none is left; which thread takes a range changes nothing. Returns the
  // count of ranges run.
  long work(int index) {
    t_in_pass = true;
    long ran = 0;
    try {
      if (index >= 0 && index < kept) ran += run_kept(index);
      for (;;) {
        const long b = next.fetch_add(chunk, std::memory_order_relaxed);
        if (b >= n) break;
        (*fn)(b, std::min(n, b + chunk));
        ++ran;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(m);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
      next.store(n, std::memory_order_relaxed);
    }
    t_in_pass = false;
    return ran;
  }

  // The caller of a shared pass, its own ranges run: waits for each kept
  // range to be taken, and past kShareWait runs it itself, saying so (the
  // pass stays whole, and the trace's count of missed ranges fails the test).
  // Once a range was missed the pool is known to be broken, and later passes
  // do not wait again.
  void wait_for_kept() {
    const auto deadline = std::chrono::steady_clock::now() +
                          (g_traced_missed.load(std::memory_order_relaxed) == 0
                               ? std::chrono::steady_clock::duration(kShareWait)
                               : std::chrono::steady_clock::duration::zero());
    for (int r = 0; r < kept; ++r) {
      for (int spin = 0; !claimed[r].load(std::memory_order_acquire); ++spin) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (std::chrono::steady_clock::now() < deadline) {
          if (spin < kSpin)
            cpu_relax();
          else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        if (g_traced_missed.fetch_add(1, std::memory_order_relaxed) == 0)
          std::fprintf(stderr,
                       "TOLVEK_THREAD_SHARE: worker %d took no range of a pass in %lld s; "
                       "later passes wait for none\n",
                       r, static_cast<long long>(kShareWait.count()));
        t_in_pass = true;
        try {
          run_kept(r);
        } catch (...) {
          std::lock_guard<std::mutex> lock(m);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
        t_in_pass = false;
        break;
      }
    }
  }

  void leave() {
    if (inside.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(m);
      done.notify_one();
    }
  }

  // Waits until no worker is inside a pass.
  void wait_until_out() {
    for (int spin = 0; spin < kSpin && inside.load(std::memory_order_seq_cst) != 0; ++spin)
      cpu_relax();
    if (inside.load(std::memory_order_seq_cst) == 0) return;
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return inside.load(std::memory_order_seq_cst) == 0; });
  }

  // Starts one more worker if the passes want more and none is starting
  // already: each new worker starts the next, so the engine's thread pays
  // for one start, not for all of them. A thread the system refuses leaves
  // its share to the others.
  void grow() {
    {
      std::lock_guard<std::mutex> lock(m);
      if (started < nworker || nworker >= target) return;
      ++nworker;
      ++spawning;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    bool ok = false;
    {
      // A worker is born with the stop signals held, so that they reach the
      // engine's thread alone, which holds them while it makes and notes a
      // temporary (a worker taking one then would remove the files before
      // the name is noted).
      const tq::stop_signals_held held;
      ok = pthread_create(&id, &attr, serve_pool, this) == 0;
    }
    pthread_attr_destroy(&attr);
    if (ok) g_traced_created.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m);
    --spawning;
    if (!ok) {
      --nworker;
      target = nworker;
    }
    settled.notify_all();
  }

  // Holds the lock once no thread is being started: a thread start in
  // flight when the process forks could leave the child a lock of the
  // system's (or a sanitizer's) held by a thread it does not have.
  void lock_settled() {
    std::unique_lock<std::mutex> lock(m);
    settled.wait(lock, [&] { return spawning == 0 && started == nworker; });
    lock.release();
  }

  void serve() {
    std::uint64_t seen = 0;
    int index;
    {
      std::lock_guard<std::mutex> lock(m);
      index = started++;
      settled.notify_all();
    }
    grow();
    auto posted = [&] {
      const std::uint64_t now = pass.load(std::memory_order_acquire);
      return now != seen && now % 2 == 0;
    };
    for (;;) {
      for (int spin = 0; spin < kSpin && !posted(); ++spin) cpu_relax();
      if (!posted()) {
        std::unique_lock<std::mutex> lock(m);
        wake.wait(lock, posted);
      }
      const std::uint64_t now = pass.load(std::memory_order_acquire);
      if (now % 2 != 0 || now == seen) continue;
      inside.fetch_add(1, std::memory_order_seq_cst);
      if (pass.load(std::memory_order_seq_cst) != now) {
        // The next pass is being set up: this one is over.
        leave();
        continue;
      }
      seen = now;
      if (index < wanted.load(std::memory_order_relaxed)) {
        const long ran = work(index);
        g_traced_ranges.fetch_add(ran, std::memory_order_relaxed);
        if (index < kMaxThreads)
          g_traced_worker_ranges[index].fetch_add(ran, std::memory_order_relaxed);
      }
      leave();
    }
  }
};

pool* g_pool = nullptr;
pool* g_left_behind = nullptr;  // a forked child's copy of the parent's pool

// The workers are plain threads holding nothing on the heap: a forked child,
// which has none of them, has nothing of theirs left over.
void* serve_pool(void* p) {
  static_cast<pool*>(p)->serve();
  return nullptr;
}

// Around a fork no worker holds the pool's lock and no worker is being
// started; the child has none of the parent's workers, so it leaves the
// parent's pool behind and makes its own.
void before_fork() {
  if (g_pool) g_pool->lock_settled();
}
void after_fork_parent() {
  if (g_pool) g_pool->m.unlock();
}
void after_fork_child() {
  if (g_pool) g_left_behind = g_pool;
  g_pool = nullptr;
}

pool& the_pool() {
  if (!g_pool) {
    static const bool registered = [] {
      pthread_atfork(before_fork, after_fork_parent, after_fork_child);
      return true;
    }();
    (void)registered;
    g_pool = new pool;
  }
  return *g_pool;
}

}  // namespace

int tq_available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::min(n, kMaxThreads);
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, kMaxThreads));
}

int tq_get_thread_count() {
  const int n = g_override > 0 ? g_override : environment_threads();
  return g_cap > 0 ? std::min(n, g_cap) : n;
}

void tq_set_thread_count(int n) {
  g_override = std::clamp(n, 0, kMaxThreads);
}

void tq_set_thread_share(bool on) { g_share = on ? 1 : 0; }

bool tq_get_thread_share() { return sharing(); }

long tq_thread_share_missed() { return g_traced_missed.load(); }

tq_thread_cap::tq_thread_cap(int n) : previous_(g_cap) {
  if (n > 0 && (g_cap == 0 || n < g_cap)) g_cap = n;
}

tq_thread_cap::~tq_thread_cap() { g_cap = previous_; }

int tq_threads_for_work(double work, double per_thread) {
  const int count = tq_get_thread_count();
  if (!(work > 0.0) || !(per_thread > 0.0)) return 1;
  const double n = work / per_thread;
  return n >= count ? count : std::max(1, static_cast<int>(n));
}

void tq_parallel_for(long n, long grain, const std::function<void(long, long)>& fn) {
  if (n <= 0) return;
  grain = std::max(grain, 1L);
  const long nchunk_min = (n + grain - 1) / grain;
  const int nthread =
      t_in_pass ? 1 : static_cast<int>(std::min<long>(tq_get_thread_count(), nchunk_min));
  trace_threads_if_asked();
  tq_simd_level();  // said (a bad TOLVEK_SIMD) on this thread before any kernel asks on a worker
  if (nthread <= 1) {
    fn(0, n);
    return;
  }
  g_traced_passes.fetch_add(1, std::memory_order_relaxed);
  pool& p = the_pool();
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.target = std::max(p.target, nthread - 1);
  }
  p.grow();
  // Set up the pass once no worker is inside the last one (a late one only
  // finds it closed and leaves).
  p.pass.fetch_add(1, std::memory_order_seq_cst);  // odd: being set up
  p.wait_until_out();
  p.wanted.store(nthread - 1, std::memory_order_relaxed);
  p.fn = &fn;
  p.n = n;
  // Several ranges per thread, so that uneven rows even out.
  p.chunk = std::max(grain, n / (static_cast<long>(nthread) * 8));
  p.error = nullptr;
  p.failed.store(false, std::memory_order_relaxed);
  // There are at least nthread ranges (each at least a grain long).
  p.kept = sharing() ? static_cast<int>(std::min<long>(nthread - 1, (n + p.chunk - 1) / p.chunk))
                     : 0;
  for (int r = 0; r < p.kept; ++r) p.claimed[r].store(false, std::memory_order_relaxed);
  p.next.store(p.kept * p.chunk, std::memory_order_relaxed);
  p.pass.fetch_add(1, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.wake.notify_all();
  }
  p.work(-1);
  p.wait_for_kept();
  // Every range is taken: wait for the workers still running theirs.
  p.wait_until_out();
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(p.m);
    error = p.error;
    p.error = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

tq_thread_trace tq_get_thread_trace() {
  tq_thread_trace t;
  t.created = g_traced_created.load();
  t.passes = g_traced_passes.load();
  t.ranges = g_traced_ranges.load();
  t.worker_ranges.resize(static_cast<std::size_t>(std::min(t.created, kMaxThreads)));
  for (std::size_t w = 0; w < t.worker_ranges.size(); ++w)
    t.worker_ranges[w] = g_traced_worker_ranges[w].load();
  return t;
}

int tq_ordered_workers(long n) {
  if (n <= 0) return 1;
  return static_cast<int>(std::min<long>(t_in_pass ? 1 : tq_get_thread_count(), n));
}

void tq_parallel_ordered(long n, int nworker, int ngroup,
                         const std::function<void(int, long)>& make,
                         const std::function<void(int, long, int)>& add) {
  if (n <= 0) return;
  nworker = std::max(1, nworker);
  // What the threads write to, each on cache lines of its own (a line that
  // one thread writes and others read is passed between their caches at
  // every write): the items each group has added, and the item handed out
  // next.
  struct alignas(64) counter {
    std::atomic<long> v{0};
  };
  std::vector<counter> added(static_cast<std::size_t>(std::max(ngroup, 0)));
  counter next;
  // A worker whose make or add throws leaves its item's turn untaken: the
  // others stop waiting for it, and tq_parallel_for brings the error back.
  std::atomic<bool> failed{false};
  tq_parallel_for(nworker, 1, [&](long w0, long w1) {
    for (long w = w0; w < w1; ++w) {
      const int worker = static_cast<int>(w);
      for (long item = next.v.fetch_add(1); item < n; item = next.v.fetch_add(1)) {
        try {
          make(worker, item);
          for (int group = 0; group < ngroup; ++group) {
            // The items before this one are held by threads at work on them
            // (they are handed out in order), so the turn comes.
            std::atomic<long>& turn = added[static_cast<std::size_t>(group)].v;
            for (int spin = 0; turn.load(std::memory_order_acquire) != item; ++spin) {
              if (failed.load(std::memory_order_relaxed)) return;
              if (spin < 100)
                cpu_relax();
              else
                std::this_thread::yield();
            }
            add(worker, item, group);
            turn.store(item + 1, std::memory_order_release);
          }
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
          throw;
        }
      }
    }
  });
}
