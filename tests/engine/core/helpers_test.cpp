// Array allocators, growable lists, the integer hash, and the matrix, sort and
// random-number helpers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <limits>
#include <vector>

#include "engine_test_util.hpp"
#include "thread_watch.hpp"

namespace {

// --- arrays -------------------------------------------------------------------

TEST_F(EngineTest, TwoDimensionalArraysAreOneRowMajorBlock) {
  std::uint64_t base = tq_get_xmalloc_current_bytes();
  double** a = tq_new_2d_double_array(10, 10, "t_2d");
  EXPECT_EQ(tq_get_xmalloc_current_bytes() - base, 80u + 800u);
  tq_free_2d_double_array(a);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);

  double** m = tq_new_2d_double_array(3, 4, "t_2d");
  EXPECT_EQ(&m[2][1], m[0] + 9);
  tq_free_2d_double_array(m);

  int lengths[] = {2, 0, 3};
  int** r = tq_new_ragged_int_array(3, lengths, "t_rag");
  EXPECT_EQ(r[1], r[0] + 2);
  EXPECT_EQ(r[2], r[0] + 2);
  EXPECT_EQ(tq_get_xmalloc_current_bytes() - base, 3u * sizeof(int*) + 5u * sizeof(int));
  tq_free_2d_int_array(r);

  tq_vec3** v = tq_new_2d_vec3_array(2, 2, "t_v3");
  v[1][1][2] = 7.0;
  EXPECT_EQ(&v[1][1][2], &v[0][0][0] + 11);
  tq_free_2d_vec3_array(v);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);
}

TEST_F(EngineTest, ThreeDimensionalArraysAreOneBlock) {
  std::uint64_t base = tq_get_xmalloc_current_bytes();
  int*** a = tq_new_3d_int_array(2, 3, 4, "t_3d");
  EXPECT_EQ(tq_get_xmalloc_current_bytes() - base, 2u * 8 + 6u * 8 + 24u * 4);
  EXPECT_EQ(&a[1][2][3], &a[0][0][0] + 23);
  EXPECT_EQ(a[1], a[0] + 3);
  tq_free_3d_int_array(a);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);

  tq_free_3d_int_array(nullptr);
  // Zero extents: null for no planes or rows; rows without data for no columns.
  EXPECT_EQ(tq_new_3d_double_array(0, 3, 4, "t_0"), nullptr);
  EXPECT_EQ(tq_new_2d_double_array(0, 4, "t_0"), nullptr);
  tq_free_2d_double_array(nullptr);
  double*** z = tq_new_3d_double_array(2, 0, 4, "t_0");
  EXPECT_EQ(z[0], nullptr);
  tq_free_3d_double_array(z);
  short** c0 = tq_new_2d_short_array(3, 0, "t_0");
  EXPECT_EQ(c0[2], nullptr);
  tq_free_2d_short_array(c0);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);
}

// The cleared double array comes cleared, also where the heap hands back a
// block that was written and freed, and so does one of huge-page size.
TEST_F(EngineTest, ClearedArraysComeCleared) {
  // 3 x 40 x 40 doubles from the heap; 64 x 40 x 200 (4.1 MB), a huge block.
  for (int planes : {3, 64}) {
    const int cols = planes == 64 ? 200 : 40;
    for (int round = 0; round < 2; ++round) {
      double*** a = tq_new_3d_double_array_cleared(planes, 40, cols, "t_clr");
      const long n = static_cast<long>(planes) * 40 * cols;
      long nonzero = 0;
      for (long i = 0; i < n; ++i) nonzero += a[0][0][i] != 0.0;
      EXPECT_EQ(nonzero, 0) << planes << " planes, round " << round;
      EXPECT_EQ(&a[planes - 1][39][cols - 1], a[0][0] + n - 1);
      std::fill(a[0][0], a[0][0] + n, 7.0);
      tq_free_3d_double_array(a);
    }
  }
}

