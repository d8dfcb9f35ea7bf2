// The memory monitor: every engine block is registered under a tag so that
// current and peak memory can be reported and teardown frees what owners left.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <unistd.h>

#include "core/internal.hpp"
#include "core/record_start.hpp"

namespace {

constexpr int kBuckets = 500;

struct registry_node {
  char* tag;
  void* block;
  std::size_t size;    // 64-bit: blocks of 4 GiB and more are counted exactly
  std::size_t mapped;  // a huge block's own mapping (whole huge pages), else 0
  registry_node* next;
};

// Where allocation and free events are recorded, when a test asks for it.
std::vector<std::string>* g_trace = nullptr;

// Blocks their owners left registered when the last monitor was deleted.
std::uint64_t g_leftover = 0;

// The bucket of a block is its distance from this object, modulo 500.
const char g_anchor = 0;

int xmalloc_bucket(const void* p) {
  std::int64_t d = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)) -
                   static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&g_anchor));
  std::uint64_t a = d < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(d)
                          : static_cast<std::uint64_t>(d);
  return static_cast<int>(a % kBuckets);
}

}  // namespace

struct tqmemmonitor {
  registry_node** registry = nullptr;  // kBuckets chain heads, made on first use
  std::uint64_t current = 0;
  std::uint64_t peak = 0;
  std::uint64_t nblocks = 0;
};

namespace {

tqmemmonitor* monitor_or_die(const char* name) {
  tqmemmonitor* m = tq_get_tqmemmonitor();
  return tq_need(m, name, "tolvek memory monitor has not been set up yet\n");
}

// Gives a block back to the system: a huge block's own mapping, or the heap's.
void release_block(void* block, std::size_t mapped) {
  if (mapped) {
#if defined(__linux__)
    munmap(block, mapped);
#endif
    return;
  }
  std::free(block);
}

// The monitor without any message, for quiet checks (null when none).
tqmemmonitor* monitor_quiet() {
  return tq_tolvek_exists() ? tq_get_tqmemmonitor() : nullptr;
}

}  // namespace

char* strdump(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (!c) tq_fail("strdump():", "failed to dump the string %s \n", text);
  std::memcpy(c, text, n);
  return c;
}

void tq_new_tqmemmonitor() {
  tqmemmonitor* m = new (std::nothrow) tqmemmonitor();
  if (!m) tq_fail("tq_new_tqmemmonitor():", "Failed to malloc tqmemmonitor \n");
  tq_set_tqmemmonitor(m);
}

void tq_delete_tqmemmonitor() {
  tqmemmonitor* m = tq_get_tqmemmonitor();
  if (!m) return;
  g_leftover = m->nblocks;
  if (m->registry) {
    for (int b = 0; b < kBuckets; ++b) {
      registry_node* n = m->registry[b];
      while (n) {
        registry_node* next = n->next;
        release_block(n->block, n->mapped);
        std::free(n->tag);
        std::free(n);
        n = next;
      }
    }
    std::free(m->registry);
  }
  delete m;
  tq_set_tqmemmonitor(nullptr);
}

