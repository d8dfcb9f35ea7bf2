// The FFT record: the plan cache, plans, and the 1-D, 2-D and 3-D transforms.
//
// A plan is built once per length and kind (factors, strides and twiddles)
// and is never written again; it is found again in its bucket, n mod 20.
// Transforms keep their work arrays out of the plan: the 1-D ones use the
// caller's arrays and allocate nothing, the multi-dimensional ones own
// scratch for the length of one call. Multi-dimensional transforms go along
// the last index row by row, then along the other indices on gathered blocks
// of columns: a block is copied into contiguous buffers, transformed with the
// block passes (each column gets exactly the arithmetic of the 1-D route) and
// copied back. The 3-D transforms run each axis as a pass on worker threads
// (tq_parallel_for), a thread owning whole blocks of rows or columns with a
// set of scratch of its own, so the numbers do not depend on the thread
// count.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/fft.hpp"

namespace {

constexpr int kBuckets = 20;
// Columns gathered per block along the outer axes: long enough runs of the
// fastest index to use whole cache lines, short enough to stay in cache.
constexpr int kBlock = TQ_FFT_BLOCK;
// Blocks of at most this many columns go through the 1-D route instead.
constexpr int kNarrowBlock = 4;

// n values from src to dst: a plain copy between arrays of one type, each
// value converted between single and double precision.
template <class D, class S>
inline void copy_values(D* dst, const S* src, int n) {
  if constexpr (std::is_same_v<D, S>)
    std::memcpy(dst, src, sizeof(D) * static_cast<std::size_t>(n));
  else
    for (int i = 0; i < n; ++i) dst[i] = static_cast<D>(src[i]);
}

template <class T>
T* alloc_n(long n, const char* tag) {
  return static_cast<T*>(
      xmalloc(tq_checked_bytes(static_cast<std::size_t>(n), sizeof(T), tag), tag));
}

void check_length(int n, const char* who) {
  if (n < 1) tq_fail(who, "Invalid FFT length: %d \n", n);
}

// Each thread's last plan of each kind, with the serial of the cache that
// holds it: a repeated length is found without the bucket walk, and a plan
// of a cache freed since is never returned (serials are never reused).
struct LastPlan {
  std::uint64_t cache;
  int n;
  const tqfftplan* plan;
};
thread_local LastPlan t_last[2] = {};
std::atomic<std::uint64_t> g_cache_serial{0};

}  // namespace

// ---------------------------------------------------------------------------
// Record and cache
// ---------------------------------------------------------------------------

tqffthash* tq_new_fft_hash() {
  tqffthash* h = tq_new_record<tqffthash>("nrp_hash");
  h->nbucket = kBuckets;
  h->nentry = 0;
  h->serial = g_cache_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  h->bucket = alloc_n<std::atomic<tqfftnode*>>(kBuckets, "nrp_list");
  for (int i = 0; i < kBuckets; ++i) ::new (&h->bucket[i]) std::atomic<tqfftnode*>(nullptr);
  return h;
}

void tq_free_fft_plan(tqfftplan* p) {
  if (!p) return;
  xfree(p->factor);
  xfree(p->l);
  xfree(p->r);
  xfree(p->co);
  xfree(p->si);
  if (p->rco) xfree(p->rco);
  if (p->rsi) xfree(p->rsi);
  xfree(p);
}

// Frees every plan of the cache and the cache itself.
void tq_free_fft_hash(tqffthash* h) {
  if (!h) return;
  for (int i = 0; i < h->nbucket; ++i) {
    tqfftnode* node = h->bucket[i].load(std::memory_order_relaxed);
    while (node) {
      tqfftnode* next = node->next;
      tq_free_fft_plan(node->plan);
      xfree(node);
      node = next;
    }
    h->bucket[i].~atomic();
  }
  xfree(h->bucket);
  tq_delete_record(h);
}

void tq_new_tqfft() {
  tqfft* f = tq_new_record<tqfft>("pnrf_fft");
  f->plan_cache = tq_new_fft_hash();
  tq_set_tqfft(f);
}

void tq_delete_tqfft() {
  tqfft* f = tq_get_tqfft();
  if (!f) return;
  tq_release_fft_work_grids();
  tq_free_fft_hash(f->plan_cache);
  tq_set_tqfft(nullptr);
  tq_delete_record(f);
}

// ---------------------------------------------------------------------------
// Work grids
// ---------------------------------------------------------------------------

namespace {

const char* const kWorkTags[TQ_FFT_NWORK] = {"pfw_re", "pfw_im", "pfw_den"};

tqfft* work_record_of(const char* who, int slot, int n1, int n2, int n3) {
  tqfft* f = tq_need(tq_get_tqfft(), who, "tqfft object has not been created yet \n");
  if (slot < 0 || slot >= TQ_FFT_NWORK) tq_fail(who, "No work grid %d \n", slot);
  if (n1 < 1 || n2 < 1 || n3 < 1)
    tq_fail(who, "Invalid work grid size: %d x %d x %d \n", n1, n2, n3);
  return f;
}

// The three blocks of a 3-D array: plane table, row table, data.
void retag_grid(double*** g, const char* tag) {
  tq_retag_xmalloc_block(g[0][0], tag);
  tq_retag_xmalloc_block(g[0], tag);
  tq_retag_xmalloc_block(g, tag);
}

}  // namespace

double*** tq_get_fft_work_grid(int slot, int n1, int n2, int n3) {
  tqfft* f = work_record_of("tq_get_fft_work_grid():", slot, n1, n2, n3);
  int* n = f->work_n[slot];
  if (f->work[slot] && n[0] == n1 && n[1] == n2 && n[2] == n3) return f->work[slot];
  tq_free_3d_double_array(f->work[slot]);
  f->work[slot] = nullptr;
  // The grid and its plane and row tables, counted before any is asked for:
  // a grid set by hand (XGRI NGRID, SPACING) can be far beyond the memory.
  const double bytes = 8.0 * n1 * (1.0 + n2 * (1.0 + static_cast<double>(n3)));
  const double available = static_cast<double>(tq_get_memory_available_bytes());
  if (!(bytes <= available))
    tq_fail("tq_get_fft_work_grid():",
            "The FFT grid of %d x %d x %d points needs %.0f bytes, more than the %.0f bytes of "
            "memory available.\n",
            n3, n2, n1, bytes, available);
  // A large grid comes on huge pages where the system gives them (see
  // tq_new_3d_double_array).
  double*** g = tq_new_3d_double_array(n1, n2, n3, kWorkTags[slot]);
  f->work[slot] = g;
  n[0] = n1;
  n[1] = n2;
  n[2] = n3;
  return g;
}

bool tq_has_fft_work_grid(int slot, int n1, int n2, int n3) {
  const tqfft* f = tq_get_tqfft();
  if (!f || slot < 0 || slot >= TQ_FFT_NWORK || !f->work[slot]) return false;
  const int* n = f->work_n[slot];
  return n[0] == n1 && n[1] == n2 && n[2] == n3;
}

double*** tq_take_fft_work_grid(int slot, int n1, int n2, int n3, const char* tag) {
  work_record_of("tq_take_fft_work_grid():", slot, n1, n2, n3);
  double*** g = tq_get_fft_work_grid(slot, n1, n2, n3);
  tqfft* f = tq_get_tqfft();
  f->work[slot] = nullptr;
  retag_grid(g, tag);
  return g;
}

