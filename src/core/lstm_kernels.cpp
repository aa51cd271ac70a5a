/*
 * Implements the aligned buffers, the panel packing of weight matrices, the dense-layer kernels
 * and the LSTM time loop. pack_rows checks once per matrix whether every weight survives a round
 * trip through float, and fills either the float or the double panel storage. linear_rows sends
 * the matrix through a process-wide dispatch table, chosen from the processor's features on first
 * use. That table's driver walks blocks of panels and blocks of input rows and calls a tile of the
 * chosen width, and each tile adds one rounded product per column to every running sum with
 * separate multiply and add. lstm_direction_run projects all inputs through linear_rows first,
 * then LstmStepper runs the steps in order, reusing the workspace and reading each previous h from
 * the output rows.
 */
#include "core/lstm_kernels.h"

#include "core/exact_math.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The AVX2 and AVX-512 tiles and drivers are compiled only for x86 targets; elsewhere only the
// scalar path exists and detect_isa returns Scalar.
#define TALVERO_X86 1
#else
#define TALVERO_X86 0
#endif

namespace talvero::core {

// ------------------------------------------------------------- buffers ---

template <class T>
void AlignedBuffer<T>::release() noexcept {
  // Memory from the aligned operator new[] must go back through the matching aligned operator
  // delete[]; nulling data_ lets a later release or destructor do nothing.
  if (data_) ::operator delete[](data_, std::align_val_t(64));
  data_ = nullptr;
}

template <class T>
void AlignedBuffer<T>::resize(size_t n) {
  // Growth only: a smaller or equal n just sets size_, keeping the capacity and the old content.
  if (n > cap_) {
    // Round up so that vector loads past a short tail stay inside the block.
    size_t cap = (n + 15) & ~size_t(15);
    // Example: n = 17 rounds up to cap 32, a 64-byte-aligned block of 32 elements.
    T* p = static_cast<T*>(::operator new[](cap * sizeof(T), std::align_val_t(64)));
    // Fresh memory is zeroed and the old content is not copied, so a caller that grows a buffer
    // must refill it.
    std::memset(p, 0, cap * sizeof(T));
    // The old block is released only after the new allocation succeeded, so a throwing allocation
    // leaves the buffer as it was.
    release();
    data_ = p;
    cap_ = cap;
  }
  // size_ may stay below cap_; fill_zero and the vector tails rely on the whole capacity being
  // addressable.
  size_ = n;
}

template <class T>
void AlignedBuffer<T>::fill_zero() {
  // Clears the whole capacity, not only size_, so padding rows and padding bias lanes read as
  // zero.
  if (data_) std::memset(data_, 0, cap_ * sizeof(T));
}

// The member definitions live in this file, so only these two element types can be used.
template class AlignedBuffer<double>;
template class AlignedBuffer<float>;

// ------------------------------------------------------ packed matrices ---

namespace {

// A float holds exactly this double (a NaN is not taken: its payload might
// not survive the round trip).
bool is_single(double v) {
  if (std::isnan(v)) return false;
  // A finite double beyond FLT_MAX would turn into infinity as a float, so it is rejected;
  // infinities themselves pass and compare equal after the round trip.
  if (!std::isinf(v) && std::fabs(v) > FLT_MAX) return false;
  // Example: 0.5 comes back unchanged and is taken, while 0.1 rounds to a different float and is
  // not.
  return static_cast<double>(static_cast<float>(v)) == v;
}

template <class T>
void fill_panels(AlignedBuffer<T>& out, const PackedMatrix& m, const double* w, size_t ld, size_t padded) {
  // The buffer is zeroed first, so rows past m.rows() in the last group hold 0; the tiles multiply
  // them but never store their sums.
  out.resize(padded * m.cols());
  out.fill_zero();
  for (size_t r = 0; r < m.rows(); ++r)
    for (size_t c = 0; c < m.cols(); ++c) out[m.offset(r, c)] = static_cast<T>(w[r * ld + c]);
}

}  // namespace

void PackedMatrix::pack_rows(const double* w, size_t rows, size_t cols, size_t ld, const double* bias,
                             size_t group) {
  rows_ = rows;
  cols_ = cols;
  // A group of 0 is treated as 1.
  group_ = group ? group : 1;
  has_bias_ = bias != nullptr;
  // Example: rows = 20 with group 1 gives 3 panels and 24 padded rows; with group 8 it gives 8
  // panels and 64 padded rows.
  const size_t padded = panels() * kPanel;
  all_finite_ = true;
  single_ = true;
  // One pass sets both flags; a NaN clears both, an infinity clears only all_finite_.
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      all_finite_ = all_finite_ && std::isfinite(w[r * ld + c]);
      single_ = single_ && is_single(w[r * ld + c]);
    }
  // Exactly one storage holds the weights; the other is resized to 0, which keeps its capacity but
  // marks it unused.
  if (single_) {
    fill_panels(fdata_, *this, w, ld, padded);
    data_.resize(0);
  } else {
    fill_panels(data_, *this, w, ld, padded);
    fdata_.resize(0);
  }
  // The bias is always kept as doubles and padded to whole panels, so the tiles' eight-lane bias
  // loads stay inside the block.
  bias_.resize(has_bias_ ? padded : 0);
  bias_.fill_zero();
  if (bias)
    for (size_t r = 0; r < rows; ++r) bias_[r] = bias[r];
}

