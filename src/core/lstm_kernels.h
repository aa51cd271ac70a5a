// Packed double-precision kernels of the native engine: dense layers over
// many rows at once and one LSTM direction over a whole sequence.
//
// The numbers must equal, bit for bit, those of the engine's list arithmetic:
//  * every dot product starts from +0.0 and adds the products in index order,
//    each product rounded to a double before it is added (no fused
//    multiply-add: the build passes -ffp-contract=off and the vector code uses
//    separate multiply and add instructions);
//  * a dense output is (dot product) + bias, the bias added once at the end;
//  * an LSTM gate value is (x.W_ih[j] + b_ih[j]) + (h.W_hh[j] + b_hh[j]);
//  * the logistic function clamps its argument at +-500.0 (a NaN becomes
//    500.0) and is 1.0 / (1.0 + exp(-v)) with the C library's exp; tanh is the
//    C library's tanh.
// Speed comes only from doing independent sums side by side: the rows of a
// weight matrix are stored in panels of kPanel rows, interleaved column by
// column, so that one vector register holds the running sums of kPanel
// different rows (and several registers hold several time steps). No sum is
// ever split, reordered or reassociated. A matrix whose weights are all
// single-precision values (as an export of a float32 network gives them) is
// stored in single precision and each weight widened back to the very same
// double as it is read: the products are unchanged, the memory they stream
// is halved.
//
// The vector width is chosen once at run time (AVX-512F, AVX2 or a portable
// scalar loop); all three give identical results. force_kernel_isa() exists
// for checks that compare them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvero::core {

// ------------------------------------------------ the scalar definitions ---

inline double clamped_sigmoid(double v) {
  v = (v < 500.0) ? v : 500.0;  // a NaN fails the test and becomes 500.0
  v = (v > -500.0) ? v : -500.0;
  return 1.0 / (1.0 + std::exp(-v));
}

inline double tanh_of(double v) { return std::tanh(v); }

