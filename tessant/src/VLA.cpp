/*
 * Allocates, grows, resizes and frees record arrays whose bookkeeping travels in the same block.
 * Callers hold the address just past the header, and header_of steps back to it, so only addresses
 * returned by VLAMalloc, VLAExpand or VLASetSize may be passed in. Each size goes through
 * block_bytes before memory is requested, and failures leave through vla_fail.
 */
#include "VLA.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Util.hpp"

namespace {

VLAHeader* header_of(const void* array) {
  return reinterpret_cast<VLAHeader*>(const_cast<char*>(static_cast<const char*>(array)) -
                                      sizeof(VLAHeader));
}

[[noreturn]] void vla_fail(const char* message) {
  std::fputs(message, stderr);
  ExitProgram(1);
}

// Block size in 64 bits; a capacity whose block does not fit is a failure of
// the same kind as a refused allocation.
bool block_bytes(std::uint32_t capacity, std::uint32_t record_size, std::size_t* bytes) {
  // Two 32-bit factors plus the small header cannot wrap 64 bits, so the comparison below sees the
  // true size.
  unsigned long long n =
      static_cast<unsigned long long>(capacity) * record_size + sizeof(VLAHeader);
  if (n > static_cast<unsigned long long>(PTRDIFF_MAX) / 2) return false;
  *bytes = static_cast<std::size_t>(n);
  return true;
}

}  // namespace

void* VLAMalloc(std::uint32_t capacity, std::uint32_t record_size, std::uint32_t growth,
                std::uint32_t zero_fill) {
  std::size_t bytes = 0;
  if (!block_bytes(capacity, record_size, &bytes)) vla_fail("VLAMalloc-ERR: realloc failed\n");
  auto* h = static_cast<VLAHeader*>(std::malloc(bytes));
  if (!h) vla_fail("VLAMalloc-ERR: realloc failed\n");
  h->capacity = capacity;
  h->record_size = record_size;
  h->growth = growth;
  h->zero_fill = zero_fill;
  if (zero_fill) std::memset(h + 1, 0, bytes - sizeof(VLAHeader));
  return h + 1;
}

void* VLAExpand(void* array, std::uint32_t index) {
  VLAHeader* h = header_of(array);
  if (index < h->capacity) return array;
  std::uint32_t old_capacity = h->capacity;
  // Growth is measured from the index asked for, not the old capacity: index 100 with growth 5
  // gives 100 * 15 / 10 + 1 = 151. The final 1 keeps the index valid even with growth 0.
  unsigned long long wanted =
      static_cast<unsigned long long>(index) * (h->growth + 10ULL) / 10ULL + 1ULL;
  if (wanted > 0xFFFFFFFFULL) vla_fail("VLAExpand-ERR: realloc failed\n");
  std::size_t bytes = 0;
  if (!block_bytes(static_cast<std::uint32_t>(wanted), h->record_size, &bytes))
    vla_fail("VLAExpand-ERR: realloc failed\n");
  auto* nh = static_cast<VLAHeader*>(std::realloc(h, bytes));
  if (!nh) vla_fail("VLAExpand-ERR: realloc failed\n");
  nh->capacity = static_cast<std::uint32_t>(wanted);
  if (nh->zero_fill) {
    char* records = reinterpret_cast<char*>(nh + 1);
    // realloc leaves the added bytes indeterminate, so just the records from old_capacity on are
    // cleared.
    std::memset(records + static_cast<std::size_t>(old_capacity) * nh->record_size, 0,
                static_cast<std::size_t>(nh->capacity - old_capacity) * nh->record_size);
  }
  return nh + 1;
}

// Sets the exact capacity without slack; shrinking drops the records past it.
void* VLASetSize(void* array, std::uint32_t capacity) {
  VLAHeader* h = header_of(array);
  std::uint32_t old_capacity = h->capacity;
  std::size_t bytes = 0;
  if (!block_bytes(capacity, h->record_size, &bytes)) vla_fail("VLASetSize-ERR: realloc failed\n");
  auto* nh = static_cast<VLAHeader*>(std::realloc(h, bytes));
  if (!nh) vla_fail("VLASetSize-ERR: realloc failed\n");
  nh->capacity = capacity;
  // The comparison also keeps the unsigned subtraction below from wrapping on a shrink.
  if (nh->zero_fill && capacity > old_capacity) {
    char* records = reinterpret_cast<char*>(nh + 1);
    std::memset(records + static_cast<std::size_t>(old_capacity) * nh->record_size, 0,
                static_cast<std::size_t>(capacity - old_capacity) * nh->record_size);
  }
  return nh + 1;
}

void VLAFree(void* array) {
  if (!array) vla_fail("VLAFree-ERR: tried to free NULL pointer!\n");
  // The block begins at the header, so that address, not the array's, goes to free.
  std::free(header_of(array));
}

std::uint32_t VLACapacity(const void* array) {
  return header_of(array)->capacity;
}
