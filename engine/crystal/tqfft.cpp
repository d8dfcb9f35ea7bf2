// The FFT record: plan caches, plans, and the 1-D, 2-D and 3-D transforms.
//
// A plan is built once per length (factors, strides and twiddles) and found
// again through the last-plan shortcut or its bucket, n mod 20. The passes do
// no allocation. Multi-dimensional transforms go along the last index row by
// row, then along the other indices on gathered blocks of columns: a block is
// copied into contiguous buffers, transformed with the block passes (each
// column gets exactly the arithmetic of the 1-D route) and copied back.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/fft.hpp"

namespace {

// 2 pi as the twiddle tables take it.
constexpr double kTwoPi = 6.28318530717958;
constexpr int kBuckets = 20;
// Columns gathered per block along the outer axes: long enough runs of the
// fastest index to use whole cache lines, short enough to stay in cache.
constexpr int kBlock = TQ_FFT_BLOCK;

[[noreturn]] void fatal_msg(const char* header, const char* msg) {
  if (header) std::printf("\n%s\n", header);
  std::printf("%s", msg);
  std::fflush(stdout);
  tq_fatal_error();
}

tqfft* fft_record(const char* who) {
  tqfft* f = tq_get_tqfft();
  if (!f) fatal_msg(who, "tqfft object has not been created yet \n");
  return f;
}

template <class T>
T* alloc_n(long n, const char* tag) {
  return static_cast<T*>(
      xmalloc(tq_checked_bytes(static_cast<std::size_t>(n), sizeof(T), tag), tag));
}

void check_length(int n, const char* who) {
  if (n < 1) {
    std::printf("\n%s\n", who);
    std::printf("Invalid FFT length: %d \n", n);
    std::fflush(stdout);
    tq_fatal_error();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Record and caches
// ---------------------------------------------------------------------------

tqffthash* tq_new_fft_hash() {
  auto* h = static_cast<tqffthash*>(xmalloc(sizeof(tqffthash), "nrp_hash"));
  h->nbucket = kBuckets;
  h->nentry = 0;
  h->bucket = static_cast<tqfftnode**>(xmalloc(sizeof(tqfftnode*) * kBuckets, "nrp_list"));
  for (int i = 0; i < kBuckets; ++i) h->bucket[i] = nullptr;
  return h;
}

tqrealffthash* tq_new_real_fft_hash() {
  auto* h = static_cast<tqrealffthash*>(xmalloc(sizeof(tqrealffthash), "nrp_rhash"));
  h->nbucket = kBuckets;
  h->nentry = 0;
  h->bucket = static_cast<tqrealfftnode**>(xmalloc(sizeof(tqrealfftnode*) * kBuckets, "nrp_rlist"));
  for (int i = 0; i < kBuckets; ++i) h->bucket[i] = nullptr;
  return h;
}

void tq_free_fft_plan(tqfftplan* p) {
  if (!p) return;
  xfree(p->factor);
  xfree(p->l);
  xfree(p->r);
  xfree(p->co);
  xfree(p->si);
  xfree(p);
}

void tq_free_real_fft_plan(tqrealfftplan* p) {
  if (!p) return;
  xfree(p->factor);
  xfree(p->l);
  xfree(p->r);
  xfree(p->co);
  xfree(p->si);
  xfree(p->rco);
  xfree(p->rsi);
  xfree(p->xr);
  xfree(p->xi);
  xfree(p->yr);
  xfree(p->yi);
  xfree(p);
}

namespace {
// Both plan caches are chained hashes of the same shape; only the plan type differs.
template <class Hash, class FreePlan>
void free_plan_hash(Hash* h, FreePlan free_plan) {
  if (!h) return;
  for (int i = 0; i < h->nbucket; ++i) {
    auto* node = h->bucket[i];
    while (node) {
      auto* next = node->next;
      free_plan(node->plan);
      xfree(node);
      node = next;
    }
  }
  xfree(h->bucket);
  h->bucket = nullptr;
}
}  // namespace

void tq_free_fft_hash(tqffthash* h) {
  free_plan_hash(h, tq_free_fft_plan);
}

void tq_free_real_fft_hash(tqrealffthash* h) {
  free_plan_hash(h, tq_free_real_fft_plan);
}

void tq_new_tqfft() {
  tqfft* f = tq_new_record<tqfft>("pnrf_fft");
  f->nradix = 4;
  f->radix = static_cast<int*>(xmalloc(sizeof(int) * 4, "pnrf_rad"));
  f->radix[0] = 5;
  f->radix[1] = 4;
  f->radix[2] = 3;
  f->radix[3] = 2;
  f->plan_cache = tq_new_fft_hash();
  f->real_plan_cache = tq_new_real_fft_hash();
  f->last_plan = nullptr;
  f->last_real_plan = nullptr;
  tq_set_tqfft(f);
}

void tq_delete_tqfft() {
  tqfft* f = tq_get_tqfft();
  if (!f) return;
  tq_free_real_fft_hash(f->real_plan_cache);
  xfree(f->real_plan_cache);
  tq_free_fft_hash(f->plan_cache);
  xfree(f->plan_cache);
  xfree(f->radix);
  tq_set_tqfft(nullptr);
  tq_delete_record(f);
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
  if (left != 1) {
    std::printf("We only support radix = 2, 3, 4, 5 currently. \n");
    std::printf("The radix = %d has not been supported yet.\n", left);
    std::fflush(stdout);
    tq_fatal_error();
  }
  return count;
}

void tq_fill_fft_factors(int n, int nfact, int* factor, int* l, int* r) {
  if (n == 1) {
    factor[0] = 1;
    l[0] = 1;
    r[0] = 1;
    return;
  }
  static const int radix[4] = {5, 4, 3, 2};
  int left = n, count = 0;
  auto append = [&](int f) {
    if (count >= nfact) fatal_msg(nullptr, "Fatal: nfact is out of bound \n");
    factor[count++] = f;
  };
  for (int p : radix) {
    while (left % p == 0) {
      append(p);
      left /= p;
    }
  }
  if (left != 1) append(left);
  if (count != nfact) fatal_msg(nullptr, "Fatal: nfact is not the same as expected \n");
  l[0] = 1;
  r[0] = n / factor[0];
  for (int j = 1; j < nfact; ++j) {
    l[j] = l[j - 1] * factor[j - 1];
    r[j] = r[j - 1] / factor[j];
  }
}

void tq_fill_fft_twiddles(int n, int nfact, int* factor, int* l, int* r, double* co, double* si) {
  const double u = kTwoPi / n;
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
  if (pos > n - 1) fatal_msg(nullptr, "Out of bound for cos/sin tables \n");
  co[pos] = 1.0;
  si[pos] = 0.0;
  ++pos;
  const double step = kTwoPi / p;
  double b = 0.0;
  for (int e = 1; e < p; ++e) {
    b += step;
    if (pos > n - 1) fatal_msg(nullptr, "Out of bound for cos/sin tables \n");
    co[pos] = std::cos(b);
    si[pos] = std::sin(b);
    ++pos;
  }
}

void tq_fill_real_fft_twiddles(int n, double* rco, double* rsi) {
  rco[0] = 1.0;
  rsi[0] = 0.0;
  const double step = kTwoPi / n;
  double a = 0.0;
  for (int k = 1; k < n / 2; ++k) {
    a += step;
    rco[k] = std::cos(a);
    rsi[k] = std::sin(a);
  }
}

// ---------------------------------------------------------------------------
// Plan lookup
// ---------------------------------------------------------------------------

tqfftplan* tq_get_fft_plan(int n) {
  check_length(n, "tq_get_fft_plan():");
  tqfft* f = fft_record("tq_get_fft_plan():");
  if (f->last_plan && f->last_plan->n == n) return f->last_plan;
  tqffthash* h = f->plan_cache;
  const int b = n % h->nbucket;
  for (tqfftnode* node = h->bucket[b]; node; node = node->next) {
    if (node->n == n) {
      f->last_plan = node->plan;
      return node->plan;
    }
  }
  const int nfact = tq_factor_fft_length(n);
  auto* p = static_cast<tqfftplan*>(xmalloc(sizeof(tqfftplan), "gp_c"));
  p->n = n;
  p->nfact = nfact;
  p->factor = alloc_n<int>(nfact, "gp_f");
  p->l = alloc_n<int>(nfact, "gp_l");
  p->r = alloc_n<int>(nfact, "gp_r");
  tq_fill_fft_factors(n, nfact, p->factor, p->l, p->r);
  p->co = alloc_n<double>(n, "gp_co");
  p->si = alloc_n<double>(n, "gp_si");
  tq_fill_fft_twiddles(n, nfact, p->factor, p->l, p->r, p->co, p->si);
  auto* node = static_cast<tqfftnode*>(xmalloc(sizeof(tqfftnode), "gp_cl"));
  node->n = n;
  node->plan = p;
  node->next = h->bucket[b];
  h->bucket[b] = node;
  f->last_plan = p;
  return p;
}

namespace {

// The real plan of even length n, from the cache or built once.
tqrealfftplan* find_real_plan(int n) {
  check_length(n, "tq_get_real_fft_plan():");
  tqfft* f = fft_record("tq_get_real_fft_plan():");
  tqrealfftplan* p = nullptr;
  if (f->last_real_plan && f->last_real_plan->n == n) {
    p = f->last_real_plan;
  } else {
    tqrealffthash* h = f->real_plan_cache;
    const int b = n % h->nbucket;
    for (tqrealfftnode* node = h->bucket[b]; node; node = node->next) {
      if (node->n == n) {
        p = node->plan;
        break;
      }
    }
    if (!p) {
      if (n % 2 != 0) fatal_msg(nullptr, "N must be even for real FFT \n");
      const int m = n / 2;
      const int nfact = tq_factor_fft_length(m);
      p = static_cast<tqrealfftplan*>(xmalloc(sizeof(tqrealfftplan), "gp_rc"));
      p->n = n;
      p->m = m;
      p->nfact = nfact;
      p->factor = alloc_n<int>(nfact, "gp_rf");
      p->l = alloc_n<int>(nfact, "gp_rl");
      p->r = alloc_n<int>(nfact, "gp_rr");
      tq_fill_fft_factors(m, nfact, p->factor, p->l, p->r);
      p->co = alloc_n<double>(m, "gp_rco");
      p->si = alloc_n<double>(m, "gp_rsi");
      tq_fill_fft_twiddles(m, nfact, p->factor, p->l, p->r, p->co, p->si);
      p->rco = alloc_n<double>(m, "gp_rrco");
      p->rsi = alloc_n<double>(m, "gp_rrsi");
      tq_fill_real_fft_twiddles(n, p->rco, p->rsi);
      p->xr = alloc_n<double>(m, "gp_xr");
      p->xi = alloc_n<double>(m, "gp_xi");
      p->yr = alloc_n<double>(m, "gp_yr");
      p->yi = alloc_n<double>(m, "gp_yi");
      auto* node = static_cast<tqrealfftnode*>(xmalloc(sizeof(tqrealfftnode), "gp_rcl"));
      node->n = n;
      node->plan = p;
      node->next = h->bucket[b];
      h->bucket[b] = node;
    }
    f->last_real_plan = p;
  }
  return p;
}

}  // namespace

tqrealfftplan* tq_get_real_fft_plan(int n, double* x) {
  tqrealfftplan* p = find_real_plan(n);
  for (int j = 0; j < p->m; ++j) {
    p->xr[j] = x[2 * j];
    p->xi[j] = x[2 * j + 1];
  }
  return p;
}

// ---------------------------------------------------------------------------
// 1-D transforms
// ---------------------------------------------------------------------------

void tq_fft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im) {
  tqfftplan* p = tq_get_fft_plan(n);
  tq_run_fft_passes(n, p->nfact, p->factor, p->l, p->r, p->co, p->si, in_re, in_im, out_re, out_im);
}

void tq_ifft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im) {
  tqfftplan* p = tq_get_fft_plan(n);
  tq_run_ifft_passes(n, p->nfact, p->factor, p->l, p->r, p->co, p->si, in_re, in_im, out_re,
                     out_im);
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

void tq_real_fft_combine(int n, int m, double* e_re, double* e_im, double* o_re, double* o_im,
                         double* rco, double* rsi, double* out_re, double* out_im) {
  out_re[0] = e_re[0] + o_re[0];
  out_im[0] = 0.0;
  out_re[m] = e_re[0] - o_re[0];
  out_im[m] = 0.0;
  for (int k = 1; k < m; ++k) {
    const double re = e_re[k] + o_re[k] * rco[k] - o_im[k] * rsi[k];
    out_re[k] = re;
    out_re[n - k] = re;
    out_im[k] = e_im[k] + o_im[k] * rco[k] + o_re[k] * rsi[k];
    out_im[n - k] = -out_im[k];
  }
}

void tq_real_ifft_combine(int n, int m, double* e_re, double* e_im, double* o_re, double* o_im,
                          double* rco, double* rsi, double* out_re, double* out_im) {
  out_re[0] = e_re[0] + o_re[0];
  out_im[0] = 0.0;
  out_re[m] = e_re[0] - o_re[0];
  out_im[m] = 0.0;
  for (int k = 1; k < m; ++k) {
    const double re = e_re[k] + o_re[k] * rco[k] + o_im[k] * rsi[k];
    out_re[k] = re;
    out_re[n - k] = re;
    out_im[k] = e_im[k] + o_im[k] * rco[k] - o_re[k] * rsi[k];
    out_im[n - k] = -out_im[k];
  }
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
  tqrealfftplan* p = tq_get_real_fft_plan(n, x);
  const int m = p->m;
  if (Fwd) {
    tq_run_fft_passes(m, p->nfact, p->factor, p->l, p->r, p->co, p->si, p->xr, p->xi, p->yr, p->yi);
    tq_real_fft_split(m, p->yr, p->yi, p->xr, p->xi);
    tq_real_fft_combine(n, m, p->yr, p->yi, p->xr, p->xi, p->rco, p->rsi, out_re, out_im);
  } else {
    tq_run_ifft_passes(m, p->nfact, p->factor, p->l, p->r, p->co, p->si, p->xr, p->xi, p->yr,
                       p->yi);
    tq_real_fft_split(m, p->yr, p->yi, p->xr, p->xi);
    tq_real_ifft_combine(n, m, p->yr, p->yi, p->xr, p->xi, p->rco, p->rsi, out_re, out_im);
  }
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
// Outer axes: gathered blocks of columns
// ---------------------------------------------------------------------------

namespace {

struct AxisBuffers {
  tq_scratch<double> ir, ii, orr, oi;
  AxisBuffers(long len, const char* const tags[4])
      : ir(len * kBlock, tags[0]),
        ii(len * kBlock, tags[1]),
        orr(len * kBlock, tags[2]),
        oi(len * kBlock, tags[3]) {}
};

// Runs the block passes on a gathered block whose columns t >= bw are
// padding: they are set to zero so the full-width passes see finite values,
// and are never copied out. Returns the arrays that hold the result.
void run_block(const tqfftplan* plan, bool fwd, int len, int bw, AxisBuffers& buf,
               const double** res_re, const double** res_im) {
  double* ir = buf.ir.get();
  double* ii = buf.ii.get();
  if (bw < kBlock)
    for (int e = 0; e < len; ++e)
      for (int t = bw; t < kBlock; ++t) {
        ir[static_cast<long>(e) * kBlock + t] = 0.0;
        ii[static_cast<long>(e) * kBlock + t] = 0.0;
      }
  const int in_input =
      tq_run_fft_passes_block(plan, fwd ? 1 : 0, ir, ii, buf.orr.get(), buf.oi.get());
  *res_re = in_input ? ir : buf.orr.get();
  *res_im = in_input ? ii : buf.oi.get();
}

// Transforms along the index that runs through `rows` (len of them, each a
// row of `width` values), in place, kBlock columns at a time.
// With `sparse`, blocks that are all zero are left as they are.
void transform_columns(const tqfftplan* plan, bool fwd, int len, int width, double* const* rows_re,
                       double* const* rows_im, AxisBuffers& buf, bool sparse) {
  for (int c0 = 0; c0 < width; c0 += kBlock) {
    const int bw = (width - c0 < kBlock) ? width - c0 : kBlock;
    double* ir = buf.ir.get();
    double* ii = buf.ii.get();
    for (int e = 0; e < len; ++e) {
      const double* sr = rows_re[e] + c0;
      const double* si = rows_im[e] + c0;
      for (int t = 0; t < bw; ++t) {
        ir[static_cast<long>(e) * kBlock + t] = sr[t];
        ii[static_cast<long>(e) * kBlock + t] = si[t];
      }
    }
    // Sparse data (map coefficients inside a resolution sphere) leave many
    // columns all zero: their transform is zero, which they already hold.
    if (sparse) {
      bool nonzero = false;
      const long count = static_cast<long>(len) * kBlock;
      for (long e = 0; e < count && !nonzero; ++e) nonzero = ir[e] != 0.0 || ii[e] != 0.0;
      if (!nonzero) continue;
    }
    const double *orr, *oi;
    run_block(plan, fwd, len, bw, buf, &orr, &oi);
    for (int e = 0; e < len; ++e) {
      double* dr = rows_re[e] + c0;
      double* di = rows_im[e] + c0;
      for (int t = 0; t < bw; ++t) {
        dr[t] = orr[static_cast<long>(e) * kBlock + t];
        di[t] = oi[static_cast<long>(e) * kBlock + t];
      }
    }
  }
}

// Second axis of a [len1][len2][len3] array, in place on out.
void axis2_3d(bool fwd, int len1, int len2, int len3, double*** re, double*** im,
              const char* const tags[4], bool sparse = false) {
  tqfftplan* plan = tq_get_fft_plan(len2);
  AxisBuffers buf(len2, tags);
  for (int i1 = 0; i1 < len1; ++i1)
    transform_columns(plan, fwd, len2, len3, re[i1], im[i1], buf, sparse);
}

// First axis of a [len1][len2][len3] array, in place on out.
void axis1_3d(bool fwd, int len1, int len2, int len3, double*** re, double*** im,
              const char* const tags[4], bool sparse = false) {
  tqfftplan* plan = tq_get_fft_plan(len1);
  AxisBuffers buf(len1, tags);
  tq_scratch<double*> rows_re(len1, tags[0]), rows_im(len1, tags[1]);
  for (int i2 = 0; i2 < len2; ++i2) {
    for (int i1 = 0; i1 < len1; ++i1) {
      rows_re[i1] = re[i1][i2];
      rows_im[i1] = im[i1][i2];
    }
    transform_columns(plan, fwd, len1, len3, rows_re.get(), rows_im.get(), buf, sparse);
  }
}

const char* const kF3[4] = {"pfc3_tir", "pfc3_tii", "pfc3_tor", "pfc3_toi"};
const char* const kI3[4] = {"pic3_tir", "pic3_tii", "pic3_tor", "pic3_toi"};
const char* const kF2[4] = {"pfc2_tir", "pfc2_tii", "pfc2_tor", "pfc2_toi"};
const char* const kI2[4] = {"pic2_tir", "pic2_tii", "pic2_tor", "pic2_toi"};

// Rows along the last index, kBlock rows at a time: a block is transposed
// into the buffers so that the block passes run with unit stride, then
// transposed back into out.
void rows_3d(bool fwd, int len1, int len2, int len3, double*** in_re, double*** in_im,
             double*** out_re, double*** out_im, const char* const tags[4]) {
  tqfftplan* plan = tq_get_fft_plan(len3);
  AxisBuffers buf(len3, tags);
  double* ir = buf.ir.get();
  double* ii = buf.ii.get();
  for (int i1 = 0; i1 < len1; ++i1)
    for (int r0 = 0; r0 < len2; r0 += kBlock) {
      const int bw = (len2 - r0 < kBlock) ? len2 - r0 : kBlock;
      for (int t = 0; t < bw; ++t) {
        const double* sr = in_re[i1][r0 + t];
        const double* si = in_im[i1][r0 + t];
        for (int e = 0; e < len3; ++e) {
          ir[static_cast<long>(e) * kBlock + t] = sr[e];
          ii[static_cast<long>(e) * kBlock + t] = si[e];
        }
      }
      const double *orr, *oi;
      run_block(plan, fwd, len3, bw, buf, &orr, &oi);
      for (int t = 0; t < bw; ++t) {
        double* dr = out_re[i1][r0 + t];
        double* di = out_im[i1][r0 + t];
        for (int e = 0; e < len3; ++e) {
          dr[e] = orr[static_cast<long>(e) * kBlock + t];
          di[e] = oi[static_cast<long>(e) * kBlock + t];
        }
      }
    }
}

template <bool Fwd>
void complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im, double*** out_re,
                double*** out_im) {
  rows_3d(Fwd, len1, len2, len3, in_re, in_im, out_re, out_im, Fwd ? kF3 : kI3);
  axis2_3d(Fwd, len1, len2, len3, out_re, out_im, Fwd ? kF3 : kI3);
  axis1_3d(Fwd, len1, len2, len3, out_re, out_im, Fwd ? kF3 : kI3);
}

// Real rows of even length, kBlock rows at a time: even and odd samples of
// each row are gathered as one complex sequence of half length, the block
// is transformed with the block passes, and each row is then split and
// combined through the real plan's work arrays exactly as a single row is.
template <bool Fwd>
void real_rows(int nrows, int n, double* const* x, double* const* out_re, double* const* out_im,
               const char* const tags[4]) {
  tqrealfftplan* rp = tq_get_real_fft_plan(n, x[0]);
  const int m = rp->m;
  const tqfftplan half{m, rp->nfact, rp->factor, rp->l, rp->r, rp->co, rp->si};
  AxisBuffers buf(m, tags);
  double* ir = buf.ir.get();
  double* ii = buf.ii.get();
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
    run_block(&half, Fwd, m, bw, buf, &orr, &oi);
    // Split and combine in one sweep, straight from the block: the same
    // operations as tq_real_fft_split followed by the combine (the mirrored
    // halves of the split are the same numbers up to the sign of a zero).
    const double* rco = rp->rco;
    const double* rsi = rp->rsi;
    for (int t = 0; t < bw; ++t) {
      const double* yr = orr + t;
      const double* yi = oi + t;
      double* dr = out_re[r0 + t];
      double* di = out_im[r0 + t];
      dr[0] = yr[0] + yi[0];
      di[0] = 0.0;
      dr[m] = yr[0] - yi[0];
      di[m] = 0.0;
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
        dr[n - k] = re;
        di[k] = im;
        di[n - k] = -im;
      }
    }
  }
}

template <bool Fwd>
void real_3d(int len1, int len2, int len3, double*** x, double*** out_re, double*** out_im) {
  if (len3 % 2 == 0) {
    for (int i1 = 0; i1 < len1; ++i1)
      real_rows<Fwd>(len2, len3, x[i1], out_re[i1], out_im[i1], Fwd ? kF3 : kI3);
  } else {
    tq_scratch<double> scratch(len3, Fwd ? "pfc3_xi" : "pic3_xi");
    for (int i1 = 0; i1 < len1; ++i1)
      for (int i2 = 0; i2 < len2; ++i2)
        real_1d<Fwd>(len3, x[i1][i2], scratch.get(), out_re[i1][i2], out_im[i1][i2]);
  }
  // The transform of real data is Hermitian, X[k1][k2][n3 - k3] =
  // conj(X[-k1][-k2][k3]): only the columns k3 <= len3/2 go through the outer
  // axes, and the others are filled from them.
  const int half = len3 / 2 + 1;
  axis2_3d(Fwd, len1, len2, half, out_re, out_im, Fwd ? kF3 : kI3);
  axis1_3d(Fwd, len1, len2, half, out_re, out_im, Fwd ? kF3 : kI3);
  for (int k1 = 0; k1 < len1; ++k1) {
    const int m1 = k1 == 0 ? 0 : len1 - k1;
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
}

void columns_2d(bool fwd, int len1, int len2, double** re, double** im, const char* const tags[4]) {
  tqfftplan* plan = tq_get_fft_plan(len1);
  AxisBuffers buf(len1, tags);
  transform_columns(plan, fwd, len1, len2, re, im, buf, false);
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

void tq_ifft_complex_3d_outer(int len1, int len2, int len3, double*** re, double*** im) {
  axis1_3d(false, len1, len2, len3, re, im, kI3, true);
  axis2_3d(false, len1, len2, len3, re, im, kI3, true);
}

void tq_ifft_complex_3d_rows(int len1, int len2, int len3, double*** re, double*** im) {
  // A block of rows is gathered whole before it is written back, so the
  // transform can work in place.
  rows_3d(false, len1, len2, len3, re, im, re, im, kI3);
}

namespace {

// Odd lengths: each row is extended to its full Hermitian spectrum and goes
// through the complex transform; the real part is the result.
void hermitian_rows_odd(int n, int nrows, const double* const* in_re, const double* const* in_im,
                        double* const* out) {
  const int half = n / 2 + 1;
  tq_scratch<double> fr(n, "phr_fr"), fi(n, "phr_fi"), yr(n, "phr_yr"), yi(n, "phr_yi");
  for (int t = 0; t < nrows; ++t) {
    fr[0] = in_re[t][0];
    fi[0] = 0.0;
    for (int k = 1; k < half; ++k) {
      fr[k] = in_re[t][k];
      fi[k] = in_im[t][k];
      fr[n - k] = in_re[t][k];
      fi[n - k] = -in_im[t][k];
    }
    tq_ifft_complex_1d(n, fr.get(), fi.get(), yr.get(), yi.get());
    for (int j = 0; j < n; ++j) out[t][j] = yr[j];
  }
}

}  // namespace

void tq_ifft_hermitian_rows(int n, int nrows, const double* const* in_re,
                            const double* const* in_im, double* const* out) {
  check_length(n, "tq_ifft_hermitian_rows():");
  if (n % 2 != 0) {
    hermitian_rows_odd(n, nrows, in_re, in_im, out);
    return;
  }
  // Even samples and odd samples of a row form one complex sequence of half
  // length m, whose spectrum Z[k] = A[k] + i B[k] comes from the half
  // spectrum: A = X[k] + X[k+m], B = (X[k] - X[k+m]) exp(-2 pi i k/n), with
  // X[k+m] = conj(X[m-k]).
  tqrealfftplan* rp = find_real_plan(n);
  const int m = rp->m;
  const tqfftplan plan{m, rp->nfact, rp->factor, rp->l, rp->r, rp->co, rp->si};
  AxisBuffers buf(m, kI3);
  double* ir = buf.ir.get();
  double* ii = buf.ii.get();
  for (int r0 = 0; r0 < nrows; r0 += kBlock) {
    const int bw = (nrows - r0 < kBlock) ? nrows - r0 : kBlock;
    for (int t = 0; t < bw; ++t) {
      const double* xr = in_re[r0 + t];
      const double* xi = in_im[r0 + t];
      for (int k = 0; k < m; ++k) {
        // The imaginary parts at k = 0 and k = m do not belong to a
        // Hermitian spectrum and are left out.
        const double ar = xr[k], ai = k == 0 ? 0.0 : xi[k];
        const double br = xr[m - k], bi = k == 0 ? 0.0 : -xi[m - k];
        const double sr = ar + br, si = ai + bi;
        const double dr = ar - br, di = ai - bi;
        const double c = rp->rco[k], s = rp->rsi[k];
        const double er = dr * c + di * s, ei = di * c - dr * s;
        ir[static_cast<long>(k) * kBlock + t] = sr - ei;
        ii[static_cast<long>(k) * kBlock + t] = si + er;
      }
    }
    const double *orr, *oi;
    run_block(&plan, false, m, bw, buf, &orr, &oi);
    for (int t = 0; t < bw; ++t) {
      double* o = out[r0 + t];
      for (int k = 0; k < m; ++k) {
        o[2 * k] = orr[static_cast<long>(k) * kBlock + t];
        o[2 * k + 1] = oi[static_cast<long>(k) * kBlock + t];
      }
    }
  }
}

void tq_fft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                       double** out_im) {
  for (int i1 = 0; i1 < len1; ++i1)
    tq_fft_complex_1d(len2, in_re[i1], in_im[i1], out_re[i1], out_im[i1]);
  columns_2d(true, len1, len2, out_re, out_im, kF2);
}

void tq_ifft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                        double** out_im) {
  for (int i1 = 0; i1 < len1; ++i1)
    tq_ifft_complex_1d(len2, in_re[i1], in_im[i1], out_re[i1], out_im[i1]);
  columns_2d(false, len1, len2, out_re, out_im, kI2);
}

void tq_fft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im) {
  tq_scratch<double> scratch(len2, "pfc2_xi");
  for (int i1 = 0; i1 < len1; ++i1)
    tq_fft_real_1d(len2, x[i1], scratch.get(), out_re[i1], out_im[i1]);
  columns_2d(true, len1, len2, out_re, out_im, kF2);
}

