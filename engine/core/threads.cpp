// Worker threads for passes whose items are independent (FFT rows and columns,
// coefficient placement, map rows). Threads are started for each pass and
// joined at its end: a pass is long next to a thread start, and no thread
// outlives a pass, so nothing is left running across a fork (the death
// tests), a fatal stop or the engine's teardown.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/core.hpp"

namespace {

constexpr int kMaxThreads = 256;

int g_override = 0;
thread_local bool t_in_pass = false;

int machine_cores() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, kMaxThreads));
}

int environment_threads() {
  static const int n = [] {
    const char* e = std::getenv("TOLVEK_THREADS");
    if (e == nullptr || *e == '\0') return machine_cores();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(e, &end, 10);
    if (errno != 0 || end == e || *end != '\0' || v < 1 || v > kMaxThreads) {
      std::fprintf(stderr,
                   "TOLVEK_THREADS=\"%.40s\" is not a thread count from 1 to %d; using %d\n", e,
                   kMaxThreads, machine_cores());
      return machine_cores();
    }
    return static_cast<int>(v);
  }();
  return n;
}

}  // namespace

int tq_get_thread_count() { return g_override > 0 ? g_override : environment_threads(); }

void tq_set_thread_count(int n) { g_override = std::clamp(n, 0, kMaxThreads); }

void tq_parallel_for(long n, long grain, const std::function<void(long, long)>& fn) {
  if (n <= 0) return;
  grain = std::max(grain, 1L);
  const long nchunk_min = (n + grain - 1) / grain;
  const int nthread =
      t_in_pass ? 1 : static_cast<int>(std::min<long>(tq_get_thread_count(), nchunk_min));
  if (nthread <= 1) {
    fn(0, n);
    return;
  }
  // Ranges handed out in turn from a counter, several per thread so that
  // uneven rows even out; which thread takes a range changes nothing.
  const long chunk = std::max(grain, n / (static_cast<long>(nthread) * 8));
  std::atomic<long> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&] {
    t_in_pass = true;
    try {
      for (;;) {
        const long b = next.fetch_add(chunk, std::memory_order_relaxed);
        if (b >= n) break;
        fn(b, std::min(n, b + chunk));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(n, std::memory_order_relaxed);
    }
    t_in_pass = false;
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(nthread - 1));
  for (int t = 1; t < nthread; ++t) {
    // A thread the system refuses leaves its share to the others.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}