namespace {

using tq::kHugePage;

#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
#define TQ_OWN_HUGE_MAPPING 1
#endif

enum class block_kind { plain, cleared, huge, huge_cleared };

// A block of `bytes` of the given kind; `*mapped` is the length of the
// block's own mapping, 0 for a block from the heap.
// - huge: starting on a huge-page boundary and advised for huge pages (only a
//   hint: nothing depends on it); its whole huge pages get them, a partial
//   last one keeps small pages, so the block holds no more memory than it
//   asks for. From the heap, which hands the memory of a freed grid to the
//   next one (a fit makes and frees its grids many times).
// - huge_cleared: its own mapping of whole huge pages, the last partial one
//   included (in small pages a grid's tail costs hundreds of page faults, and
//   on a virtual machine each of them costs a good part of what a huge
//   page's fault does), cleared by the system and faulted in at once, a huge
//   page at a time on the worker threads, which take the faults side by side.
//   Under the address sanitizer it comes from the heap, cleared, so that the
//   sanitizer still watches it.
void* system_block(std::size_t bytes, block_kind kind, std::size_t* mapped) {
  *mapped = 0;
  if (kind == block_kind::plain) return std::malloc(bytes);
  if (kind == block_kind::cleared) return std::calloc(1, bytes);
#if defined(TQ_OWN_HUGE_MAPPING)
  if (kind == block_kind::huge_cleared) {
    if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
    const std::size_t len = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    const std::size_t span = len + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = span - (aligned - start) - len;
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
    char* base = reinterpret_cast<char*>(aligned);
    madvise(base, len, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    // A kernel without the advice leaves the faults to the first writes.
    tq_parallel_for(static_cast<long>(len / kHugePage), 1, [base](long b, long e) {
      madvise(base + b * kHugePage, (e - b) * kHugePage, MADV_POPULATE_WRITE);
    });
#endif
    *mapped = len;
    return base;
  }
#endif
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, bytes) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  if (kind == block_kind::huge_cleared) std::memset(p, 0, bytes);
  return p;
}

void* monitored_block(std::size_t bytes, const char* tag, block_kind kind) {
  tqmemmonitor* m = monitor_or_die("xmalloc():");
  if (bytes == 0) {
    std::printf("The requested memory size (= %d) for %s is < 1 \n", 0, tag ? tag : "");
    return nullptr;
  }
  std::size_t mapped = 0;
  if (kind == block_kind::huge_cleared) tq_return_heap_memory(bytes);
  void* p = system_block(bytes, kind, &mapped);
  if (!p) {
    // The blocks held come first: the stop that says why ends the run.
    tq_dump_xmalloc_blocks();
    tq_fail("xmalloc():",
            "Failed to open memory with size = %" PRIu64 " for %s \n"
            "Total opened heap memory is %10.3f MB \n",
            static_cast<std::uint64_t>(bytes), tag ? tag : "",
            static_cast<double>(m->current) / 1e6);
  }
  m->current += bytes;
  if (m->current > m->peak) m->peak = m->current;
  if (!m->registry) {
    m->registry = static_cast<registry_node**>(std::calloc(kBuckets, sizeof(registry_node*)));
  }
  registry_node* n =
      m->registry ? static_cast<registry_node*>(std::malloc(sizeof(registry_node))) : nullptr;
  if (!n) {
    release_block(p, mapped);
    tq_fail("xmalloc():", "Failed to open memory for memory registar \n");
  }
  n->tag = tag ? strdump(tag) : nullptr;
  n->block = p;
  n->size = bytes;
  n->mapped = mapped;
  int b = xmalloc_bucket(p);
  n->next = m->registry[b];
  m->registry[b] = n;
  ++m->nblocks;
  if (g_trace) g_trace->push_back(tag ? tag : "");
  return p;
}

}  // namespace

void* xmalloc(std::size_t bytes, const char* tag) {
  return monitored_block(bytes, tag, block_kind::plain);
}

void* xmalloc_huge(std::size_t bytes, const char* tag) {
  return monitored_block(bytes, tag, block_kind::huge);
}

void* xmalloc_huge_cleared(std::size_t bytes, const char* tag) {
  return monitored_block(bytes, tag, block_kind::huge_cleared);
}

void* xmalloc_cleared(std::size_t bytes, const char* tag) {
  return monitored_block(bytes, tag, block_kind::cleared);
}

void xfree(void* block) {
  if (!block) {
    std::printf("Free a NULL pointer, nothing will be done \n");
    return;
  }
  tqmemmonitor* m = monitor_or_die("xfree():");
  int b = xmalloc_bucket(block);
  if (!m->registry || !m->registry[b]) tq_fail(nullptr, "Try to free invalid pointer %p \n", block);
  registry_node* prev = nullptr;
  for (registry_node* n = m->registry[b]; n; prev = n, n = n->next) {
    if (n->block != block) continue;
    if (prev)
      prev->next = n->next;
    else
      m->registry[b] = n->next;
    m->current -= n->size;
    --m->nblocks;
    if (g_trace) g_trace->push_back(std::string("-") + (n->tag ? n->tag : ""));
    release_block(n->block, n->mapped);
    std::free(n->tag);
    std::free(n);
    return;
  }
  // The blocks held come first: the stop that says why ends the run.
  tq_dump_xmalloc_blocks();
  tq_fail("xfree():", "Try to free invalid pointer %p \n", block);
}

void tq_retag_xmalloc_block(void* block, const char* tag) {
  tqmemmonitor* m = monitor_or_die("tq_retag_xmalloc_block():");
  if (block && m->registry)
    for (registry_node* n = m->registry[xmalloc_bucket(block)]; n; n = n->next) {
      if (n->block != block) continue;
      char* t = tag ? strdump(tag) : nullptr;
      std::free(n->tag);
      n->tag = t;
      return;
    }
  tq_fail("tq_retag_xmalloc_block():", "Try to retag invalid pointer %p \n", block);
}

void* xrealloc(void* old_block, std::size_t old_bytes, std::size_t new_bytes, const char* tag) {
  void* p = xmalloc(new_bytes, tag);
  if (old_block) {
    if (p) std::memcpy(p, old_block, old_bytes < new_bytes ? old_bytes : new_bytes);
    xfree(old_block);
  }
  return p;
}

