// Growable arrays with a hidden header. The array is handed around as the
// address of record 0; the header sits just before it. Failures print their
// message and end the program with status 1.
#pragma once

#include <cstdint>

struct VLAHeader {
  std::uint32_t capacity;
  std::uint32_t record_size;
  std::uint32_t growth;     // in tenths: new capacity = i * (growth + 10) / 10 + 1
  std::uint32_t zero_fill;  // non-zero: records that join the array are cleared
};

void* VLAMalloc(std::uint32_t capacity, std::uint32_t record_size, std::uint32_t growth,
                std::uint32_t zero_fill);
// Makes index valid; may move the array, so keep the returned address.
void* VLAExpand(void* array, std::uint32_t index);
void* VLASetSize(void* array, std::uint32_t capacity);
void VLAFree(void* array);
std::uint32_t VLACapacity(const void* array);