void tq_keep_fft_work_grid(int slot, double*** g, int n1, int n2, int n3) {
  if (!g) return;
  tqfft* f = tq_get_tqfft();
  if (!f || slot < 0 || slot >= TQ_FFT_NWORK || f->work[slot] || n1 < 1 || n2 < 1 || n3 < 1) {
    tq_free_3d_double_array(g);
    return;
  }
  retag_grid(g, kWorkTags[slot]);
  f->work[slot] = g;
  f->work_n[slot][0] = n1;
  f->work_n[slot][1] = n2;
  f->work_n[slot][2] = n3;
}

void tq_release_fft_work_grids() {
  tqfft* f = tq_get_tqfft();
  if (!f) return;
  for (int k = 0; k < TQ_FFT_NWORK; ++k) {
    tq_free_3d_double_array(f->work[k]);
    f->work[k] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Factors and twiddles
// ---------------------------------------------------------------------------

int tq_factor_fft_length(int n) {
  if (n == 1) return 1;
  int left = n, count = 0;
  for (int p : {5, 4, 3, 2}) {
    while (left % p == 0) {
      left /= p;
      ++count;
    }
  }
  if (left != 1)
    tq_fail("tq_factor_fft_length():",
            "We only support radix = 2, 3, 4, 5 currently. \n"
            "The radix = %d has not been supported yet.\n",
            left);
  return count;
}

void tq_fill_fft_factors(int n, int nfact, int* factor, int* l, int* r) {
  if (n == 1) {
    factor[0] = 1;
    l[0] = 1;
    r[0] = 1;
    return;
  }
  const char* who = "tq_fill_fft_factors():";
  int left = n, count = 0;
  auto append = [&](int f) {
    if (count >= nfact) tq_fail(who, "Fatal: nfact is out of bound \n");
    factor[count++] = f;
  };
  for (int p : {5, 4, 3, 2}) {
    while (left % p == 0) {
      append(p);
      left /= p;
    }
  }
  if (left != 1) append(left);
  if (count != nfact) tq_fail(who, "Fatal: nfact is not the same as expected \n");
  l[0] = 1;
  r[0] = n / factor[0];
  for (int j = 1; j < nfact; ++j) {
    l[j] = l[j - 1] * factor[j - 1];
    r[j] = r[j - 1] / factor[j];
  }
}

void tq_fill_fft_twiddles(int n, int nfact, int* factor, int* l, int* r, double* co, double* si) {
  const char* who = "tq_fill_fft_twiddles():";
  const double u = tq::kTwoPi / n;
  long pos = 0;
  for (int j = 0; j + 1 < nfact; ++j) {
    const int p = factor[j], L = l[j], R = r[j];
    for (int k = 1; k < p; ++k) {
      co[pos] = 1.0;
      si[pos] = 0.0;
      ++pos;
      const double base = u * static_cast<double>(k * L);
      for (int d = 1; d < R; ++d) {
        const double a = base * d;
        co[pos] = std::cos(a);
        si[pos] = std::sin(a);
        ++pos;
      }
    }
  }
  // Last pass: the p-th roots of unity, for the general pass.
  const int p = factor[nfact - 1];
  if (pos > n - 1) tq_fail(who, "Out of bound for cos/sin tables \n");
  co[pos] = 1.0;
  si[pos] = 0.0;
  ++pos;
  const double step = tq::kTwoPi / p;
  double b = 0.0;
  for (int e = 1; e < p; ++e) {
    b += step;
    if (pos > n - 1) tq_fail(who, "Out of bound for cos/sin tables \n");
    co[pos] = std::cos(b);
    si[pos] = std::sin(b);
    ++pos;
  }
}

void tq_fill_real_fft_twiddles(int n, double* rco, double* rsi) {
  rco[0] = 1.0;
  rsi[0] = 0.0;
  const double step = tq::kTwoPi / n;
  double a = 0.0;
  for (int k = 1; k < n / 2; ++k) {
    a += step;
    rco[k] = std::cos(a);
    rsi[k] = std::sin(a);
  }
}

// ---------------------------------------------------------------------------
// Plans
// ---------------------------------------------------------------------------

namespace {

// Memory-monitor tags of a plan's blocks, by kind.
struct PlanTags {
  const char *plan, *factor, *l, *r, *co, *si, *rco, *rsi, *node;
};
constexpr PlanTags kPlanTags[2] = {
    {"gp_c", "gp_f", "gp_l", "gp_r", "gp_co", "gp_si", nullptr, nullptr, "gp_cl"},
    {"gp_rc", "gp_rf", "gp_rl", "gp_rr", "gp_rco", "gp_rsi", "gp_rrco", "gp_rrsi", "gp_rcl"},
};

// A new plan; m, the length of its passes, has factors of 2, 3, 4, 5 only.
tqfftplan* build_plan(int n, int kind, int m, int nfact) {
  const PlanTags& tag = kPlanTags[kind];
  auto* p = static_cast<tqfftplan*>(xmalloc(sizeof(tqfftplan), tag.plan));
  p->n = n;
  p->kind = kind;
  p->m = m;
  p->nfact = nfact;
  p->factor = alloc_n<int>(nfact, tag.factor);
  p->l = alloc_n<int>(nfact, tag.l);
  p->r = alloc_n<int>(nfact, tag.r);
  tq_fill_fft_factors(m, nfact, p->factor, p->l, p->r);
  p->co = alloc_n<double>(m, tag.co);
  p->si = alloc_n<double>(m, tag.si);
  tq_fill_fft_twiddles(m, nfact, p->factor, p->l, p->r, p->co, p->si);
  p->rco = nullptr;
  p->rsi = nullptr;
  if (kind == TQ_FFT_REAL) {
    p->rco = alloc_n<double>(m, tag.rco);
    p->rsi = alloc_n<double>(m, tag.rsi);
    tq_fill_real_fft_twiddles(n, p->rco, p->rsi);
  }
  return p;
}

const tqfftplan* find_in_chain(const tqfftnode* node, int n, int kind) {
  for (; node; node = node->next)
    if (node->n == n && node->kind == kind) return node->plan;
  return nullptr;
}

// The plan of length n and kind from the cache, or built and published. A
// lookup writes nothing shared (only the calling thread's last-plan note); a
// new node is complete before the release store makes it visible, so readers
// on other threads never see it half built.
const tqfftplan* find_plan(int n, int kind, const char* who) {
  check_length(n, who);
  tqffthash* h =
      tq_need(tq_get_tqfft(), who, "tqfft object has not been created yet \n")->plan_cache;
  LastPlan& last = t_last[kind];
  if (last.cache == h->serial && last.n == n) return last.plan;
  std::atomic<tqfftnode*>& head = h->bucket[n % h->nbucket];
  if (const tqfftplan* p = find_in_chain(head.load(std::memory_order_acquire), n, kind)) {
    last = {h->serial, n, p};
    return p;
  }
  if (kind == TQ_FFT_REAL && n % 2 != 0) tq_fail(who, "N must be even for real FFT \n");
  const int m = kind == TQ_FFT_REAL ? n / 2 : n;
  tqfftplan* p = build_plan(n, kind, m, tq_factor_fft_length(m));
  auto* node = static_cast<tqfftnode*>(xmalloc(sizeof(tqfftnode), kPlanTags[kind].node));
  node->n = n;
  node->kind = kind;
  node->plan = p;
  node->next = head.load(std::memory_order_relaxed);
  head.store(node, std::memory_order_release);
  ++h->nentry;
  last = {h->serial, n, p};
  return p;
}

}  // namespace

const tqfftplan* tq_get_fft_plan(int n) {
  return find_plan(n, TQ_FFT_COMPLEX, "tq_get_fft_plan():");
}

const tqfftplan* tq_get_real_fft_plan(int n) {
  return find_plan(n, TQ_FFT_REAL, "tq_get_real_fft_plan():");
}

// ---------------------------------------------------------------------------
// 1-D transforms
// ---------------------------------------------------------------------------

void tq_run_complex_fft_plan(const tqfftplan* p, int forward, double* in_re, double* in_im,
                             double* out_re, double* out_im) {
  if (forward)
    tq_run_fft_passes(p->m, p->nfact, p->factor, p->l, p->r, p->co, p->si, in_re, in_im, out_re,
                      out_im);
  else
    tq_run_ifft_passes(p->m, p->nfact, p->factor, p->l, p->r, p->co, p->si, in_re, in_im, out_re,
                       out_im);
}

void tq_fft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im) {
  tq_run_complex_fft_plan(tq_get_fft_plan(n), 1, in_re, in_im, out_re, out_im);
}

void tq_ifft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im) {
  tq_run_complex_fft_plan(tq_get_fft_plan(n), 0, in_re, in_im, out_re, out_im);
}