// ------------------------------------------------------------- kernels ---
//
// A tile computes NP panels (NP * 8 rows) for NT input rows. Every
// accumulator is one row's running sum for one input row; the loop over the
// columns adds one rounded product to each, in column order.

namespace {

// Eight rows per panel: one 512-bit register or two 256-bit registers of doubles.
constexpr size_t kP = PackedMatrix::kPanel;

// Writes the finished sums of one panel for one input row: all lanes when
// the panel is full, else only the real rows.
inline void store_lanes(const double* lanes, double* y, size_t valid) {
  // When valid is 0 (a panel that lies wholly in padding) nothing is written.
  for (size_t l = 0; l < valid; ++l) y[l] = lanes[l];
}

template <int NP, int NT, class W>
void tile_scalar(const W* w, size_t pstride, size_t istride, size_t cols, const double* x, size_t ldx, const double* bias,
                 double* y, size_t ldy, size_t rows_left) {
  double acc[NP][NT][kP];
  for (int p = 0; p < NP; ++p)
    for (int t = 0; t < NT; ++t)
      for (size_t l = 0; l < kP; ++l) acc[p][t][l] = 0.0;
  // Columns form the outer loop, so each accumulator receives its products strictly in column
  // order.
  for (size_t i = 0; i < cols; ++i) {
    for (int p = 0; p < NP; ++p) {
      const W* wi = w + p * pstride + i * istride;
      for (int t = 0; t < NT; ++t) {
        double xv = x[t * ldx + i];
        for (size_t l = 0; l < kP; ++l) {
          // A float weight widens exactly, so the product equals the one formed from the double
          // weight.
          double prod = static_cast<double>(wi[l]) * xv;
          acc[p][t][l] = acc[p][t][l] + prod;
        }
      }
    }
  }
  for (int p = 0; p < NP; ++p) {
    // Example: rows_left = 5 gives valid 5 for p = 0 and 0 for p = 1, so the second panel's sums
    // are dropped.
    size_t valid = rows_left > p * kP ? std::min(kP, rows_left - p * kP) : 0;
    for (int t = 0; t < NT; ++t) {
      // The bias is added once, after the whole dot product, as the definition requires.
      if (bias)
        for (size_t l = 0; l < kP; ++l) acc[p][t][l] = acc[p][t][l] + bias[p * kP + l];
      store_lanes(acc[p][t], y + t * ldy + p * kP, valid);
    }
  }
}

#if TALVERO_X86

// Four (eight) weights of a panel column as doubles; a float widens exactly.
__attribute__((target("avx2"))) inline __m256d load4(const double* p) { return _mm256_load_pd(p); }
// The aligned load is valid because the base is 64-byte aligned and every panel column starts a
// multiple of eight elements in.
__attribute__((target("avx2"))) inline __m256d load4(const float* p) { return _mm256_cvtps_pd(_mm_load_ps(p)); }
__attribute__((target("avx512f"))) inline __m512d load8(const double* p) { return _mm512_load_pd(p); }
// (The zero-masked form: the plain one trips a false "uninitialised" warning
// of some compilers.)
__attribute__((target("avx512f"))) inline __m512d load8(const float* p) {
  // Mask 0xFF keeps all eight lanes, so this equals the plain conversion.
  return _mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xFF), _mm256_load_ps(p));
}