// (((0.0 + a0*b0) + a1*b1) + ...), one rounding per operation.
inline double dot_in_order(const double* a, const double* b, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

// ------------------------------------------------------------- buffers ---

// A 64-byte aligned array; it only grows, and new memory is zero-filled.
template <class T>
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t n) { resize(n); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~AlignedBuffer() { release(); }

  // Keeps no content when it must grow.
  void resize(size_t n);
  void fill_zero();
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  T operator[](size_t i) const noexcept { return data_[i]; }

 private:
  void release() noexcept;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

using DoubleBuffer = AlignedBuffer<double>;

// ------------------------------------------------------ packed matrices ---

// A (rows x cols) weight matrix with an optional bias. Rows are cut into
// panels of kPanel rows and panels into groups of `group` panels; a group is
// stored column by column, so that column c of all its rows is one
// contiguous run of kPanel * group numbers. Group 1 suits products over many
// input rows (a panel's weights stay in the first-level cache while the rows
// stream by); a larger group suits the recurrent product over one vector,
// which then reads the whole matrix as one sequential stream. Rows past
// `rows` in the last group are zero and never read out.
class PackedMatrix {
 public:
  static constexpr int kPanel = 8;
  // The group of the recurrent matrices: 64 rows, eight 512-bit registers.
  static constexpr int kRecurrentGroup = 8;

  // From a row-major array (ld = distance between rows); `bias` may be null.
  void pack_rows(const double* w, size_t rows, size_t cols, size_t ld, const double* bias, size_t group = 1);

  size_t offset(size_t r, size_t c) const noexcept {
    const size_t gr = kPanel * group_;
    return (r / gr) * cols_ * gr + c * gr + r % gr;
  }
  double get(size_t r, size_t c) const { return single_ ? fdata_[offset(r, c)] : data_[offset(r, c)]; }
  // Every weight is a single-precision value, held as a float.
  bool single() const noexcept { return single_; }
  // Column 0 of panel 0 in the storage in use (float when single(), else double).
  const double* doubles() const noexcept { return data_.data(); }
  const float* floats() const noexcept { return fdata_.data(); }

  size_t rows() const noexcept { return rows_; }
  size_t cols() const noexcept { return cols_; }
  size_t group() const noexcept { return group_; }
  size_t panels() const noexcept { return (rows_ + kPanel * group_ - 1) / (kPanel * group_) * group_; }
  bool has_bias() const noexcept { return has_bias_; }
  size_t column_stride() const noexcept { return kPanel * group_; }
  // Every weight is finite: a product with a zero vector is then a row of
  // zeros (and the sums from +0.0 are +0.0) with no need to form it.
  bool all_finite() const noexcept { return all_finite_; }
  const double* bias() const noexcept { return bias_.data(); }  // padded to panels()*kPanel

 private:
  size_t rows_ = 0, cols_ = 0, group_ = 1;
  bool has_bias_ = false;
  bool all_finite_ = true;
  bool single_ = false;
  DoubleBuffer data_;
  AlignedBuffer<float> fdata_;
  DoubleBuffer bias_;
};

// Y[t][j] = dot(W row j, X row t) (+ bias[j]) for t < n, j < W.rows(); the
// dot product runs over W.cols() entries of each X row. X rows are `ldx`
// apart, Y rows `ldy` apart.
void linear_rows(const PackedMatrix& w, const double* x, size_t n, size_t ldx, double* y, size_t ldy);

// --------------------------------------------------------------- LSTM ---

// One direction of one layer: W_ih (4H x I) with b_ih, W_hh (4H x H) with
// b_hh, gate blocks in the order input, forget, cell candidate, output.
struct LstmDirection {
  size_t hidden = 0;
  size_t input = 0;
  PackedMatrix w_ih;
  PackedMatrix w_hh;
};

// Scratch memory for lstm_direction_run, sized once per sequence so that the
// time loop allocates nothing.
struct LstmWorkspace {
  DoubleBuffer projections;  // T x 4H
  DoubleBuffer recurrent;    // 4H
  DoubleBuffer gates;        // 4H
  DoubleBuffer cell;         // H
  DoubleBuffer tanh_cell;    // H
  DoubleBuffer zeros;        // H
};

// One direction run a step at a time, for a caller that must look its cell
// up again before every step (and may stop taking this route at any step):
//   start(d, ws, out, ldo), then step(t, gate_inputs) for each step in the
//   direction's order (t = 0, 1, ... forward; T - 1, ... 0 backward).
// `gate_inputs` is the step's input half of the gate sums, x.W_ih[j] +
// b_ih[j] (4H entries). Each step writes h to out + t * ldo; h() and c() are
// the state after the last step (zeros before the first).
class LstmStepper {
 public:
  void start(const LstmDirection& d, LstmWorkspace& ws, double* out, size_t ldo);
  void step(size_t t, const double* gate_inputs);
  const double* h() const noexcept { return h_prev_; }
  const double* c() const noexcept { return ws_->cell.data(); }

 private:
  const LstmDirection* d_ = nullptr;
  LstmWorkspace* ws_ = nullptr;
  double* out_ = nullptr;
  size_t ldo_ = 0;
  size_t steps_ = 0;
  const double* h_prev_ = nullptr;
};

// Runs one direction over T input rows (X rows `ldx` apart, I entries used)
// from zero states and writes h at step t to out + t * ldo (H entries). With
// `reverse` the steps run from T - 1 down to 0 and each output still goes to
// the row of its own step. `projected`, when given, holds for each step the
// input half of its gate sums (x.W_ih[j] + b_ih[j], 4H entries) computed
// beforehand, and `x` is not read.
void lstm_direction_run(const LstmDirection& d, const double* x, size_t t_len, size_t ldx, bool reverse,
                        double* out, size_t ldo, LstmWorkspace& ws, const double* const* projected = nullptr);

// One bidirectional layer: out row t = forward h at t, then backward h at t
// (2H entries, rows `ldo` apart).
void bilstm_layer_run(const LstmDirection& fwd, const LstmDirection& bwd, const double* x, size_t t_len,
                      size_t ldx, double* out, size_t ldo, LstmWorkspace& ws,
                      const double* const* projected_fwd = nullptr, const double* const* projected_bwd = nullptr);

// ------------------------------------------------------------- dispatch ---

enum class KernelIsa { Scalar, Avx2, Avx512 };
// The widest kernels this processor runs.
KernelIsa best_kernel_isa();
// The kernels in use (best_kernel_isa() unless forced).
KernelIsa kernel_isa();
// For checks: use the given kernels (clamped to what the processor runs).
void force_kernel_isa(KernelIsa isa);
const char* kernel_isa_name(KernelIsa isa);

}  // namespace talvero::core