// Separates Z = FFT(even + i odd) into O (left in xr, xi) and E (left in
// yr, yi).
void tq_real_fft_split(int m, double* yr, double* yi, double* xr, double* xi) {
  xr[0] = yi[0];
  xi[0] = 0.0;
  for (int k = 1; k <= m / 2; ++k) {
    const double v = 0.5 * (yi[k] + yi[m - k]);
    xr[k] = v;
    xr[m - k] = v;
    xi[k] = 0.5 * (yr[m - k] - yr[k]);
    xi[m - k] = -xi[k];
  }
  yi[0] = 0.0;
  for (int k = 1; k <= m / 2; ++k) {
    const double v = 0.5 * (yr[k] + yr[m - k]);
    yr[k] = v;
    yr[m - k] = v;
    yi[k] = 0.5 * (yi[k] - yi[m - k]);
    yi[m - k] = -yi[k];
  }
}

namespace {

// The combine steps read E at k before they write the output at k, so E may
// lie in the first m values of the output arrays. The inverse combines with
// the conjugate twiddle factors.
template <bool kInverse>
void real_combine(int n, int m, const double* e_re, const double* e_im, const double* o_re,
                  const double* o_im, const double* rco, const double* rsi, double* out_re,
                  double* out_im) {
  const double e0 = e_re[0], o0 = o_re[0];
  out_re[0] = e0 + o0;
  out_im[0] = 0.0;
  out_re[m] = e0 - o0;
  out_im[m] = 0.0;
  for (int k = 1; k < m; ++k) {
    const double re = kInverse ? e_re[k] + o_re[k] * rco[k] + o_im[k] * rsi[k]
                               : e_re[k] + o_re[k] * rco[k] - o_im[k] * rsi[k];
    out_re[k] = re;
    out_re[n - k] = re;
    out_im[k] = kInverse ? e_im[k] + o_im[k] * rco[k] - o_re[k] * rsi[k]
                         : e_im[k] + o_im[k] * rco[k] + o_re[k] * rsi[k];
    out_im[n - k] = -out_im[k];
  }
}

}  // namespace

void tq_real_fft_combine(int n, int m, double* e_re, double* e_im, double* o_re, double* o_im,
                         double* rco, double* rsi, double* out_re, double* out_im) {
  real_combine<false>(n, m, e_re, e_im, o_re, o_im, rco, rsi, out_re, out_im);
}

void tq_real_ifft_combine(int n, int m, double* e_re, double* e_im, double* o_re, double* o_im,
                          double* rco, double* rsi, double* out_re, double* out_im) {
  real_combine<true>(n, m, e_re, e_im, o_re, o_im, rco, rsi, out_re, out_im);
}

// Even and odd samples go into work as one complex sequence of length m; its
// transform lands in the first halves of out, is split into E (left there)
// and O (back in work), and E and O are combined into all n terms.
void tq_run_real_fft_plan(const tqfftplan* p, int forward, const double* x, double* work,
                          double* out_re, double* out_im) {
  const int n = p->n, m = p->m;
  double* xr = work;
  double* xi = work + m;
  for (int j = 0; j < m; ++j) {
    xr[j] = x[2 * j];
    xi[j] = x[2 * j + 1];
  }
  tq_run_complex_fft_plan(p, forward, xr, xi, out_re, out_im);
  tq_real_fft_split(m, out_re, out_im, xr, xi);
  if (forward)
    tq_real_fft_combine(n, m, out_re, out_im, xr, xi, p->rco, p->rsi, out_re, out_im);
  else
    tq_real_ifft_combine(n, m, out_re, out_im, xr, xi, p->rco, p->rsi, out_re, out_im);
}

namespace {

template <bool Fwd>
void real_1d(int n, double* x, double* scratch, double* out_re, double* out_im) {
  if (n % 2 != 0) {
    for (int j = 0; j < n; ++j) scratch[j] = 0.0;
    if (Fwd)
      tq_fft_complex_1d(n, x, scratch, out_re, out_im);
    else
      tq_ifft_complex_1d(n, x, scratch, out_re, out_im);
    return;
  }
  tq_run_real_fft_plan(tq_get_real_fft_plan(n), Fwd ? 1 : 0, x, scratch, out_re, out_im);
}

}  // namespace

void tq_fft_real_1d(int n, double* x, double* scratch, double* out_re, double* out_im) {
  real_1d<true>(n, x, scratch, out_re, out_im);
}

void tq_ifft_real_1d(int n, double* x, double* scratch, double* out_re, double* out_im) {
  real_1d<false>(n, x, scratch, out_re, out_im);
}

void tq_fft_two_real_1d(int n, double* a, double* b, double* out_re, double* out_im, double* bt_re,
                        double* bt_im) {
  tq_fft_complex_1d(n, a, b, out_re, out_im);
  tq_real_fft_split(n, out_re, out_im, bt_re, bt_im);
}

void tq_ifft_two_real_1d(int n, double* a, double* b, double* out_re, double* out_im, double* bt_re,
                         double* bt_im) {
  tq_ifft_complex_1d(n, a, b, out_re, out_im);
  tq_real_fft_split(n, out_re, out_im, bt_re, bt_im);
}

// ---------------------------------------------------------------------------
// Outer axes: gathered blocks of columns, passes on worker threads
// ---------------------------------------------------------------------------