void tq_ifft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im) {
  tq_scratch<double> scratch(len2, "pfc2_xi");
  for (int i1 = 0; i1 < len1; ++i1)
    tq_ifft_real_1d(len2, x[i1], scratch.get(), out_re[i1], out_im[i1]);
  columns_2d(false, len1, len2, out_re, out_im, kF2);
}

// ---------------------------------------------------------------------------
// Plain sums
// ---------------------------------------------------------------------------

namespace {

void dft_line(int n, double sign, const double* in_re, const double* in_im, double* out_re,
              double* out_im) {
  for (int k = 0; k < n; ++k) {
    double ar = 0.0, ai = 0.0;
    for (int j = 0; j < n; ++j) {
      const double a = sign * kTwoPi * static_cast<double>(k) * static_cast<double>(j) / n;
      const double c = std::cos(a), s = std::sin(a);
      ar += in_re[j] * c - in_im[j] * s;
      ai += in_re[j] * s + in_im[j] * c;
    }
    out_re[k] = ar;
    out_im[k] = ai;
  }
}

// One axis of a [n1][n2][n3] grid addressed through row pointers; axis 0, 1
// or 2. Lines are gathered into line buffers.
void dft_axis(int n1, int n2, int n3, int axis, double sign, double*** sr, double*** si,
              double*** dr, double*** di) {
  const int len = axis == 0 ? n1 : axis == 1 ? n2 : n3;
  tq_scratch<double> lr(len, "pfcd_zr"), li(len, "pfcd_zi"), orr(len, "pfcd_zr"),
      oi(len, "pfcd_zi");
  const int a1 = axis == 0 ? n2 : n1;
  const int a2 = axis == 2 ? n2 : n3;
  for (int u = 0; u < a1; ++u)
    for (int v = 0; v < a2; ++v) {
      auto at = [&](double*** g, int e) -> double& {
        if (axis == 0) return g[e][u][v];
        if (axis == 1) return g[u][e][v];
        return g[u][v][e];
      };
      for (int e = 0; e < len; ++e) {
        lr[e] = at(sr, e);
        li[e] = si ? at(si, e) : 0.0;
      }
      dft_line(len, sign, lr.get(), li.get(), orr.get(), oi.get());
      for (int e = 0; e < len; ++e) {
        at(dr, e) = orr[e];
        at(di, e) = oi[e];
      }
    }
}

void dft_3d(int n1, int n2, int n3, double sign, double*** in_re, double*** in_im, double*** out_re,
            double*** out_im) {
  double*** zr = tq_new_3d_double_array(n1, n2, n3, "pfcd_zr");
  double*** zi = tq_new_3d_double_array(n1, n2, n3, "pfcd_zi");
  dft_axis(n1, n2, n3, 2, sign, in_re, in_im, zr, zi);
  dft_axis(n1, n2, n3, 1, sign, zr, zi, out_re, out_im);
  dft_axis(n1, n2, n3, 0, sign, out_re, out_im, zr, zi);
  for (int a = 0; a < n1; ++a)
    for (int b = 0; b < n2; ++b)
      for (int c = 0; c < n3; ++c) {
        out_re[a][b][c] = zr[a][b][c];
        out_im[a][b][c] = zi[a][b][c];
      }
  tq_free_3d_double_array(zr);
  tq_free_3d_double_array(zi);
}

void dft_2d(int n1, int n2, double sign, double** in_re, double** in_im, double** out_re,
            double** out_im, const char* tr, const char* ti) {
  double** zr = tq_new_2d_double_array(n1, n2, tr);
  double** zi = tq_new_2d_double_array(n1, n2, ti);
  for (int a = 0; a < n1; ++a) {
    tq_scratch<double> zero;
    const double* im = in_im ? in_im[a] : nullptr;
    if (!im) {
      zero.reset(n2, ti);
      for (int b = 0; b < n2; ++b) zero[b] = 0.0;
      im = zero.get();
    }
    dft_line(n2, sign, in_re[a], im, zr[a], zi[a]);
  }
  tq_scratch<double> lr(n1, tr), li(n1, ti), orr(n1, tr), oi(n1, ti);
  for (int b = 0; b < n2; ++b) {
    for (int a = 0; a < n1; ++a) {
      lr[a] = zr[a][b];
      li[a] = zi[a][b];
    }
    dft_line(n1, sign, lr.get(), li.get(), orr.get(), oi.get());
    for (int a = 0; a < n1; ++a) {
      out_re[a][b] = orr[a];
      out_im[a][b] = oi[a];
    }
  }
  tq_free_2d_double_array(zr);
  tq_free_2d_double_array(zi);
}

}  // namespace

