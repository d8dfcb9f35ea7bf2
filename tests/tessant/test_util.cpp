// Growable, packed and triangular arrays; index heap sort and record sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "Util.hpp"
#include "VLA.hpp"

namespace {

// Checks the array helpers through raw memory: reported capacities, zeroed tails, element
// addresses and, for fatal errors, the exit status of a child process. The sorters know nothing of
// the element type; they compare through a callback that takes the data pointer and two indices,
// of which this function is the plain int form.
int IntLessEqual(void* data, int a, int b) {
  const int* v = static_cast<const int*>(data);
  return v[a] <= v[b];
}

TEST(Vla, GrowthRuleAndZeroFill) {
  auto* a = static_cast<int*>(VLAMalloc(10, sizeof(int), 5, 1));
  EXPECT_EQ(VLACapacity(a), 10u);
  a = static_cast<int*>(VLAExpand(a, 9));
  EXPECT_EQ(VLACapacity(a), 10u);
  for (int i = 0; i < 10; ++i) a[i] = i + 1;
  // Index 9 still fits ten elements; index 10 is the first that does not, so the block grows, here
  // past the 11 needed. The block may move, hence the reassignment.
  a = static_cast<int*>(VLAExpand(a, 10));
  EXPECT_EQ(VLACapacity(a), 16u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], i + 1);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(a[i], 0);
  a = static_cast<int*>(VLASetSize(a, 4));
  EXPECT_EQ(VLACapacity(a), 4u);
  EXPECT_EQ(a[3], 4);
  // Shrinking to 4 dropped the values 5 to 8; growing again must show zeros there, not the old
  // contents.
  a = static_cast<int*>(VLASetSize(a, 8));
  for (int i = 4; i < 8; ++i) EXPECT_EQ(a[i], 0);
  VLAFree(a);
}

TEST(VlaDeath, FreeNullAndOverflowEndWithStatusOne) {
  EXPECT_EXIT(VLAFree(nullptr), testing::ExitedWithCode(1),
              "VLAFree-ERR: tried to free NULL pointer!");
  // An index whose grown capacity does not fit 32 bits must not wrap.
  EXPECT_EXIT(
      {
        void* a = VLAMalloc(1, 8, 5, 0);
        VLAExpand(a, 0xF0000000u);
      },
      testing::ExitedWithCode(1), "VLAExpand-ERR: realloc failed");
}

TEST(PackedArray, NestedIndexingCoversTheBlock) {
  int dims[3] = {3, 4, 5};
  auto*** a = static_cast<double***>(NewPackedArray(dims, 3, sizeof(double)));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 5; ++k) a[i][j][k] = 100 * i + 10 * j + k;
  // Data is contiguous after the pointer levels, in row-major order.
  const double* data = &a[0][0][0];
  // Undoes n = 20i + 5j + k: n = 37 gives i = 1, j = 7 % 4 = 3, k = 2, so 132.
  for (int n = 0; n < 60; ++n) EXPECT_EQ(data[n], 100 * (n / 20) + 10 * (n / 5 % 4) + n % 5);
  std::free(a);
  int one[1] = {7};
  auto* flat = static_cast<int*>(NewPackedArray(one, 1, sizeof(int)));
  ASSERT_NE(flat, nullptr);
  std::free(flat);
}

TEST(PackedArray, RefusesSizesThatDoNotFit) {
  // The product is 2^90 elements, which would wrap to 0 in a 64-bit size.
  int huge[3] = {1 << 30, 1 << 30, 1 << 30};
  EXPECT_EQ(NewPackedArray(huge, 3, 8), nullptr);
  int neg[2] = {4, -1};
  EXPECT_EQ(NewPackedArray(neg, 2, 8), nullptr);
}

TEST(TriangularArray, RowLayout) {
  struct Twelve {
    char b[12];
  };
  auto** t = static_cast<Twelve**>(NewTriangularArray(3, sizeof(Twelve)));
  // Rows follow the three row pointers without padding. Row i holds i + 1 elements, so row 2
  // starts after 1 + 2 = 3 of them, at byte 36.
  const char* table_end = reinterpret_cast<const char*>(t + 3);
  EXPECT_EQ(reinterpret_cast<const char*>(t[0]), table_end);
  EXPECT_EQ(reinterpret_cast<const char*>(t[1]), table_end + 12);
  EXPECT_EQ(reinterpret_cast<const char*>(t[2]), table_end + 36);
  std::free(t);
}

TEST(TriangularArrayDeath, OverflowEndsWithStatusOne) {
  EXPECT_EXIT(NewTriangularArray(2000000000, SIZE_MAX / 4), testing::ExitedWithCode(1),
              "Tessant-Error: Overflow -- structure too large");
}

TEST(HeapSortIndex, OrdersIndicesAndHandlesTinyCounts) {
  // The -5 is a marker: a count of 0 must leave the output untouched.
  int out[1] = {-5};
  int v1[1] = {3};
  HeapSortIndex(0, v1, out, IntLessEqual);
  EXPECT_EQ(out[0], -5);
  HeapSortIndex(1, v1, out, IntLessEqual);
  EXPECT_EQ(out[0], 0);

  std::mt19937 rng(3);
  for (int n : {2, 3, 7, 64, 1001}) {
    std::vector<int> v(n);
    for (int& x : v) x = static_cast<int>(rng() % 50);  // many ties
    std::vector<int> idx(n);
    HeapSortIndex(n, v.data(), idx.data(), IntLessEqual);
    // Proves that idx is a permutation. Without this, an idx left all zeros would pass the order
    // check below.
    std::vector<int> seen = idx;
    std::sort(seen.begin(), seen.end());
    std::vector<int> all(n);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all) << "n=" << n;
    for (int i = 1; i < n; ++i) EXPECT_LE(v[idx[i - 1]], v[idx[i]]) << "n=" << n;
  }
}

TEST(SortRecords, ReordersInPlace) {
  struct Rec {
    int key;
    char tag[6];
  };
  auto le = [](void* d, int a, int b) -> int {
    const Rec* r = static_cast<const Rec*>(d);
    return r[a].key <= r[b].key;
  };
  // Each tag matches its key, so a sort that moved keys without the rest of the record would fail.
  std::vector<Rec> rev = {{5, "e"}, {4, "d"}, {3, "c"}, {2, "b"}, {1, "a"}};
  SortRecords(rev.data(), 5, sizeof(Rec), le);
  const char* want[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rev[i].key, i + 1);
    EXPECT_STREQ(rev[i].tag, want[i]);
  }
  std::mt19937 rng(9);
  std::vector<Rec> many(500);
  for (auto& r : many) r = Rec{static_cast<int>(rng() % 100), "x"};
  SortRecords(many.data(), 500, sizeof(Rec), le);
  for (int i = 1; i < 500; ++i) EXPECT_LE(many[i - 1].key, many[i].key);
}

}  // namespace