template <int NP, int NT, class W>
__attribute__((target("avx2"))) inline void tile_avx2(const W* w, size_t pstride, size_t istride,
                                                      size_t cols, const double* x, size_t ldx,
                                                      const double* bias, double* y, size_t ldy,
                                                      size_t rows_left) {
  // acc[p][0] holds lanes 0 to 3 of panel p and acc[p][1] holds lanes 4 to 7, one pair per input
  // row.
  __m256d acc[NP][2][NT];
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p)
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t) acc[p][0][t] = acc[p][1][t] = _mm256_setzero_pd();
  for (size_t i = 0; i < cols; ++i) {
    __m256d xv[NT];
#pragma GCC unroll 16
    // Each input value is broadcast once per column and reused by every panel of the tile.
    for (int t = 0; t < NT; ++t) xv[t] = _mm256_broadcast_sd(x + t * ldx + i);
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
      const W* wi = w + p * pstride + i * istride;
      __m256d w0 = load4(wi);
      __m256d w1 = load4(wi + 4);
#pragma GCC unroll 16
      for (int t = 0; t < NT; ++t) {
        // The separate multiply then add rounds the product before the sum, matching tile_scalar;
        // a fused multiply-add would change the bits.
        acc[p][0][t] = _mm256_add_pd(acc[p][0][t], _mm256_mul_pd(w0, xv[t]));
        acc[p][1][t] = _mm256_add_pd(acc[p][1][t], _mm256_mul_pd(w1, xv[t]));
      }
    }
  }
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p) {
    size_t valid = rows_left > p * kP ? std::min(kP, rows_left - p * kP) : 0;
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t) {
      __m256d a0 = acc[p][0][t], a1 = acc[p][1][t];
      if (bias) {
        // Unaligned loads are used because the bias pointer carries no alignment guarantee at this
        // offset; padding keeps all eight lanes in bounds.
        a0 = _mm256_add_pd(a0, _mm256_loadu_pd(bias + p * kP));
        a1 = _mm256_add_pd(a1, _mm256_loadu_pd(bias + p * kP + 4));
      }
      double* out = y + t * ldy + p * kP;
      // A full panel is stored straight to y; a partial one goes through an aligned stack copy so
      // that no row past the matrix is written.
      if (valid == kP) {
        _mm256_storeu_pd(out, a0);
        _mm256_storeu_pd(out + 4, a1);
      } else {
        alignas(32) double lanes[kP];
        _mm256_store_pd(lanes, a0);
        _mm256_store_pd(lanes + 4, a1);
        store_lanes(lanes, out, valid);
      }
    }
  }
}

template <int NP, int NT, class W>
__attribute__((target("avx512f"))) inline void tile_avx512(const W* w, size_t pstride, size_t istride,
                                                           size_t cols, const double* x, size_t ldx,
                                                           const double* bias, double* y, size_t ldy,
                                                           size_t rows_left) {
  // One 512-bit accumulator holds a whole panel of eight row sums for one input row.
  __m512d acc[NP][NT];
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p)
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t) acc[p][t] = _mm512_setzero_pd();
  for (size_t i = 0; i < cols; ++i) {
    __m512d xv[NT];
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t) xv[t] = _mm512_set1_pd(x[t * ldx + i]);
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
      // The aligned load is valid for the same reason as in tile_avx2: every panel column is a
      // multiple of eight elements from a 64-byte-aligned base.
      __m512d wv = load8(w + p * pstride + i * istride);
#pragma GCC unroll 16
      for (int t = 0; t < NT; ++t) acc[p][t] = _mm512_add_pd(acc[p][t], _mm512_mul_pd(wv, xv[t]));
    }
  }
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p) {
    size_t valid = rows_left > p * kP ? std::min(kP, rows_left - p * kP) : 0;
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t) {
      __m512d a = acc[p][t];
      // As in the other tiles, the bias goes on after the last column.
      if (bias) a = _mm512_add_pd(a, _mm512_loadu_pd(bias + p * kP));
      double* out = y + t * ldy + p * kP;
      if (valid == kP) {
        _mm512_storeu_pd(out, a);
      } else {
        alignas(64) double lanes[kP];
        _mm512_store_pd(lanes, a);
        store_lanes(lanes, out, valid);
      }
    }
  }
}

