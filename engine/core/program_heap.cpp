// The programs' heap: the C library's heap put on transparent huge pages at
// start-up (tq_use_program_heap), and its free memory handed back before a
// block of its own mapping (tq_return_heap_memory). Only the programs call
// tq_use_program_heap; in the tests and under the sanitizers the heap
// stays as the C library makes it, and tq_return_heap_memory does nothing.
//
// What this file assumes of the C library (glibc's malloc), and what checks
// it:
// - The main arena grows from the program break, and its free top chunk lies
//   at the break: mallinfo2().keepcost is the size of that top chunk, a block
//   larger than it (and under the mmap threshold) extends the heap through
//   the break by the block and M_TOP_PAD, and a break moved by the program
//   itself (sbrk) is stepped over as a gap. ProgramHeap.GrowsInMemoryAdvisedForHugePages
//   checks that the heap still hands out, reuses and keeps blocks after the
//   move and that its fresh blocks lie in memory advised for huge pages.
// - mallinfo2().fordblks counts the free memory of every arena, the top chunk
//   of the main arena included, and malloc_trim with a pad larger than any
//   heap drops the pages of free blocks without shrinking the top.
//   EngineTest.FreedHeapBlocksDoNotStayUnderAMap checks that 48 MB freed on
//   the heap do not stay resident under a 16 MB map. A worker thread's free
//   memory in its own arena counts as resident here (it may not be): at
//   worst the heap is handed back when there was less to hand back.
// - No other thread allocates while memory is handed back: the pages of the
//   main arena's top are dropped with MADV_DONTNEED after its size was read,
//   so a block carved from that top in between would lose its contents. The
//   engine's workers allocate nothing inside a pass and wait between passes
//   (see the Threads section of docs/ARCHITECTURE.md), and the monitor asks
//   for a block of its own mapping outside any pass. No test checks this.
// - tq_use_program_heap runs before any other thread exists (first in main):
//   the break is moved and the allocator's settings changed with no one else
//   allocating. No test checks this; the programs' mains do it so.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/internal.hpp"

#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__) && defined(__GLIBC__)
#define TQ_PROGRAM_HEAP 1
#endif

namespace {

#if defined(TQ_PROGRAM_HEAP)
using tq::kHugePage;

// Set when the programs' heap lies on huge pages (tq_use_program_heap).
bool g_heap_on_huge_pages = false;

// Puts the heap's fresh part on transparent huge pages. On a virtual machine
// the first touch of each small page is dear (a fault in the guest and one in
// the host): a short job spends more time there than on its arithmetic, and
// one huge page costs about what a dozen small ones do. The heap grows from
// the break; the part above the next 2 MiB boundary is marked for huge pages
// before anything is written there. To that end the break is first moved
// (a gap the allocator steps over) so that its next extension starts just
// below a boundary, then one block that does not fit in the heap's free top
// makes the allocator extend it, and the block ends below the boundary, so
// that no page above it is touched before the mark. The heap is then kept
// (trimmed only when its free top passes kReach), so the marked part stays in
// use for the rest of the program. Anything unexpected leaves the heap as it
// is.
// Address space the heap takes in one step, and the free top past which the
// allocator trims it.
constexpr std::size_t kReach = 64u << 20;

void heap_on_huge_pages() {
  constexpr std::size_t kMostFromHeap = 32u << 20;  // the allocator's limit for the heap
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || kHugePage % static_cast<std::uintptr_t>(page) != 0) return;
  const std::uintptr_t page_mask = static_cast<std::uintptr_t>(page) - 1;
  // The free top of the heap: a block larger than this extends the heap.
  const std::size_t block = mallinfo2().keepcost + 4096;
  if (block >= kMostFromHeap) return;
  // The gap below the boundary holds the block's header and the block.
  const std::uintptr_t below = (block + 2 * static_cast<std::uintptr_t>(page)) & ~page_mask;
  void* cur = sbrk(0);
  if (cur == reinterpret_cast<void*>(-1)) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(cur);
  const std::uintptr_t boundary = (at + below + kHugePage - 1) & ~(kHugePage - 1);
  if (sbrk(static_cast<intptr_t>(boundary - below - at)) == reinterpret_cast<void*>(-1)) return;
  // The heap is kept (a free top under 64 MB is not trimmed), and its next
  // extension is large; the block must come from the heap, not from a
  // mapping of its own.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReach));
  mallopt(M_TOP_PAD, static_cast<int>(kReach));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMostFromHeap));
  void* p = std::malloc(block);
  if (p) {
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t last = end & ~(kHugePage - 1);
    if (reinterpret_cast<std::uintptr_t>(p) + block <= boundary && last > boundary)
      g_heap_on_huge_pages =
          madvise(reinterpret_cast<void*>(boundary), last - boundary, MADV_HUGEPAGE) == 0;
    std::free(p);
  }
  // Later extensions, and the worker threads' own heaps, grow by the usual
  // steps.
  mallopt(M_TOP_PAD, 128 * 1024);
}
#endif

}  // namespace

void tq_use_program_heap() {
#if defined(__GLIBC__)
#if defined(TQ_PROGRAM_HEAP)
  heap_on_huge_pages();
#endif
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
}

// The heap's free memory goes back to the system, the free top beyond 4 MB
// and the free blocks inside, when it is more than 8 MB and a 32nd of the
// block to come. The heap is not trimmed (that would give up its huge-page
// advice), so without this the blocks freed before the map (a reflection
// file's columns) would stay resident under it. Only the pages are dropped:
// the heap keeps its addresses, and a block that reaches them again takes
// fresh pages.
void tq_return_heap_memory(std::size_t bytes) {
#if defined(TQ_PROGRAM_HEAP)
  if (!g_heap_on_huge_pages) return;
  const long page = sysconf(_SC_PAGESIZE);
  void* brk_end = sbrk(0);
  if (page <= 0 || brk_end == reinterpret_cast<void*>(-1)) return;
  const std::uintptr_t mask = static_cast<std::uintptr_t>(page) - 1;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(brk_end);
  const struct mallinfo2 info = mallinfo2();
  const std::size_t top = info.keepcost;
  if (top > end || info.fordblks < top) return;
  // The free memory that is resident: the free blocks, and the pages of the
  // top that blocks have used (most of the top was never touched).
  std::size_t resident = info.fordblks - top;
  const std::uintptr_t from_page = (end - top + mask) & ~mask, to_page = end & ~mask;
  if (to_page > from_page) {
    std::vector<unsigned char> in((to_page - from_page) / static_cast<std::uintptr_t>(page));
    if (mincore(reinterpret_cast<void*>(from_page), to_page - from_page, in.data()) == 0)
      for (unsigned char c : in) resident += (c & 1u) * static_cast<std::size_t>(page);
  }
  // Not worth the faults of taking it again for a few megabytes (a small
  // job's reflections).
  if (resident < std::max<std::size_t>(std::size_t{8} << 20, bytes / 32)) return;
  // A pad beyond any heap: the free blocks are dropped, the top is left.
  malloc_trim(SIZE_MAX / 4);
  const std::uintptr_t keep = 2 * kHugePage;
  if (top <= keep + kHugePage) return;
  const std::uintptr_t from = (end - top + keep) & ~(std::uintptr_t{kHugePage} - 1);
  if (from < to_page) madvise(reinterpret_cast<void*>(from), to_page - from, MADV_DONTNEED);
#else
  (void)bytes;
#endif
}