void tq_dft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im) {
  dft_line(n, 1.0, in_re, in_im, out_re, out_im);
}
void tq_idft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im) {
  dft_line(n, -1.0, in_re, in_im, out_re, out_im);
}
void tq_dft_complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im,
                       double*** out_re, double*** out_im) {
  dft_3d(len1, len2, len3, 1.0, in_re, in_im, out_re, out_im);
}
void tq_idft_complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im,
                        double*** out_re, double*** out_im) {
  dft_3d(len1, len2, len3, -1.0, in_re, in_im, out_re, out_im);
}
void tq_dft_real_3d(int len1, int len2, int len3, double*** x, double*** out_re, double*** out_im) {
  dft_3d(len1, len2, len3, 1.0, x, nullptr, out_re, out_im);
}
void tq_idft_real_3d(int len1, int len2, int len3, double*** x, double*** out_re,
                     double*** out_im) {
  dft_3d(len1, len2, len3, -1.0, x, nullptr, out_re, out_im);
}
void tq_dft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                       double** out_im) {
  dft_2d(len1, len2, 1.0, in_re, in_im, out_re, out_im, "pfc2d_zr", "pfc2d_zi");
}
void tq_idft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                        double** out_im) {
  dft_2d(len1, len2, -1.0, in_re, in_im, out_re, out_im, "pfc2d_zr", "pfc2d_zi");
}
void tq_dft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im) {
  dft_2d(len1, len2, 1.0, x, nullptr, out_re, out_im, "pfcdg_zr", "pfcdg_zi");
}
void tq_idft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im) {
  dft_2d(len1, len2, -1.0, x, nullptr, out_re, out_im, "pfcdg_zr", "pfcdg_zi");
}