#endif  // TALVERO_X86

// The driver walks blocks of panels (outer, so that a block of weights stays
// in the first-level cache) and blocks of input rows (inner): MP panels by 4
// rows for many input rows, MV panels for a single one. A block never
// crosses a group of the packed layout.
#define TALVERO_LINEAR_DRIVER(NAME, TILE, MP, MV, ATTR)                                                    \
  template <class W>                                                                                     \
  ATTR void NAME(const PackedMatrix& m, const W* base, const double* x, size_t n, size_t ldx, double* y,  \
                 size_t ldy) {                                                                           \
    const size_t panels = m.panels(), cols = m.cols(), rows = m.rows(), group = m.group();               \
    const size_t istride = m.column_stride(), pstride = group == 1 ? cols * kP : kP;                     \
    const double* bias_all = m.has_bias() ? m.bias() : nullptr;                                          \
    for (size_t p = 0; p < panels;) {                                                                    \
      const W* wp = base + m.offset(p * kP, 0);                                                          \
      const double* bp = bias_all ? bias_all + p * kP : nullptr;                                         \
      const size_t rows_left = rows > p * kP ? rows - p * kP : 0;                                        \
      if (rows_left == 0) break;                                                                         \
      const size_t left = group == 1 ? panels - p : group - p % group;                                   \
      if (n == 1) {                                                                                      \
        if (left >= MV) {                                                                                \
          TILE<MV, 1, W>(wp, pstride, istride, cols, x, ldx, bp, y + p * kP, ldy, rows_left);               \
          p += MV;                                                                                       \
        } else {                                                                                         \
          TILE<1, 1, W>(wp, pstride, istride, cols, x, ldx, bp, y + p * kP, ldy, rows_left);                \
          p += 1;                                                                                        \
        }                                                                                                \
        continue;                                                                                        \
      }                                                                                                  \
      const size_t np = left >= MP ? MP : 1;                                                             \
      size_t t = 0;                                                                                      \
      for (; t + 4 <= n; t += 4) {                                                                       \
        if (np == MP)                                                                                    \
          TILE<MP, 4, W>(wp, pstride, istride, cols, x + t * ldx, ldx, bp, y + t * ldy + p * kP, ldy,       \
                      rows_left);                                                                        \
        else                                                                                             \
          TILE<1, 4, W>(wp, pstride, istride, cols, x + t * ldx, ldx, bp, y + t * ldy + p * kP, ldy,        \
                     rows_left);                                                                         \
      }                                                                                                  \
      /* The last 1 to 3 input rows, still np panels at a time. */                                      \
      const size_t rest = n - t;                                                                         \
      const double* xt = x + t * ldx;                                                                    \
      double* yt = y + t * ldy + p * kP;                                                                 \
      if (np == MP) {                                                                                    \
        if (rest == 3) TILE<MP, 3, W>(wp, pstride, istride, cols, xt, ldx, bp, yt, ldy, rows_left);          \
        if (rest == 2) TILE<MP, 2, W>(wp, pstride, istride, cols, xt, ldx, bp, yt, ldy, rows_left);          \
        if (rest == 1) TILE<MP, 1, W>(wp, pstride, istride, cols, xt, ldx, bp, yt, ldy, rows_left);          \
      } else {                                                                                           \
        if (rest == 3) TILE<1, 3, W>(wp, pstride, istride, cols, xt, ldx, bp, yt, ldy, rows_left);           \
        if (rest == 2) TILE<1, 2, W>(wp, pstride, istride, cols, xt, ldx, bp, yt, ldy, rows_left);           \
        if (rest == 1) TILE<1, 1, W>(wp, pstride, istride, cols, xt, ldx, bp, yt, ldy, rows_left);           \
      }                                                                                                  \
      p += np;                                                                                           \
    }                                                                                                    \
  }