std::size_t tq_checked_bytes(std::size_t n, std::size_t size, const char* who) {
  if (size != 0 && n > SIZE_MAX / size) {
    tq_fail((std::string(who) + "():").c_str(),
            "Requested %zu elements of %zu bytes: the size does not fit 64 bits\n", n, size);
  }
  return n * size;
}

double tq_get_xmalloc_memory_size() {
  tqmemmonitor* m = tq_get_tqmemmonitor();
  tq_need(m, "tq_get_xmalloc_memory_size():", "tolvek memory monitor does not exist.\n");
  return static_cast<double>(m->current) / 1e6;
}

double tq_get_max_memory_size() {
  tqmemmonitor* m = tq_get_tqmemmonitor();
  tq_need(m, "tq_get_max_memory_size():", "tolvek memory monitor does not exist.\n");
  return static_cast<double>(m->peak) / 1e6;
}

std::uint64_t tq_get_xmalloc_current_bytes() {
  tqmemmonitor* m = monitor_quiet();
  return m ? m->current : 0;
}

std::uint64_t tq_get_xmalloc_peak_bytes() {
  tqmemmonitor* m = monitor_quiet();
  return m ? m->peak : 0;
}

std::uint64_t tq_get_xmalloc_block_count() {
  tqmemmonitor* m = monitor_quiet();
  return m ? m->nblocks : 0;
}

void tq_dump_xmalloc_blocks() {
  tqmemmonitor* m = monitor_quiet();
  if (!m || !m->registry) return;
  std::printf("    ID       address   size(byte) \n");
  for (int b = 0; b < kBuckets; ++b)
    for (registry_node* n = m->registry[b]; n; n = n->next)
      std::printf("%-10s   %p          %" PRIu64 " \n", n->tag ? n->tag : "", n->block,
                  static_cast<std::uint64_t>(n->size));
}

int do_we_open_this_ptr(const void* p) {
  if (!p) return 0;
  tqmemmonitor* m = monitor_quiet();
  if (!m) {
    // Quiet when no engine exists: scratch owners ask after a teardown.
    if (tq_tolvek_exists()) {
      std::printf("\n%s\n", "do_we_open_this_ptr():");
      std::printf("tolvek memory monitor has not been set up yet\n");
    }
    return 0;
  }
  if (!m->registry) return 0;
  for (registry_node* n = m->registry[xmalloc_bucket(p)]; n; n = n->next)
    if (n->block == p) return 1;
  return 0;
}

bool tq_xmalloc_block_of(const void* p, std::size_t* bytes, std::string* tag) {
  tqmemmonitor* m = p ? monitor_quiet() : nullptr;
  if (!m || !m->registry) return false;
  for (registry_node* n = m->registry[xmalloc_bucket(p)]; n; n = n->next)
    if (n->block == p) {
      *bytes = n->size;
      *tag = n->tag ? n->tag : "";
      return true;
    }
  return false;
}

std::uint64_t tq_get_teardown_leftover_blocks() {
  return g_leftover;
}

void tq_trace_xmalloc(std::vector<std::string>* sink) {
  g_trace = sink;
}

bool tq_megabytes_setting(const char* name, std::uint64_t most_mb, const std::string& otherwise,
                          std::uint64_t* bytes) {
  const char* e = std::getenv(name);
  if (!e || !*e) return false;
  std::uint64_t mb = 0;
  bool whole = true;
  for (const char* c = e; *c && whole; ++c) {
    whole = *c >= '0' && *c <= '9' && mb <= most_mb;
    mb = mb * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (whole && mb >= 1 && mb <= most_mb) {
    *bytes = mb << 20;
    return true;
  }
  tq_warn_about(std::string(name) + "=" + e,
                "%s=\"%.40s\" is not a whole number of megabytes from 1 to %" PRIu64 "; %s", name,
                e, most_mb, otherwise.c_str());
  return false;
}

std::uint64_t tq_get_memory_available_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t total =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                            : (std::uint64_t(1) << 34);
  // A run that shares the machine may be given a smaller budget: a whole
  // number of megabytes in decimal digits. Any other text leaves the
  // machine's memory, said once for that text (as TOLVEK_THREADS is).
  if (std::uint64_t budget = 0;
      tq_megabytes_setting("TOLVEK_MEMORY_MB", (std::uint64_t(1) << 44) - 1,
                           "using the machine's memory, " + std::to_string(total >> 20) + " MB",
                           &budget))
    total = std::min(total, budget);
  const std::uint64_t held = tq_get_xmalloc_current_bytes();
  return held < total ? total - held : 0;
}