namespace {

// The buffers of one worker: a gathered block (ir, ii) and the passes' other
// pair (orr, oi), `len` elements of kBlock values each, and two tables of
// `len` row pointers.
struct AxisBuffers {
  double *ir, *ii, *orr, *oi;
  double **rows_re, **rows_im;
};

// The scratch of the passes of one transform: a set of buffers for each
// thread a pass may run on, made through the memory monitor before the first
// pass (nothing allocates inside a pass) and lent to one range of a pass at a
// time. No pass of the transform has more than `items` items, so none runs on
// more threads than that.
class WorkerScratch {
 public:
  WorkerScratch(long len, long items, const char* tag)
      : nset_(static_cast<int>(std::max<long>(1, std::min<long>(tq_get_thread_count(), items)))),
        len_(len),
        per_(len * kBlock),
        data_(static_cast<std::size_t>(nset_) * 4 * per_, tag),
        rows_(static_cast<std::size_t>(nset_) * 2 * len, tag),
        busy_(static_cast<std::size_t>(nset_), tag) {
    for (int i = 0; i < nset_; ++i) busy_[i] = 0;
  }
  long len() const { return len_; }

  // A free set, marked busy until released. There are as many sets as
  // threads in a pass, so the first sweep finds one.
  int acquire() {
    for (;;)
      for (int i = 0; i < nset_; ++i) {
        std::atomic_ref<int> flag(busy_[i]);
        int idle = 0;
        if (flag.load(std::memory_order_relaxed) == 0 &&
            flag.compare_exchange_strong(idle, 1, std::memory_order_acquire))
          return i;
      }
  }
  void release(int i) { std::atomic_ref<int>(busy_[i]).store(0, std::memory_order_release); }
  AxisBuffers set(int i) const {
    double* d = data_.get() + static_cast<std::size_t>(i) * 4 * per_;
    double** r = rows_.get() + static_cast<std::size_t>(i) * 2 * len_;
    return {d, d + per_, d + 2 * per_, d + 3 * per_, r, r + len_};
  }