// The programs' heap: after tq_use_program_heap the blocks of a growing heap
// lie in memory advised for huge pages, and the heap still hands out, keeps
// and takes back blocks as before (the break was moved under the allocator).
// Run in a child: the test binary's own heap stays as it is.
#if !defined(__SANITIZE_ADDRESS__)
int program_heap_child() {
  tq_use_program_heap();
  std::vector<std::vector<double>> blocks;
  for (int i = 0; i < 300; ++i) blocks.emplace_back(1000 + 37 * i, i + 0.5);
  // Free every other block and refill: the heap reuses them.
  for (std::size_t i = 0; i < blocks.size(); i += 2) std::vector<double>().swap(blocks[i]);
  for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].assign(900, -1.0);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    for (double v : blocks[i])
      if (v != (i % 2 ? static_cast<double>(i) + 0.5 : -1.0)) return 2;
  // The mapping that holds the last block is advised for huge pages.
  const auto at = reinterpret_cast<std::uintptr_t>(blocks.back().data());
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return 3;
  char line[512];
  bool inside = false, advised = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    if (std::sscanf(line, "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      advised = std::strstr(line, " hg") != nullptr;
    }
  }
  std::fclose(f);
  return advised ? 0 : 4;
}

// Blocks freed before a map is made do not stay resident under it: 48 MB
// taken from the heap and freed, then a 16 MB map.
long rss_kb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int heap_under_map_child() {
  tq_use_program_heap();
  std::vector<void*> blocks;
  for (int i = 0; i < 48; ++i) {
    blocks.push_back(xmalloc(1 << 20, "t_col"));
    std::memset(blocks.back(), 1, 1 << 20);
  }
  for (void* b : blocks) xfree(b);
  const long before = rss_kb();
  double*** map = tq_new_3d_double_array_cleared(64, 64, 512, "t_map");  // 16 MB
  const long grew_mb = (rss_kb() - before) / 1024;
  tq_free_3d_double_array(map);
  std::fprintf(stderr, "resident memory grew by %ld MB\n", grew_mb);
  return grew_mb <= 24 ? 0 : 1;
}
#endif

TEST_F(EngineTest, FreedHeapBlocksDoNotStayUnderAMap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps a heap of its own";
#else
  // The map adds its 16 MB (and the rounding of its huge pages); the freed
  // 48 MB go back. The heap keeps only up to 8 MB of such memory.
  FreshProcessChildren fresh;
  EXPECT_EXIT(std::exit(heap_under_map_child()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(ProgramHeap, GrowsInMemoryAdvisedForHugePages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps a heap of its own";
#else
  // A fork would inherit the heap of the tests before it, whose free chunks
  // can serve the request without the heap growing.
  FreshProcessChildren fresh;
  EXPECT_EXIT(std::exit(program_heap_child()), ::testing::ExitedWithCode(0), "");
#endif
}

// --- lists and hash -----------------------------------------------------------

TEST_F(EngineTest, BucketGrowsByChunksAndReadsBackInOrder) {
  tqintbucket* b = tq_create_int_bucket(2, 1);
  int v = -1;
  EXPECT_EQ(tq_get_next_int_bucket(b, &v), 0);
  for (int i = 0; i < 5; ++i) tq_insert_int_bucket(b, 10 * i);
  EXPECT_EQ(b->total, 5);
  EXPECT_EQ(b->chunks, 3);
  EXPECT_EQ(b->capacity, 3);
  EXPECT_EQ(b->fill, 1);
  std::vector<int> got;
  while (tq_get_next_int_bucket(b, &v)) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30, 40}));
  // A read at the end succeeds again once more values arrive.
  tq_insert_int_bucket(b, 50);
  EXPECT_EQ(tq_get_next_int_bucket(b, &v), 1);
  EXPECT_EQ(v, 50);
  tq_rewind_int_bucket(b);
  EXPECT_EQ(tq_get_next_int_bucket(b, &v), 1);
  EXPECT_EQ(v, 0);
  tq_delete_int_bucket(b);

  tqdoublebucket* d = tq_create_double_bucket(3, 50);
  for (int i = 0; i < 3; ++i) tq_insert_double_bucket(d, i + 0.5);
  double x;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tq_get_next_double_bucket(d, &x), 1);
  EXPECT_EQ(tq_get_next_double_bucket(d, &x), 0);
  EXPECT_EQ(d->chunks, 1);
  EXPECT_EQ(d->chunk_table[1], nullptr);
  tq_delete_double_bucket(d);
  tq_delete_float_bucket(nullptr);
}

