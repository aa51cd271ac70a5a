// Bit-identity check of the packed kernels against a plain scalar reference,
// for every kernel width this processor runs. Prints "N passed, N failed".
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/exact_math.h"
#include "core/lstm_kernels.h"

using namespace talvero::core;

namespace {

int passed = 0, failed = 0;

// Compares the raw bits, so 0.0 and -0.0 differ. Two NaNs count as equal whatever their payloads.
bool same_bits(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y || (std::isnan(a) && std::isnan(b));
}

void check(bool ok, const char* what, KernelIsa isa) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s [%s]\n", what, kernel_isa_name(isa));
  }
}

// Values whose sums are sensitive to order and to fused multiply-add.
double nasty(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  switch (kind(rng)) {
    case 0: return u(rng) * 1e16;
    case 1: return 1.0 + std::ldexp(u(rng), -30);
    case 2: return std::ldexp(u(rng), -1060);  // subnormal
    default: return u(rng) * 3.0;
  }
}

struct RowMajor {
  size_t rows, cols;
  std::vector<double> v;
};

// Half the matrices hold only single-precision values, as exported weights do.
RowMajor random_matrix(std::mt19937_64& rng, size_t rows, size_t cols, bool single) {
  RowMajor m{rows, cols, std::vector<double>(rows * cols)};
  // Rounding through float keeps only values a float can hold, while the arithmetic stays in
  // double.
  for (auto& x : m.v) x = single ? static_cast<double>(static_cast<float>(nasty(rng))) : nasty(rng);
  return m;
}

void check_linear(std::mt19937_64& rng, KernelIsa isa) {
  std::uniform_int_distribution<size_t> dim(0, 45);
  for (int rep = 0; rep < 200; ++rep) {
    // Any dimension may be zero, and n ranges over 0 to 10, so empty matrices and empty batches
    // are checked too.
    size_t rows = dim(rng), cols = dim(rng), n = dim(rng) % 11;
    bool with_bias = rep % 3 != 0;
    RowMajor w = random_matrix(rng, rows, cols, rep % 2 == 1);
    std::vector<double> bias(rows);
    for (auto& b : bias) b = nasty(rng);
    // The input stride exceeds cols by 0, 1 or 2, so the kernel must follow ldx and not assume
    // packed rows.
    size_t ldx = cols + rep % 3;
    std::vector<double> x(n * ldx + 1);
    for (auto& e : x) e = nasty(rng);
    PackedMatrix pm;
    // The last pack argument cycles from 1 to 9, so every value in that range is tried.
    pm.pack_rows(w.v.data(), rows, cols, cols, with_bias ? bias.data() : nullptr, 1 + rep % 9);
    size_t ldy = rows + 2;
    // The -7.0 fill lets the loop below see whether any write landed outside the first rows
    // columns of a row.
    std::vector<double> y(n * ldy + 1, -7.0);
    linear_rows(pm, x.data(), n, ldx, y.data(), ldy);
    bool ok = true;
    for (size_t t = 0; t < n; ++t)
      for (size_t j = 0; j < rows; ++j) {
        double ref = dot_in_order(&w.v[j * cols], &x[t * ldx], cols);
        // The reference adds the bias after the whole dot product, so the kernel must match that
        // order bit for bit.
        if (with_bias) ref = ref + bias[j];
        ok = ok && same_bits(ref, y[t * ldy + j]);
      }
    // Padding columns of y stay untouched.
    for (size_t t = 0; t < n; ++t) ok = ok && y[t * ldy + rows] == -7.0;
    check(ok, "linear_rows", isa);
  }
  // The textbook cases: order and the absence of fused multiply-add.
  double a[3] = {1e16, 1.0, -1e16}, ones[3] = {1.0, 1.0, 1.0};
  PackedMatrix pm;
  pm.pack_rows(a, 1, 3, 3, nullptr);
  double y = -1;
  linear_rows(pm, ones, 1, 3, &y, 1);
  check(y == 0.0, "1e16 + 1 - 1e16 == 0", isa);
  // The exact product is 1 - 2^-60, which rounds to 1.0, so the sum is 0. A fused multiply-add
  // would keep the product exact and return -2^-60 instead.
  double b[2] = {-1.0, 1.0 + std::ldexp(1.0, -30)}, c[2] = {1.0, 1.0 - std::ldexp(1.0, -30)};
  pm.pack_rows(b, 1, 2, 2, nullptr);
  linear_rows(pm, c, 1, 2, &y, 1);
  check(y == 0.0, "no fused multiply-add", isa);
}

// The list semantics, written out with plain loops.
void reference_direction(const RowMajor& wih, const RowMajor& whh, const std::vector<double>& bih,
                         const std::vector<double>& bhh, size_t H, const std::vector<double>& x, size_t T,
                         size_t ldx, bool reverse, std::vector<double>& out) {
  std::vector<double> h(H, 0.0), c(H, 0.0), gates(4 * H);
  out.assign(T * H, 0.0);
  for (size_t s = 0; s < T; ++s) {
    // For the backward direction, s = 0 visits t = T-1 and the last step visits t = 0.
    size_t t = reverse ? T - 1 - s : s;
    for (size_t j = 0; j < 4 * H; ++j) {
      // The 4H gate rows are laid out in four blocks of H, read below as input, forget, cell and
      // output gates.
      double a = dot_in_order(&wih.v[j * wih.cols], &x[t * ldx], wih.cols) + bih[j];
      double b = dot_in_order(&whh.v[j * H], h.data(), H) + bhh[j];
      // Each half carries its own bias, and the input half and the recurrent half are summed last.
      gates[j] = a + b;
    }
    std::vector<double> hn(H), cn(H);
    for (size_t j = 0; j < H; ++j) {
      double i = clamped_sigmoid(gates[j]), f = clamped_sigmoid(gates[H + j]);
      double g = std::tanh(gates[2 * H + j]), o = clamped_sigmoid(gates[3 * H + j]);
      cn[j] = f * c[j] + i * g;
      hn[j] = o * std::tanh(cn[j]);
    }
    // The new state is written only after every unit has read the old h and c.
    h = hn;
    c = cn;
    for (size_t j = 0; j < H; ++j) out[t * H + j] = h[j];
  }
}