 private:
  int nset_;
  long len_, per_;
  tq_scratch<double> data_;
  tq_scratch<double*> rows_;
  tq_scratch<int> busy_;
};

// Items [0, n) of a pass, ranges of at least `grain` items each on one
// thread with a set of the scratch. body(b, e, buf) must treat each item on
// its own: the items a thread takes depend on the thread count.
template <class Body>
void run_pass(WorkerScratch& ws, long n, long grain, Body&& body) {
  tq_parallel_for(n, grain, [&](long b, long e) {
    struct Held {
      WorkerScratch& ws;
      int slot;
      ~Held() { ws.release(slot); }
    } held{ws, ws.acquire()};
    body(b, e, ws.set(held.slot));
  });
}

// Runs the block passes on a gathered block whose columns t >= bw are
// padding: they are set to zero so the full-width passes see finite values,
// and are never copied out. Returns the arrays that hold the result.
void run_block(const tqfftplan* plan, bool fwd, int len, int bw, const AxisBuffers& buf,
               const double** res_re, const double** res_im) {
  double* ir = buf.ir;
  double* ii = buf.ii;
  if (bw < kBlock)
    for (int e = 0; e < len; ++e)
      for (int t = bw; t < kBlock; ++t) {
        ir[static_cast<long>(e) * kBlock + t] = 0.0;
        ii[static_cast<long>(e) * kBlock + t] = 0.0;
      }
  const int in_input = tq_run_fft_passes_block(plan, fwd ? 1 : 0, ir, ii, buf.orr, buf.oi);
  *res_re = in_input ? ir : buf.orr;
  *res_im = in_input ? ii : buf.oi;
}

// Columns of a set of rows: column c of row e is (re[e][c], im[e][c]).
struct PlainColumns {
  double* const* re;
  double* const* im;
  double* re_row(long e) const { return re[e]; }
  double* im_row(long e) const { return im[e]; }
  // Columns [t0, t1) of the block [c0, c0 + bw) have their imaginary parts
  // in im_row; the others (none here) in edge().
  void in_row(int, int bw, int* t0, int* t1) const {
    *t0 = 0;
    *t1 = bw;
  }
  static constexpr bool kEdges = false;
  double* edge(long) const { return nullptr; }
};

// The columns along the first index of a [len1][len2][len3] array of
// single-precision values, at one index i2 of the second: row e of the set
// is a[e][i2]. The transforms run in double precision on gathered blocks;
// only the stored values are single.
struct FloatPlaneColumns {
  float*** re;
  float*** im;
  long i2;
  float* re_row(long e) const { return re[e][i2]; }
  float* im_row(long e) const { return im[e][i2]; }
  void in_row(int, int bw, int* t0, int* t1) const {
    *t0 = 0;
    *t1 = bw;
  }
  static constexpr bool kEdges = false;
  double* edge(long) const { return nullptr; }
};

// Columns of a half spectrum packed in the rows of a real grid (see
// tq_ifft_packed_half_3d): row e of the set is grid row first + e * step.
// Column c holds its real part at c and its imaginary part at n/2 + c,
// except column 0 and, for even n, column n/2, whose imaginary parts lie in
// `edge`, two a row.
struct PackedColumns {
  double* grid;
  double* edge_im;
  int n;
  long first, step;
  double* re_row(long e) const { return grid + (first + e * step) * static_cast<long>(n); }
  double* im_row(long e) const { return re_row(e) + n / 2; }
  void in_row(int c0, int bw, int* t0, int* t1) const {
    *t0 = c0 == 0 ? 1 : 0;
    *t1 = bw;
    if (n % 2 == 0 && c0 + bw > n / 2) *t1 = n / 2 - c0;
  }
  // Imaginary parts of column 0 and n/2 of row e.
  static constexpr bool kEdges = true;
  double* edge(long e) const { return edge_im + 2 * (first + e * step); }
};

// A transformed block back into its columns [c0, c0 + bw) (see in_row).
template <class Columns>
void scatter_block(const Columns& cols, int len, int c0, int bw, int t0, int t1,
                   const double* sr_block, const double* si_block) {
  const bool plain = t0 == 0 && t1 == bw;
  for (int e = 0; e < len; ++e) {
    auto* dr = cols.re_row(e) + c0;
    auto* di = cols.im_row(e) + c0;
    const double* sr = sr_block + static_cast<long>(e) * kBlock;
    const double* si = si_block + static_cast<long>(e) * kBlock;
    if (plain && bw == kBlock) {
      copy_values(dr, sr, kBlock);
      copy_values(di, si, kBlock);
      continue;
    }
    copy_values(dr, sr, bw);
    if (t1 > t0) copy_values(di + t0, si + t0, t1 - t0);
    if constexpr (Columns::kEdges) {
      if (t0 == 1) cols.edge(e)[0] = si[0];
      if (t1 < bw) cols.edge(e)[1] = si[t1];
    }
  }
}

// Transforms along the index that runs through the `len` rows of `cols`,
// columns [0, width), in place, kBlock columns at a time. With `sparse`,
// blocks whose columns are all zero are left as they are.
template <class Columns>
void transform_columns(const tqfftplan* plan, bool fwd, int len, int width, const Columns& cols,
                       const AxisBuffers& buf, bool sparse) {
  double* ir = buf.ir;
  double* ii = buf.ii;
  for (int c0 = 0; c0 < width; c0 += kBlock) {
    const int bw = (width - c0 < kBlock) ? width - c0 : kBlock;
    int t0, t1;
    cols.in_row(c0, bw, &t0, &t1);
    const bool plain = t0 == 0 && t1 == bw;
    for (int e = 0; e < len; ++e) {
      const auto* sr = cols.re_row(e) + c0;
      const auto* si = cols.im_row(e) + c0;
      double* dr = ir + static_cast<long>(e) * kBlock;
      double* di = ii + static_cast<long>(e) * kBlock;
      if (plain && bw == kBlock) {
        copy_values(dr, sr, kBlock);
        copy_values(di, si, kBlock);
        continue;
      }
      copy_values(dr, sr, bw);
      if (t1 > t0) copy_values(di + t0, si + t0, t1 - t0);
      if constexpr (Columns::kEdges) {
        if (t0 == 1) di[0] = cols.edge(e)[0];
        if (t1 < bw) di[t1] = cols.edge(e)[1];
      }
    }
    // Sparse data (map coefficients inside a resolution sphere) leave many
    // columns all zero: their transform is zero, which they already hold.
    if (sparse) {
      bool nonzero = false;
      for (int e = 0; e < len && !nonzero; ++e) {
        const double* sr = ir + static_cast<long>(e) * kBlock;
        const double* si = ii + static_cast<long>(e) * kBlock;
        for (int t = 0; t < bw; ++t) nonzero = nonzero || sr[t] != 0.0 || si[t] != 0.0;
      }
      if (!nonzero) continue;
    }
    // A narrow last block (half-spectrum widths such as 49 = 3 x 16 + 1)
    // would run the full-width passes for a few columns: its columns go
    // through the 1-D route one by one, with the same arithmetic.
    if (bw <= kNarrowBlock) {
      double* cr = buf.orr;
      double* ci = cr + len;
      double* yr = buf.oi;
      double* yi = yr + len;
      for (int t = 0; t < bw; ++t) {
        for (int e = 0; e < len; ++e) {
          cr[e] = ir[static_cast<long>(e) * kBlock + t];
          ci[e] = ii[static_cast<long>(e) * kBlock + t];
        }
        tq_run_complex_fft_plan(plan, fwd ? 1 : 0, cr, ci, yr, yi);
        for (int e = 0; e < len; ++e) {
          ir[static_cast<long>(e) * kBlock + t] = yr[e];
          ii[static_cast<long>(e) * kBlock + t] = yi[e];
        }
      }
      scatter_block(cols, len, c0, bw, t0, t1, ir, ii);
      continue;
    }
    const double *orr, *oi;
    run_block(plan, fwd, len, bw, buf, &orr, &oi);
    scatter_block(cols, len, c0, bw, t0, t1, orr, oi);
  }
}

// Second axis of a [len1][len2][len3] array, in place, columns [0, len3):
// one item per plane.
void axis2_3d(bool fwd, int len1, int len2, int len3, double*** re, double*** im,
              WorkerScratch& ws, bool sparse = false) {
  const tqfftplan* plan = tq_get_fft_plan(len2);
  run_pass(ws, len1, 1, [&](long b, long e, const AxisBuffers& buf) {
    for (long i1 = b; i1 < e; ++i1)
      transform_columns(plan, fwd, len2, len3, PlainColumns{re[i1], im[i1]}, buf, sparse);
  });
}

// First axis of a [len1][len2][len3] array, in place, columns [0, len3): one
// item per index of the second axis.
void axis1_3d(bool fwd, int len1, int len2, int len3, double*** re, double*** im,
              WorkerScratch& ws, bool sparse = false) {
  const tqfftplan* plan = tq_get_fft_plan(len1);
  run_pass(ws, len2, 1, [&](long b, long e, const AxisBuffers& buf) {
    for (long i2 = b; i2 < e; ++i2) {
      for (int i1 = 0; i1 < len1; ++i1) {
        buf.rows_re[i1] = re[i1][i2];
        buf.rows_im[i1] = im[i1][i2];
      }
      transform_columns(plan, fwd, len1, len3, PlainColumns{buf.rows_re, buf.rows_im}, buf, sparse);
    }
  });
}

// Rows along the last index, kBlock rows at a time: a block is transposed
// into the buffers so that the block passes run with unit stride, then
// transposed back into out. One item per plane.
void rows_3d(bool fwd, int len1, int len2, int len3, double*** in_re, double*** in_im,
             double*** out_re, double*** out_im, WorkerScratch& ws) {
  const tqfftplan* plan = tq_get_fft_plan(len3);
  run_pass(ws, len1, 1, [&](long b, long e, const AxisBuffers& buf) {
    double* ir = buf.ir;
    double* ii = buf.ii;
    for (long i1 = b; i1 < e; ++i1)
      for (int r0 = 0; r0 < len2; r0 += kBlock) {
        const int bw = (len2 - r0 < kBlock) ? len2 - r0 : kBlock;
        for (int t = 0; t < bw; ++t) {
          const double* sr = in_re[i1][r0 + t];
          const double* si = in_im[i1][r0 + t];
          for (int k = 0; k < len3; ++k) {
            ir[static_cast<long>(k) * kBlock + t] = sr[k];
            ii[static_cast<long>(k) * kBlock + t] = si[k];
          }
        }
        const double *orr, *oi;
        run_block(plan, fwd, len3, bw, buf, &orr, &oi);
        for (int t = 0; t < bw; ++t) {
          double* dr = out_re[i1][r0 + t];
          double* di = out_im[i1][r0 + t];
          for (int k = 0; k < len3; ++k) {
            dr[k] = orr[static_cast<long>(k) * kBlock + t];
            di[k] = oi[static_cast<long>(k) * kBlock + t];
          }
        }
      }
  });
}

long max3(long a, long b, long c) { return std::max(a, std::max(b, c)); }

template <bool Fwd>
void complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im, double*** out_re,
                double*** out_im) {
  WorkerScratch ws(max3(len1, len2, len3), std::max(len1, len2), Fwd ? "pfc3_t" : "pic3_t");
  rows_3d(Fwd, len1, len2, len3, in_re, in_im, out_re, out_im, ws);
  axis2_3d(Fwd, len1, len2, len3, out_re, out_im, ws);
  axis1_3d(Fwd, len1, len2, len3, out_re, out_im, ws);
}