TEST_F(EngineTest, IntHashBucketsAndShadowing) {
  tqinthash* h = tq_new_tqinthash(20);
  EXPECT_EQ(tq_inthash_bucket_of(h, "AB"), 1);   // 65 * 31 + 66 = 2081
  EXPECT_EQ(tq_inthash_bucket_of(h, "BA"), 11);  // 66 * 31 + 65 = 2111
  // A byte above 127 contributes a negative value: 31 * 65 - 23 = 1992.
  EXPECT_EQ(tq_inthash_bucket_of(h, "A\xE9"), 12);  // 65 * 31 - 23 = 1992
  EXPECT_EQ(tq_insert_tqinthash_kv(h, "C", 2), 1);
  EXPECT_EQ(tq_insert_tqinthash_kv(h, "C", 5), 2);
  int v = 0;
  EXPECT_EQ(tq_get_tqinthash_value(h, "C", &v), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(tq_remove_tqinthash_kv(h, "C"), 1);
  EXPECT_EQ(tq_get_tqinthash_value(h, "C", &v), 1);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(tq_tqinthash_has_key(h, "c"), 0);
  EXPECT_EQ(tq_get_tqinthash_value(nullptr, "C", &v), 0);
  EXPECT_EQ(tq_remove_tqinthash_kv(h, "missing"), 0);
  testing::internal::CaptureStdout();
  tq_print_tqinthash(h);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The hashtable has 1 elements \n   C    2   \n");
  tq_delete_tqinthash(h);
  EXPECT_FATAL(tq_new_tqinthash(0),
               "\ntq_new_tqinthash\\(\\):\nInvalid value 0 for input argument nrow\n");
  EXPECT_FATAL(tq_insert_tqinthash_kv(nullptr, "C", 1),
               "the hash table for atom form factor does not exist yet\n");
}

// --- matrices -----------------------------------------------------------------

TEST(Matrix, InversesAndSingularity) {
  const double m[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
  double inv[9], prod[9];
  ASSERT_EQ(tq_mat3_inverse(m, inv), 0);
  tq_mat3_multiply(prod, m, inv);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(prod[i], i % 4 == 0 ? 1.0 : 0.0, 1e-14);
  double det = 0;
  EXPECT_DOUBLE_EQ(tq_mat3_determinant(m, &det), 25.0);

  // Determinant 1e-21 is singular and leaves the output alone; 1e-20 inverts.
  const double tiny[9] = {1e-21, 0, 0, 0, 1, 0, 0, 0, 1};
  double out[9] = {42, 42, 42, 42, 42, 42, 42, 42, 42};
  EXPECT_EQ(tq_mat3_inverse(tiny, out), 1);
  EXPECT_EQ(out[0], 42);
  double edge[9] = {1e-20, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(tq_mat3_inverse(edge, out), 0);
  EXPECT_DOUBLE_EQ(out[0], 1e20);

  double zero[16] = {}, o4[16];
  EXPECT_EQ(tq_mat4_inverse(zero, o4), 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(o4[i], i % 5 == 0 ? 1.0 : 0.0);
  // A rotation about z with a translation: the inverse transform.
  double c = std::cos(0.3), s = std::sin(0.3);
  const double t[16] = {c, -s, 0, 0.25, s, c, 0, 0.5, 0, 0, 1, 0.75, 0, 0, 0, 1};
  double ti[16], p4[16];
  ASSERT_EQ(tq_mat4_inverse(t, ti), 0);
  tq_mat4_multiply(p4, t, ti);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(p4[i], i % 5 == 0 ? 1.0 : 0.0, 1e-14);
  EXPECT_NEAR(ti[3], -(c * 0.25 + s * 0.5), 1e-14);

  const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  double x[3];
  tq_cross_product(a, b, x);
  EXPECT_EQ(x[0], -3);
  EXPECT_EQ(x[1], 6);
  EXPECT_EQ(x[2], -3);
  EXPECT_EQ(tq_calc_rms(0, nullptr), 0.0);
  const double v[2] = {3, 4};
  EXPECT_DOUBLE_EQ(tq_calc_rms(2, v), std::sqrt(12.5));
}

TEST(Matrix, UTransformsMatchDirectProducts) {
  // u symmetric, r a general matrix; compare the 6x6 route with r u r^T and
  // r^T u r computed directly.
  const double u[9] = {3, 1.5, 2.5, 1.5, 4, 0.5, 2.5, 0.5, 5};
  const double u6[6] = {3, 4, 5, 1.5, 2.5, 0.5};
  double r[9], rt[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = rt[3 * j + i] = 2.3 * i + 1.4 * j + (i == j);
  for (int pass = 0; pass < 2; ++pass) {
    double tmp[9], p[9], m[36];
    if (pass == 0) {
      tq_mat3_multiply(tmp, r, u);
      tq_mat3_multiply(p, tmp, rt);
      tq_calc_U_tran_matrix_rurt(r, m);
    } else {
      tq_mat3_multiply(tmp, rt, u);
      tq_mat3_multiply(p, tmp, r);
      tq_calc_U_tran_matrix_rtur(r, m);
    }
    const double want[6] = {p[0], p[4], p[8], p[1], p[2], p[5]};
    for (int i = 0; i < 6; ++i) {
      double got = 0;
      for (int k = 0; k < 6; ++k) got += m[6 * i + k] * u6[k];
      EXPECT_NEAR(got, want[i], 1e-9 * std::fabs(want[i]) + 1e-12)
          << "pass " << pass << " term " << i;
    }
  }
}

// --- sorting ------------------------------------------------------------------

TEST(Sorting, ValuesAndIndices) {
  const double key[3] = {3.0, 1.0, 2.0};
  int idx[3];
  tq_argsort_double(3, key, idx);
  EXPECT_EQ(std::vector<int>(idx, idx + 3), (std::vector<int>{1, 2, 0}));
  int one = -5;
  tq_argsort_double(1, key, &one);
  EXPECT_EQ(one, 0);
  const int ik[4] = {5, -1, 7, 0};
  int ii[4];
  tq_argsort(4, ik, ii);
  EXPECT_EQ(std::vector<int>(ii, ii + 4), (std::vector<int>{1, 3, 0, 2}));
  const float fk[3] = {0.5f, -0.5f, 0.0f};
  tq_argsort_float(3, fk, ii);
  EXPECT_EQ(std::vector<int>(ii, ii + 3), (std::vector<int>{1, 2, 0}));
  std::vector<int> vi = {3, -2, 9, 0, -2};
  tq_sort_int(5, vi.data());
  EXPECT_TRUE(std::is_sorted(vi.begin(), vi.end()));
  std::vector<double> vd = {1e9, -1e-9, 0.0, 3.5};
  tq_sort_double(4, vd.data());
  EXPECT_EQ(vd, (std::vector<double>{-1e-9, 0.0, 3.5, 1e9}));
  std::vector<float> vf = {2.f, 1.f};
  tq_sort_float(2, vf.data());
  EXPECT_EQ(vf[0], 1.f);
}

// The order of long key lists, sorted on the threads in blocks, is that of
// the standard library's stable sort of the places by their keys: ties (many
// repeats, -0.0 beside 0.0, two infinities) in the order given, on any thread
// count; a list with a NaN takes the standard sort whole.
TEST(Sorting, LongListsOnAnyThreadCount) {
  std::mt19937 rng(11);
  const int n = 300001;
  std::vector<double> shells(static_cast<std::size_t>(n));
  std::vector<int> ints(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    shells[static_cast<std::size_t>(i)] = (rng() % 2000) * 0.25 * (rng() % 2 ? 1.0 : -1.0);
    ints[static_cast<std::size_t>(i)] = static_cast<int>(rng() % 977) - 400;
  }
  // The ends of the doubles: infinities and the smallest subnormals.
  shells[5] = std::numeric_limits<double>::infinity();
  shells[6] = -std::numeric_limits<double>::infinity();
  shells[7] = std::numeric_limits<double>::denorm_min();
  shells[8] = -std::numeric_limits<double>::denorm_min();
  shells[9] = std::numeric_limits<double>::infinity();
  std::vector<double> with_nan = shells;
  with_nan[1234] = std::nan("");
  auto stable = [&](const auto& key) {
    std::vector<int> idx(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) idx[static_cast<std::size_t>(i)] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
      return key[static_cast<std::size_t>(a)] < key[static_cast<std::size_t>(b)];
    });
    return idx;
  };
  const std::vector<int> want_d = stable(shells), want_i = stable(ints),
                         want_nan = stable(with_nan);
  thread_watch watch;
  for (int threads : watch.counts({1, 2, 8})) {
    tq_set_thread_count(threads);
    std::vector<int> got(static_cast<std::size_t>(n));
    tq_argsort_double(n, shells.data(), got.data());
    EXPECT_EQ(got, want_d) << threads << " threads";
    tq_argsort(n, ints.data(), got.data());
    EXPECT_EQ(got, want_i) << threads << " threads";
    tq_argsort_double(n, with_nan.data(), got.data());
    EXPECT_EQ(got, want_nan) << threads << " threads";
  }
  tq_set_thread_count(0);
}

// --- random numbers -----------------------------------------------------------

TEST(Random, ParkMillerSequenceMatchesTheStandardLibrary) {
  // A negative seed restarts the stream from its absolute value; the state
  // sequence is the minimal-standard generator with multiplier 48271, which
  // the standard library provides independently as std::minstd_rand.
  std::minstd_rand ref(1);
  int seed = -1;
  for (int i = 0; i < 1000; ++i) {
    double u = tq_rand_uniform(&seed);
    std::uint32_t want = ref();
    ASSERT_EQ(static_cast<std::uint32_t>(seed), want) << "draw " << i;
    ASSERT_EQ(u, static_cast<double>(want) / 2147483647.0);
  }
  seed = -1;
  EXPECT_EQ(tq_rand_uniform(&seed), 48271.0 / 2147483647.0);
  EXPECT_EQ(seed, 48271);
  // Seeds only matter while restarting: a positive seed now draws on.
  int other = 12345;
  tq_rand_uniform(&other);
  EXPECT_EQ(other, 182605794);
  // Seed -5 restarts from state 5.
  seed = -5;
  tq_rand_uniform(&seed);
  EXPECT_EQ(seed, 5 * 48271);
  // The extreme negative seed does not overflow and starts a valid stream.
  seed = INT32_MIN;
  double u = tq_rand_uniform(&seed);
  EXPECT_GT(u, 0.0);
  EXPECT_LT(u, 1.0);
}

TEST(Random, RangesStayInside) {
  int seed = -137;
  bool saw_low = false;
  for (int i = 0; i < 2000; ++i) {
    int k = tq_rand_int_range(&seed, 0, 10);
    ASSERT_GE(k, 0);
    ASSERT_LE(k, 9);
    saw_low = saw_low || k == 0;
    double d = tq_rand_double_range(&seed, -2.0, 3.0);
    ASSERT_GT(d, -2.0);
    ASSERT_LT(d, 3.0);
  }
  EXPECT_TRUE(saw_low);
  int a = 5, b = 6, out = 0;
  EXPECT_EQ(tq_rand_int_range_ref(&seed, &a, &b, &out), 5);
  EXPECT_EQ(out, 5);
}

[[noreturn]] void draw_twice_from_seed_zero() {
  int seed = 0;
  double a = tq_rand_uniform(&seed);
  double b = tq_rand_uniform(&seed);
  std::exit(a > 0.0 && b > 0.0 && a != b && seed != 0 ? 0 : 1);
}

TEST(RandomDeath, SeedZeroNeverSticksAtZero) {
  // Needs a process whose generator state was never touched.
  FreshProcessChildren fresh;
  EXPECT_EXIT(draw_twice_from_seed_zero(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The warning path: one form, a settable sink, once per cause in an engine's life.
TEST(Warnings, OneFormOnTheSinkOncePerCause) {
  std::string seen;
  auto old = tq_set_warning_sink([&](const std::string& line) { seen += line; });
  tq_warn("the file %s has %d rows; they are used", "a.mtz", 3);
  tq_warn_about("cause-1", "first %d", 1);
  tq_warn_about("cause-1", "first %d", 2);
  tq_warn_about("", "always");
  tq_warn_about("", "always");
  tq_note("nothing wrong");
  tq_new_engine_generation();
  tq_warn_about("cause-1", "again in a new engine");
  tq_set_warning_sink(std::move(old));
  EXPECT_EQ(seen,
            "Warning: the file a.mtz has 3 rows; they are used\n"
            "Warning: first 1\n"
            "Warning: always\nWarning: always\n"
            "Note: nothing wrong\n"
            "Warning: again in a new engine\n");
}

// --- the tests' own devices ---------------------------------------------------

// Where a test may not make a device (a user without the right, a container
// that withholds it), device_in makes nothing in the test's folder, above all
// no link that would aim the code under test at the system's own device, and
// says why, for the test's skip.
TEST(DeviceIn, MakesNothingWhereDevicesAreRefused) {
  char dir[] = "/tmp/tq_devXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(::chmod(dir, 0777), 0);  // the refusal is mknod's, not the folder's
  const ChildRun r = run_in_child([&] {
    // Root may make devices: the child becomes a user who may not.
    if (::geteuid() == 0 && ::setuid(65534) != 0) _exit(97);
    std::string why;
    const std::string path = device_in(dir, "full", 7, why);
    std::printf("path \"%s\" why \"%s\"", path.c_str(), why.c_str());
  });
  const bool nothing = std::filesystem::is_empty(dir);
  std::filesystem::remove_all(dir);
  if (r.exit_code == 97) GTEST_SKIP() << "the child cannot become an ordinary user";
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "path \"\" why \"the test may not make the memory device " + std::string(dir) +
                       "/full (mknod: Operation not permitted), and does not aim at the "
                       "system's own\"");
  EXPECT_TRUE(nothing);
}
