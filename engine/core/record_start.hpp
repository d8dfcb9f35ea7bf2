// A record's start, put back on demand: a calculation tried from where a
// record stands (a fit rerun with another limit, structure factors made on
// another grid) and then undone. Every member of the record comes back as it
// was taken, so a member added to the record is carried with no edit here or
// at the callers; the contents of the arrays the caller names (xmalloc blocks
// the record holds) come back too, copied under their own tags meanwhile.
//
// What must not come back is what describes the blocks the record holds now:
// a member that holds a block of the memory monitor, when the start was taken
// or when it is put back, keeps the block it holds (a block freed or made
// meanwhile is never undone), and so do the members the caller names as
// following them (the counts the blocks were made with, the marks of results
// made meanwhile).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core.hpp"

template <class T>
class tq_record_start {
  static_assert(std::is_trivially_copyable_v<T>, "a record's start is a copy of its bytes");

 public:
  // A member of the record, by its place in it.
  struct member {
    std::size_t offset, bytes;
  };
  // The member `m` of the record `r`.
  template <class M>
  static member at(const T& r, const M& m) {
    return {static_cast<std::size_t>(reinterpret_cast<const char*>(&m) -
                                     reinterpret_cast<const char*>(&r)),
            sizeof(M)};
  }

  // Takes the start of `record`: its bytes, and the contents of the `arrays`
  // (pointer members) that hold a block; `following` are kept as they stand
  // whenever the start is put back.
  tq_record_start(T* record, std::vector<member> arrays, std::vector<member> following = {})
      : record_(record), following_(std::move(following)) {
    std::memcpy(&bytes_, record, sizeof(T));
    for (const member& a : arrays) {
      void* block = pointer_at(record, a.offset);
      std::size_t size = 0;
      std::string tag;
      if (!block || !tq_xmalloc_block_of(block, &size, &tag) || size == 0) continue;
      kept_array k{a.offset, tq_scratch<unsigned char>(size, tag.c_str())};
      std::memcpy(k.copy.get(), block, size);
      arrays_.push_back(std::move(k));
    }
    for (std::size_t off = 0; off + sizeof(void*) <= sizeof(T); off += alignof(void*))
      if (do_we_open_this_ptr(pointer_at(record, off))) held_.push_back(off);
  }
  tq_record_start(const tq_record_start&) = delete;
  tq_record_start& operator=(const tq_record_start&) = delete;

  // Puts the start back into the record it was taken from. An array whose
  // block has another size now cannot take its start back: a stop.
  void put() const {
    std::vector<member> keep = following_;
    for (std::size_t off : held_) keep.push_back({off, sizeof(void*)});
    for (std::size_t off = 0; off + sizeof(void*) <= sizeof(T); off += alignof(void*))
      if (do_we_open_this_ptr(pointer_at(record_, off))) keep.push_back({off, sizeof(void*)});
    std::vector<unsigned char> now(sizeof(T));
    std::memcpy(now.data(), record_, sizeof(T));
    std::memcpy(static_cast<void*>(record_), &bytes_, sizeof(T));
    for (const member& m : keep)
      std::memcpy(reinterpret_cast<unsigned char*>(record_) + m.offset, now.data() + m.offset,
                  m.bytes);
    for (const kept_array& a : arrays_) {
      void* block = pointer_at(record_, a.offset);
      std::size_t size = 0;
      std::string tag;
      if (!block || !tq_xmalloc_block_of(block, &size, &tag) || size != a.copy.size())
        tq_fail("tq_record_start::put():",
                "An array of the record has %zu bytes where its start has %zu.\n", size,
                a.copy.size());
      std::memcpy(block, a.copy.get(), size);
    }
  }

 private:
  struct kept_array {
    std::size_t offset;
    tq_scratch<unsigned char> copy;
  };
  static void* pointer_at(const T* record, std::size_t offset) {
    void* p = nullptr;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(record) + offset, sizeof p);
    return p;
  }

  T* record_;
  alignas(T) unsigned char bytes_[sizeof(T)];
  std::vector<member> following_;
  std::vector<kept_array> arrays_;
  std::vector<std::size_t> held_;  // members that held a block at the start
};