// Real rows of even length, kBlock rows at a time: even and odd samples of
// each row are gathered as one complex sequence of half length, the block
// is transformed with the block passes, and each row is then split and
// combined with the real plan's twiddles exactly as a single row is. With
// Packed (forward, half), row r's half spectrum is packed in place of the row
// (see tq_fft_real_packed_half_3d): out_re are the rows read, out_im is not
// used, and the imaginary parts of columns 0 and n/2 go to edge[2r],
// edge[2r + 1]. A block is read whole before any of it is written.
template <bool Fwd, bool Half = false, bool Packed = false>
void real_rows(const tqfftplan* rp, int nrows, double* const* x, double* const* out_re,
               double* const* out_im, const AxisBuffers& buf, double* edge = nullptr) {
  static_assert(!Packed || (Fwd && Half));
  const int n = rp->n;
  const int m = rp->m;
  double* ir = buf.ir;
  double* ii = buf.ii;
  for (int r0 = 0; r0 < nrows; r0 += kBlock) {
    const int bw = (nrows - r0 < kBlock) ? nrows - r0 : kBlock;
    for (int t = 0; t < bw; ++t) {
      const double* row = x[r0 + t];
      for (int e = 0; e < m; ++e) {
        ir[static_cast<long>(e) * kBlock + t] = row[2 * e];
        ii[static_cast<long>(e) * kBlock + t] = row[2 * e + 1];
      }
    }
    const double *orr, *oi;
    run_block(rp, Fwd, m, bw, buf, &orr, &oi);
    // Split and combine in one sweep, straight from the block: the same
    // operations as tq_real_fft_split followed by the combine (the mirrored
    // halves of the split are the same numbers up to the sign of a zero).
    const double* rco = rp->rco;
    const double* rsi = rp->rsi;
    for (int t = 0; t < bw; ++t) {
      const double* yr = orr + t;
      const double* yi = oi + t;
      double* dr = out_re[r0 + t];
      double* di = Packed ? dr + m : out_im[r0 + t];
      dr[0] = yr[0] + yi[0];
      dr[m] = yr[0] - yi[0];
      if constexpr (Packed) {
        edge[2 * (r0 + t)] = 0.0;
        edge[2 * (r0 + t) + 1] = 0.0;
      } else {
        di[0] = 0.0;
        di[m] = 0.0;
      }
      for (int k = 1; k < m; ++k) {
        const double ar = yr[static_cast<long>(k) * kBlock];
        const double ai = yi[static_cast<long>(k) * kBlock];
        const double br = yr[static_cast<long>(m - k) * kBlock];
        const double bi = yi[static_cast<long>(m - k) * kBlock];
        const double o_re = 0.5 * (ai + bi), o_im = 0.5 * (br - ar);
        const double e_re = 0.5 * (ar + br), e_im = 0.5 * (ai - bi);
        const double re =
            Fwd ? e_re + o_re * rco[k] - o_im * rsi[k] : e_re + o_re * rco[k] + o_im * rsi[k];
        const double im =
            Fwd ? e_im + o_im * rco[k] + o_re * rsi[k] : e_im + o_im * rco[k] - o_re * rsi[k];
        dr[k] = re;
        di[k] = im;
        if (!Half) {
          dr[n - k] = re;
          di[n - k] = -im;
        }
      }
    }
  }
}

// With Half, only the columns k3 <= len3/2 are written: out rows need only
// len3/2 + 1 values.
template <bool Fwd, bool Half = false>
void real_3d(int len1, int len2, int len3, double*** x, double*** out_re, double*** out_im) {
  const int half = len3 / 2 + 1;
  // Plans are looked up before the passes: inside a pass they are only found.
  const tqfftplan* rp = len3 % 2 == 0 ? tq_get_real_fft_plan(len3) : tq_get_fft_plan(len3);
  tq_get_fft_plan(len1);
  tq_get_fft_plan(len2);
  WorkerScratch ws(max3(len1, len2, len3), std::max(len1, len2), Fwd ? "pfc3_t" : "pic3_t");
  if (len3 % 2 == 0) {
    run_pass(ws, len1, 1, [&](long b, long e, const AxisBuffers& buf) {
      for (long i1 = b; i1 < e; ++i1)
        real_rows<Fwd, Half>(rp, len2, x[i1], out_re[i1], out_im[i1], buf);
    });
  } else {
    // Odd rows one at a time through the complex route; a worker's block
    // buffers serve as its row scratch.
    run_pass(ws, len1, 1, [&](long b, long e, const AxisBuffers& buf) {
      double* scratch = buf.ir;
      double* row_re = buf.orr;
      double* row_im = buf.oi;
      for (long i1 = b; i1 < e; ++i1)
        for (int i2 = 0; i2 < len2; ++i2) {
          if (!Half) {
            real_1d<Fwd>(len3, x[i1][i2], scratch, out_re[i1][i2], out_im[i1][i2]);
            continue;
          }
          real_1d<Fwd>(len3, x[i1][i2], scratch, row_re, row_im);
          for (int k = 0; k < half; ++k) {
            out_re[i1][i2][k] = row_re[k];
            out_im[i1][i2][k] = row_im[k];
          }
        }
    });
  }
  // The transform of real data is Hermitian, X[k1][k2][n3 - k3] =
  // conj(X[-k1][-k2][k3]): only the columns k3 <= len3/2 go through the outer
  // axes, and the others are filled from them.
  axis2_3d(Fwd, len1, len2, half, out_re, out_im, ws);
  axis1_3d(Fwd, len1, len2, half, out_re, out_im, ws);
  if (Half) return;
  run_pass(ws, len1, 1, [&](long b, long e, const AxisBuffers&) {
    for (long k1 = b; k1 < e; ++k1) {
      const long m1 = k1 == 0 ? 0 : len1 - k1;
      for (int k2 = 0; k2 < len2; ++k2) {
        const int m2 = k2 == 0 ? 0 : len2 - k2;
        double* dr = out_re[k1][k2];
        double* di = out_im[k1][k2];
        const double* sr = out_re[m1][m2];
        const double* si = out_im[m1][m2];
        for (int k3 = half; k3 < len3; ++k3) {
          dr[k3] = sr[len3 - k3];
          di[k3] = -si[len3 - k3];
        }
      }
    }
  });
}

void columns_2d(bool fwd, int len1, int len2, double** re, double** im) {
  const tqfftplan* plan = tq_get_fft_plan(len1);
  WorkerScratch ws(len1, 1, fwd ? "pfc2_t" : "pic2_t");
  transform_columns(plan, fwd, len1, len2, PlainColumns{re, im}, ws.set(0), false);
}

// Hermitian half-spectrum rows [r0, r1) to their real inverse transforms:
// rows(r, &re, &im, &out) gives row r's real and imaginary parts (columns
// 0..n/2; the imaginary parts at 0 and, for even n, n/2 are not read) and
// where its n values go, which may be where it is read from: a block of rows
// is read whole before any of it is written. Columns at and beyond `used`
// are read as zeros.
// The Hermitian pre-twiddle of one row into column t of a block, for
// k in [k0, k1), 0 < k0: A = X[k] is read when ReadA, B = X[m - k] when
// ReadB, else they are the zeros their columns hold.
template <bool ReadA, bool ReadB>
inline void pretwiddle(const double* xr, const double* xi, int m, int k0, int k1,
                       const double* rco, const double* rsi, double* ir, double* ii, int t) {
  for (int k = k0; k < k1; ++k) {
    const double ar = ReadA ? xr[k] : 0.0, ai = ReadA ? xi[k] : 0.0;
    const double br = ReadB ? xr[m - k] : 0.0, bi = -(ReadB ? xi[m - k] : 0.0);
    const double sr = ar + br, si = ai + bi;
    const double dr = ar - br, di = ai - bi;
    const double c = rco[k], s = rsi[k];
    const double er = dr * c + di * s, ei = di * c - dr * s;
    ir[static_cast<long>(k) * kBlock + t] = sr - ei;
    ii[static_cast<long>(k) * kBlock + t] = si + er;
  }
}