void check_lstm(std::mt19937_64& rng, KernelIsa isa) {
  std::uniform_int_distribution<size_t> hid(0, 19), inp(0, 30), len(0, 13);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int rep = 0; rep < 80; ++rep) {
    size_t H = hid(rng), I = inp(rng), T = len(rng);
    auto rnd = [&](size_t r, size_t c) {
      RowMajor m{r, c, std::vector<double>(r * c)};
      for (auto& e : m.v) {
        // Every fifth rep scales the weights by 300, which pushes the gates to the sigmoid's
        // clamped ends.
        e = u(rng) * (rep % 5 == 0 ? 300.0 : 1.0);  // some gates saturate
        if (rep % 2) e = static_cast<float>(e);
      }
      return m;
    };
    RowMajor wih = rnd(4 * H, I), whh = rnd(4 * H, H);
    // A non-finite recurrent weight turns the products with the zero state into NaN.
    if (rep % 7 == 3 && !whh.v.empty()) whh.v[rep % whh.v.size()] = rep % 2 ? INFINITY : NAN;
    std::vector<double> bih(4 * H), bhh(4 * H);
    for (auto& e : bih) e = u(rng);
    for (auto& e : bhh) e = u(rng);
    std::vector<double> x(T * I + 1);
    for (auto& e : x) e = u(rng);
    LstmDirection d;
    d.hidden = H;
    d.input = I;
    d.w_ih.pack_rows(wih.v.data(), 4 * H, I, I, bih.data());
    d.w_hh.pack_rows(whh.v.data(), 4 * H, H, H, bhh.data(), PackedMatrix::kRecurrentGroup);
    LstmWorkspace ws;
    for (int reverse = 0; reverse < 2; ++reverse) {
      std::vector<double> ref;
      reference_direction(wih, whh, bih, bhh, H, x, T, I, reverse, ref);
      // Both directions share one output of width 2H: the forward pass fills columns 0 to H-1 and
      // the backward pass fills H to 2H-1.
      std::vector<double> out(T * (2 * H) + 1, 0.0);
      lstm_direction_run(d, x.data(), T, I, reverse, out.data() + (reverse ? H : 0), 2 * H, ws);
      bool ok = true;
      for (size_t t = 0; t < T; ++t)
        for (size_t j = 0; j < H; ++j) ok = ok && same_bits(ref[t * H + j], out[t * 2 * H + (reverse ? H : 0) + j]);
      check(ok, reverse ? "lstm backward" : "lstm forward", isa);
    }
  }
  // Equal results at -600 and -500 show the argument is clamped, and a positive result shows the
  // clamp stops before underflow to zero.
  check(clamped_sigmoid(-600.0) == clamped_sigmoid(-500.0) && clamped_sigmoid(-600.0) > 0.0, "sigmoid clamp",
        isa);
  check(clamped_sigmoid(NAN) == 1.0, "sigmoid of NaN", isa);
}

}  // namespace

// The batched activations against the scalar definitions, on arguments of
// every range the LSTM meets and beyond.
void check_activations() {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x;
  // The inputs mix three magnitudes: up to 700 for overflow, up to 30 for saturation and up to
  // 1e-3 near zero.
  for (int i = 0; i < 200000; ++i) x.push_back(u(rng) * (i % 3 == 0 ? 700.0 : i % 3 == 1 ? 30.0 : 1e-3));
  for (double e : {0.0, -0.0, 500.0, -500.0, 22.0, -22.0, 1.0, -1.0, double(INFINITY), -double(INFINITY), double(NAN), 5e-324, 1e-300})
    x.push_back(e);
  // Three lengths are tried: the full set, a short tail of 3 and an empty call.
  for (size_t n : {x.size(), size_t(3), size_t(0)}) {
    std::vector<double> s(n), t(n);
    sigmoid_batch(x.data(), s.data(), n);
    tanh_batch(x.data(), t.data(), n);
    bool ok_s = true, ok_t = true;
    for (size_t i = 0; i < n; ++i) {
      ok_s = ok_s && same_bits(s[i], clamped_sigmoid(x[i]));
      ok_t = ok_t && same_bits(t[i], std::tanh(x[i]));
    }
    check(ok_s, "sigmoid batch", kernel_isa());
    check(ok_t, "tanh batch", kernel_isa());
  }
}

int main() {
  std::printf("vector activations: %s\n", vector_activations() ? "yes" : "no");
  // The whole suite runs twice, once with the vector activations allowed and once with them
  // refused.
  for (bool vector : {true, false}) {
    allow_vector_activations(vector);
    check_activations();
    for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
      // Kernel widths above the best one this processor supports are skipped.
      if (static_cast<int>(isa) > static_cast<int>(best_kernel_isa())) continue;
      force_kernel_isa(isa);
      // Reseeding for each width gives every kernel the same inputs.
      std::mt19937_64 rng(1234);
      check_linear(rng, isa);
      check_lstm(rng, isa);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  // A nonzero exit status reports any failure.
  return failed ? 1 : 0;
}