// Instantiates one driver per width: scalar (1 panel by up to 4 rows), AVX2 (MV 4) and AVX-512 (MP
// 2, MV 8). In each driver, pstride is cols * kP with group 1 but only kP inside a
// column-interleaved group. left counts the panels still in the current group; with group 8 and MV
// 4, p = 0 and p = 4 each take a 4-panel tile. The loop stops at the first panel past the real
// rows, so padding panels cost nothing.
TALVERO_LINEAR_DRIVER(linear_scalar, tile_scalar, 1, 1, )
#if TALVERO_X86
TALVERO_LINEAR_DRIVER(linear_avx2, tile_avx2, 1, 4, __attribute__((target("avx2"))))
TALVERO_LINEAR_DRIVER(linear_avx512, tile_avx512, 2, 8, __attribute__((target("avx512f"))))
#endif
#undef TALVERO_LINEAR_DRIVER

template <class W>
using LinearFn = void (*)(const PackedMatrix&, const W*, const double*, size_t, size_t, double*, size_t);

// Binds one driver per weight type to the selected ISA; run chooses by the matrix's storage.
struct Dispatch {
  KernelIsa isa;
  LinearFn<double> linear;
  LinearFn<float> linear_single;

  void run(const PackedMatrix& m, const double* x, size_t n, size_t ldx, double* y, size_t ldy) const {
    // single() tells which of the two buffers pack_rows filled, so it must match the pointer
    // passed on.
    if (m.single()) {
      linear_single(m, m.floats(), x, n, ldx, y, ldy);
    } else {
      linear(m, m.doubles(), x, n, ldx, y, ldy);
    }
  }
};

KernelIsa detect_isa() {
#if TALVERO_X86
  // __builtin_cpu_init fills the processor-feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return KernelIsa::Avx512;
  if (__builtin_cpu_supports("avx2")) return KernelIsa::Avx2;
#endif
  return KernelIsa::Scalar;
}

// The default case covers Scalar, and on non-x86 builds every ISA, so the result always names
// kernels that were compiled.
Dispatch make_dispatch(KernelIsa isa) {
  switch (isa) {
#if TALVERO_X86
    case KernelIsa::Avx512:
      return {isa, linear_avx512<double>, linear_avx512<float>};
    case KernelIsa::Avx2:
      return {isa, linear_avx2<double>, linear_avx2<float>};
#endif
    default:
      return {KernelIsa::Scalar, linear_scalar<double>, linear_scalar<float>};
  }
}

// A function-local static is built once, on first use; a mutable reference is returned so
// force_kernel_isa can replace the table.
Dispatch& dispatch() {
  static Dispatch d = make_dispatch(detect_isa());
  return d;
}

}  // namespace

KernelIsa best_kernel_isa() {
  // Cached separately from the dispatch table, so force_kernel_isa can always clamp against the
  // hardware, even after a forced change.
  static KernelIsa best = detect_isa();
  return best;
}

KernelIsa kernel_isa() { return dispatch().isa; }

void force_kernel_isa(KernelIsa isa) {
  // Relies on the enum order Scalar < Avx2 < Avx512; forcing Avx512 on an AVX2-only processor
  // gives Avx2.
  if (static_cast<int>(isa) > static_cast<int>(best_kernel_isa())) isa = best_kernel_isa();
  // Replaces the table for every later linear_rows and LSTM step in the process.
  dispatch() = make_dispatch(isa);
}

const char* kernel_isa_name(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::Avx512:
      return "avx512f";
    case KernelIsa::Avx2:
      return "avx2";
    default:
      return "scalar";
  }
}

void linear_rows(const PackedMatrix& w, const double* x, size_t n, size_t ldx, double* y, size_t ldy) {
  // An empty batch or a matrix with no rows writes nothing to y.
  if (n == 0 || w.rows() == 0) return;
  dispatch().run(w, x, n, ldx, y, ldy);
}

// --------------------------------------------------------------- LSTM ---

void LstmStepper::start(const LstmDirection& d, LstmWorkspace& ws, double* out, size_t ldo) {
  // G = 4H: the four gate blocks lie side by side in one vector.
  const size_t H = d.hidden, G = 4 * H;
  d_ = &d;
  ws_ = &ws;
  out_ = out;
  ldo_ = ldo;
  steps_ = 0;
  // resize keeps old content when it does not grow, so cell and zeros are cleared explicitly
  // below.
  ws.recurrent.resize(G);
  ws.gates.resize(G);
  ws.cell.resize(H);
  ws.tanh_cell.resize(H);
  ws.zeros.resize(H);
  std::fill(ws.cell.data(), ws.cell.data() + H, 0.0);
  std::fill(ws.zeros.data(), ws.zeros.data() + H, 0.0);
  // The first step reads h from this zero row, so the state starts at zero without touching out.
  h_prev_ = ws.zeros.data();
}