// Hermitian half-spectrum rows [r0, r1) to their real inverse transforms:
// rows(r, &re, &im, &out) gives row r's real and imaginary parts (columns
// 0..n/2; the imaginary parts at 0 and, for even n, n/2 are not read) and
// where its n values go, which may be where it is read from: a block of rows
// is read whole before any of it is written. Columns at and beyond `used`
// are read as the zeros they would hold, and need not hold any.
template <class Rows>
void hermitian_rows(const tqfftplan* plan, int n, int used, long r0, long r1, const Rows& rows,
                    const AxisBuffers& buf) {
  const double* in_re[kBlock];
  const double* in_im[kBlock];
  double* out[kBlock];
  if (n % 2 != 0) {
    // Odd lengths: each row is extended to its full Hermitian spectrum and
    // goes through the complex transform; the real part is the result.
    const int half = n / 2 + 1;
    const int filled = std::min(used, half);
    double* fr = buf.ir;
    double* fi = buf.ii;
    double* yr = buf.orr;
    double* yi = buf.oi;
    for (long r = r0; r < r1; ++r) {
      rows(r, in_re, in_im, out);
      const double* xr = in_re[0];
      const double* xi = in_im[0];
      fr[0] = filled > 0 ? xr[0] : 0.0;
      fi[0] = 0.0;
      for (int k = 1; k < filled; ++k) {
        fr[k] = xr[k];
        fi[k] = xi[k];
        fr[n - k] = xr[k];
        fi[n - k] = -xi[k];
      }
      for (int k = std::max(filled, 1); k < half; ++k) {
        fr[k] = 0.0;
        fi[k] = 0.0;
        fr[n - k] = 0.0;
        fi[n - k] = -0.0;
      }
      tq_run_complex_fft_plan(plan, 0, fr, fi, yr, yi);
      for (int j = 0; j < n; ++j) out[0][j] = yr[j];
    }
    return;
  }
  // Even samples and odd samples of a row form one complex sequence of half
  // length m, whose spectrum Z[k] = A[k] + i B[k] comes from the half
  // spectrum: A = X[k] + X[k+m], B = (X[k] - X[k+m]) exp(-2 pi i k/n), with
  // X[k+m] = conj(X[m-k]).
  const int m = plan->m;
  double* ir = buf.ir;
  double* ii = buf.ii;
  const double* rco = plan->rco;
  const double* rsi = plan->rsi;
  // A = X[k] is read for k < used, B = X[m - k] for k >= m - used + 1: the
  // range 0 < k < m in pieces with the same reads.
  const int cut_a = std::clamp(used, 1, m), cut_b = std::clamp(m - used + 1, 1, m);
  const int lo = std::min(cut_a, cut_b), hi = std::max(cut_a, cut_b);
  for (long b0 = r0; b0 < r1; b0 += kBlock) {
    const int bw = (r1 - b0 < kBlock) ? static_cast<int>(r1 - b0) : kBlock;
    for (int t = 0; t < bw; ++t) rows(b0 + t, in_re + t, in_im + t, out + t);
    for (int t = 0; t < bw; ++t) {
      const double* xr = in_re[t];
      const double* xi = in_im[t];
      {
        // k = 0: the imaginary parts at 0 and m do not belong to a
        // Hermitian spectrum and are left out.
        const double ar = used > 0 ? xr[0] : 0.0, ai = 0.0;
        const double br = m < used ? xr[m] : 0.0, bi = 0.0;
        const double sr = ar + br, si = ai + bi;
        const double dr = ar - br, di = ai - bi;
        const double c = rco[0], s = rsi[0];
        const double er = dr * c + di * s, ei = di * c - dr * s;
        ir[t] = sr - ei;
        ii[t] = si + er;
      }
      // [1, lo): A read, B not (when cut_a < cut_b) or B read, A not.
      if (cut_a <= cut_b) {
        pretwiddle<true, false>(xr, xi, m, 1, lo, rco, rsi, ir, ii, t);
        pretwiddle<false, false>(xr, xi, m, lo, hi, rco, rsi, ir, ii, t);
      } else {
        pretwiddle<true, false>(xr, xi, m, 1, lo, rco, rsi, ir, ii, t);
        pretwiddle<true, true>(xr, xi, m, lo, hi, rco, rsi, ir, ii, t);
      }
      pretwiddle<false, true>(xr, xi, m, hi, m, rco, rsi, ir, ii, t);
    }
    const double *orr, *oi;
    run_block(plan, false, m, bw, buf, &orr, &oi);
    for (int t = 0; t < bw; ++t) {
      double* o = out[t];
      for (int k = 0; k < m; ++k) {
        o[2 * k] = orr[static_cast<long>(k) * kBlock + t];
        o[2 * k + 1] = oi[static_cast<long>(k) * kBlock + t];
      }
    }
  }
}

// The plan the rows of length n go through, looked up before a pass, and the
// length of its buffers.
const tqfftplan* hermitian_plan(int n, long* len) {
  if (n % 2 != 0) {
    *len = (n + kBlock - 1) / kBlock;
    return tq_get_fft_plan(n);
  }
  const tqfftplan* rp = tq_get_real_fft_plan(n);
  *len = rp->m;
  return rp;
}

// All rows [0, nrows) on worker threads, blocks of kBlock rows per item;
// rows_done, when given, hears of each finished range of rows.
template <class Rows>
void hermitian_rows_pass(int n, long nrows, int used, const Rows& rows,
                         const std::function<void(long, long)>& rows_done = {}) {
  if (nrows < 1) return;
  long len = 0;
  const tqfftplan* plan = hermitian_plan(n, &len);
  const long nblock = (nrows + kBlock - 1) / kBlock;
  WorkerScratch ws(len, nblock, "phr_t");
  run_pass(ws, nblock, 1, [&](long b, long e, const AxisBuffers& buf) {
    const long r0 = b * kBlock, r1 = std::min(nrows, e * kBlock);
    hermitian_rows(plan, n, used, r0, r1, rows, buf);
    if (rows_done) rows_done(r0, r1);
  });
}

// The transform of length `len` along one axis of a packed half spectrum
// (see tq_ifft_packed_half_3d), columns [0, used): item i's rows are
// first + e * step, e < len, with first = i * item_step. The inverse skips
// blocks of columns that are all zero (map coefficients are sparse).
void packed_axis(bool fwd, int len, long nitems, int used, double* grid, double* edge, int len3,
                 long item_step, long step) {
  const tqfftplan* plan = tq_get_fft_plan(len);
  WorkerScratch ws(len, nitems, fwd ? "pfc3_t" : "pic3_t");
  run_pass(ws, nitems, 1, [&](long b, long e, const AxisBuffers& buf) {
    for (long i = b; i < e; ++i)
      transform_columns(plan, fwd, len, used, PackedColumns{grid, edge, len3, i * item_step, step},
                        buf, !fwd);
  });
}

}  // namespace

void tq_fft_complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im,
                       double*** out_re, double*** out_im) {
  complex_3d<true>(len1, len2, len3, in_re, in_im, out_re, out_im);
}

void tq_ifft_complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im,
                        double*** out_re, double*** out_im) {
  complex_3d<false>(len1, len2, len3, in_re, in_im, out_re, out_im);
}

void tq_fft_real_3d(int len1, int len2, int len3, double*** x, double*** out_re, double*** out_im) {
  real_3d<true>(len1, len2, len3, x, out_re, out_im);
}

void tq_ifft_real_3d(int len1, int len2, int len3, double*** x, double*** out_re,
                     double*** out_im) {
  real_3d<false>(len1, len2, len3, x, out_re, out_im);
}

void tq_fft_real_3d_half(int len1, int len2, int len3, double*** x, double*** out_re,
                         double*** out_im) {
  real_3d<true, true>(len1, len2, len3, x, out_re, out_im);
}

void tq_fft_real_packed_half_3d(int len1, int len2, int len3, double* grid, double* edge) {
  tq_fft_real_packed_half_3d_reach(len1, len2, len3, grid, edge, len2, len3);
}

void tq_fft_real_packed_half_3d_reach(int len1, int len2, int len3, double* grid, double* edge,
                                      int reach2, int reach3) {
  check_length(len1, "tq_fft_real_packed_half_3d():");
  check_length(len2, "tq_fft_real_packed_half_3d():");
  check_length(len3, "tq_fft_real_packed_half_3d():");
  const int half = len3 / 2 + 1;
  const int m = len3 / 2;
  // Plans are looked up before the passes: inside a pass they are only found.
  const tqfftplan* rp = len3 % 2 == 0 ? tq_get_real_fft_plan(len3) : tq_get_fft_plan(len3);
  tq_get_fft_plan(len1);
  tq_get_fft_plan(len2);
  {
    WorkerScratch ws(max3(len1, len2, len3), len1, "pfc3_t");
    run_pass(ws, len1, 1, [&](long b, long e, const AxisBuffers& buf) {
      for (long i1 = b; i1 < e; ++i1) {
        const long first = i1 * len2;
        if (len3 % 2 == 0) {
          for (int i2 = 0; i2 < len2; ++i2) buf.rows_re[i2] = grid + (first + i2) * len3;
          real_rows<true, true, true>(rp, len2, buf.rows_re, buf.rows_re, nullptr, buf,
                                      edge + 2 * first);
          continue;
        }
        // Odd rows one at a time through the complex route, into the
        // worker's block buffers and then packed.
        for (int i2 = 0; i2 < len2; ++i2) {
          double* row = grid + (first + i2) * len3;
          real_1d<true>(len3, row, buf.ir, buf.orr, buf.oi);
          for (int k = 0; k < half; ++k) row[k] = buf.orr[k];
          for (int k = 1; k < half; ++k) row[m + k] = buf.oi[k];
          edge[2 * (first + i2)] = buf.oi[0];
          edge[2 * (first + i2) + 1] = 0.0;
        }
      }
    });
  }
  // The second axis, one item per plane, then the first, one item per row
  // index of a plane: the columns k3 <= len3/2 only, as in real_3d, and of
  // those the ones within the reach. A column's transform does not depend
  // on which others are taken, so the values taken are those of the whole.
  const int used = reach3 >= 0 && reach3 < half - 1 ? reach3 + 1 : half;
  packed_axis(true, len2, len1, used, grid, edge, len3, len2, 1);
  if (reach2 < 0 || 2L * reach2 + 1 >= len2) {
    packed_axis(true, len1, len2, used, grid, edge, len3, 1, len2);
    return;
  }
  // Row indices 0..reach2 and len2 - reach2..len2 - 1 (the negative ones).
  packed_axis(true, len1, reach2 + 1, used, grid, edge, len3, 1, len2);
  if (reach2 > 0) {
    const long off = len2 - reach2;
    packed_axis(true, len1, reach2, used, grid + off * len3, edge + 2 * off, len3, 1, len2);
  }
}

void tq_ifft_complex_3d_outer(int len1, int len2, int len3, double*** re, double*** im) {
  WorkerScratch ws(std::max(len1, len2), std::max(len1, len2), "pic3_t");
  axis1_3d(false, len1, len2, len3, re, im, ws, true);
  axis2_3d(false, len1, len2, len3, re, im, ws, true);
}

void tq_ifft_complex_3d_rows(int len1, int len2, int len3, double*** re, double*** im) {
  // A block of rows is gathered whole before it is written back, so the
  // transform can work in place.
  WorkerScratch ws(len3, len1, "pic3_t");
  rows_3d(false, len1, len2, len3, re, im, re, im, ws);
}

void tq_ifft_hermitian_rows(int n, int nrows, const double* const* in_re,
                            const double* const* in_im, double* const* out, int used) {
  check_length(n, "tq_ifft_hermitian_rows():");
  const int half = n / 2 + 1;
  hermitian_rows_pass(n, nrows, used < 0 || used > half ? half : used,
                      [&](long r, const double** re, const double** im, double** o) {
                        *re = in_re[r];
                        *im = in_im[r];
                        *o = out[r];
                      });
}

void tq_ifft_packed_half_3d(int len1, int len2, int len3, int used, double* grid, double* edge,
                            const std::function<void(long, long)>& rows_done) {
  check_length(len3, "tq_ifft_packed_half_3d():");
  const int half = len3 / 2 + 1;
  used = std::clamp(used, 0, half);
  // First axis, one item per row index of a plane.
  if (used > 0) packed_axis(false, len1, len2, used, grid, edge, len3, 1, len2);
  tq_ifft_packed_half_planes(len1, len2, len3, used, grid, edge, rows_done);
}

void tq_ifft_packed_half_planes(int nplanes, int len2, int len3, int used, double* grid,
                                double* edge, const std::function<void(long, long)>& rows_done) {
  check_length(len3, "tq_ifft_packed_half_planes():");
  const int half = len3 / 2 + 1;
  used = std::clamp(used, 0, half);
  // The second axis, one item per plane.
  if (used > 0) packed_axis(false, len2, nplanes, used, grid, edge, len3, len2, 1);
  const long nrows = static_cast<long>(nplanes) * len2;
  hermitian_rows_pass(len3, nrows, used, [&](long r, const double** re, const double** im,
                                              double** o) {
    double* row = grid + r * len3;
    *re = row;
    *im = row + len3 / 2;
    *o = row;
  }, rows_done);
}

void tq_ifft_complex_3d_first(int len1, int len2, int len3, double*** re, double*** im) {
  WorkerScratch ws(len1, len2, "pic3_t");
  axis1_3d(false, len1, len2, len3, re, im, ws, true);
}

void tq_ifft_complex_3d_first(int len1, int len2, int len3, float*** re, float*** im) {
  WorkerScratch ws(len1, len2, "pic3_t");
  const tqfftplan* plan = tq_get_fft_plan(len1);
  run_pass(ws, len2, 1, [&](long b, long e, const AxisBuffers& buf) {
    for (long i2 = b; i2 < e; ++i2)
      transform_columns(plan, false, len1, len3, FloatPlaneColumns{re, im, i2}, buf, true);
  });
}

void tq_fft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                       double** out_im) {
  for (int i1 = 0; i1 < len1; ++i1)
    tq_fft_complex_1d(len2, in_re[i1], in_im[i1], out_re[i1], out_im[i1]);
  columns_2d(true, len1, len2, out_re, out_im);
}

void tq_ifft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                        double** out_im) {
  for (int i1 = 0; i1 < len1; ++i1)
    tq_ifft_complex_1d(len2, in_re[i1], in_im[i1], out_re[i1], out_im[i1]);
  columns_2d(false, len1, len2, out_re, out_im);
}

void tq_fft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im) {
  tq_scratch<double> scratch(len2, "pfc2_xi");
  for (int i1 = 0; i1 < len1; ++i1)
    tq_fft_real_1d(len2, x[i1], scratch.get(), out_re[i1], out_im[i1]);
  columns_2d(true, len1, len2, out_re, out_im);
}

void tq_ifft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im) {
  tq_scratch<double> scratch(len2, "pfc2_xi");
  for (int i1 = 0; i1 < len1; ++i1)
    tq_ifft_real_1d(len2, x[i1], scratch.get(), out_re[i1], out_im[i1]);
  columns_2d(false, len1, len2, out_re, out_im);
}