void LstmStepper::step(size_t t, const double* p) {
  const LstmDirection& d = *d_;
  const size_t H = d.hidden, G = 4 * H;
  double* c = ws_->cell.data();
  double* rec = ws_->recurrent.data();
  double* g = ws_->gates.data();
  double* tc = ws_->tanh_cell.data();
  // From the zero state the recurrent product can be skipped, but only if every weight is finite:
  // 0 * inf or 0 * NaN would give NaN, not 0.
  if (steps_ == 0 && d.w_hh.all_finite()) {
    // From the zero state every recurrent sum is +0.0, plus its bias.
    for (size_t j = 0; j < G; ++j) rec[j] = 0.0 + (d.w_hh.has_bias() ? d.w_hh.bias()[j] : 0.0);
  } else if (G) {
    // A single input row with ldx = H and ldy = G; G = 0 (hidden size 0) skips the product.
    dispatch().run(d.w_hh, h_prev_, 1, H, rec, G);
  }
  // Input half plus recurrent half, in this order, as the gate definition states.
  for (size_t j = 0; j < G; ++j) g[j] = p[j] + rec[j];
  // Gate blocks: input and forget (logistic), cell candidate (tanh), output (logistic).
  sigmoid_batch(g, g, 2 * H);
  tanh_batch(g + 2 * H, g + 2 * H, H);
  sigmoid_batch(g + 3 * H, g + 3 * H, H);
  for (size_t j = 0; j < H; ++j) {
    // Each product is rounded before the sum: c = (f * c) + (i * g).
    double fc = g[H + j] * c[j];
    double ig = g[j] * g[2 * H + j];
    c[j] = fc + ig;
  }
  tanh_batch(c, tc, H);
  // h goes into output row t, and h_prev_ then points there, so that row must stay intact until
  // the next step has read it.
  double* h = out_ + t * ldo_;
  for (size_t j = 0; j < H; ++j) h[j] = g[3 * H + j] * tc[j];
  h_prev_ = h;
  ++steps_;
}

void lstm_direction_run(const LstmDirection& d, const double* x, size_t t_len, size_t ldx, bool reverse,
                        double* out, size_t ldo, LstmWorkspace& ws, const double* const* projected) {
  const size_t G = 4 * d.hidden;
  // A zero-length sequence returns before any workspace is resized or any output written.
  if (t_len == 0) return;
  // The input half of every gate sum, for all steps at once, bias included.
  if (!projected) {
    ws.projections.resize(t_len * G);
    // All steps' input projections are formed in one batched product, rows G apart, with the W_ih
    // bias included.
    linear_rows(d.w_ih, x, t_len, ldx, ws.projections.data(), G);
  }
  LstmStepper stepper;
  stepper.start(d, ws, out, ldo);
  for (size_t s = 0; s < t_len; ++s) {
    // Example: t_len = 5 with reverse visits t = 4, 3, 2, 1, 0.
    const size_t t = reverse ? t_len - 1 - s : s;
    stepper.step(t, projected ? projected[t] : ws.projections.data() + t * G);
  }
}

void bilstm_layer_run(const LstmDirection& fwd, const LstmDirection& bwd, const double* x, size_t t_len,
                      size_t ldx, double* out, size_t ldo, LstmWorkspace& ws, const double* const* projected_fwd,
                      const double* const* projected_bwd) {
  // The forward direction fills the first H entries of each output row.
  lstm_direction_run(fwd, x, t_len, ldx, false, out, ldo, ws, projected_fwd);
  // The backward run reuses the same workspace after the forward one has finished; start() resets
  // its state, and its outputs begin fwd.hidden entries into each row.
  lstm_direction_run(bwd, x, t_len, ldx, true, out + fwd.hidden, ldo, ws, projected_bwd);
}

}  // namespace talvero::core
