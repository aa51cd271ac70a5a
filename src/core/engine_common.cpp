#include "core/engine_common.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace talvero::core {

size_t slice_bound(long long split, size_t width) {
  long long w = static_cast<long long>(width);
  if (split < 0) {
    split += w;
    if (split < 0) split = 0;
  } else if (split > w) {
    split = w;
  }
  return static_cast<size_t>(split);
}

namespace {

template <class T, class Exp>
void softmax_impl(const T* logits, size_t n, T* probs, Exp exp_fn) {
  const T m = row_max(logits, n);
  for (size_t j = 0; j < n; ++j) {
    T d = logits[j] - m;
    probs[j] = exp_fn(d);
  }
  T s = 0;
  for (size_t j = 0; j < n; ++j) s = s + probs[j];
  for (size_t j = 0; j < n; ++j) probs[j] = probs[j] / s;
}

// The window is the first entries of a stable sort of the row. With the class
// id as the tie-break the order becomes total, so selecting only the entries
// kept (a partial sort) gives exactly what sorting the whole row would.
template <class T>
void window_impl(const T* probs, size_t n, long long k, WindowOrder order, std::vector<uint32_t>& out) {
  std::vector<uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  auto take = [&](size_t m, auto before) {
    if (m < n) {
      std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m), idx.end(), before);
    } else {
      std::sort(idx.begin(), idx.end(), before);
    }
    out.insert(out.end(), idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m));
  };
  if (order == WindowOrder::StableDescending) {
    // Stable ascending sort on the negated probability: most probable first,
    // equal probabilities by ascending class id.
    take(slice_count(k, n), [&](uint32_t a, uint32_t b) {
      double pa = static_cast<double>(probs[a]), pb = static_cast<double>(probs[b]);
      return pa > pb || (pa == pb && a < b);
    });
    return;
  }
  // NumPy's ascending argsort (NaN last), the last k entries, reversed: the
  // greatest entries under (NaN, value, class id), greatest first.
  size_t first;
  if (k > 0) {
    first = static_cast<unsigned long long>(k) >= n ? 0 : n - static_cast<size_t>(k);
  } else if (k == 0) {
    first = 0;
  } else {
    // k < 0: from index |k| (none when |k| >= n).
    unsigned long long m = static_cast<unsigned long long>(-(k + 1)) + 1;
    first = m >= n ? n : static_cast<size_t>(m);
  }
  take(n - first, [&](uint32_t a, uint32_t b) {
    double pa = static_cast<double>(probs[a]), pb = static_cast<double>(probs[b]);
    bool na = std::isnan(pa), nb = std::isnan(pb);
    if (na != nb) return na;
    if (na) return a > b;
    return pa > pb || (pa == pb && a > b);
  });
}

template <class T>
bool nan_impl(const T* x, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) return true;
  return false;
}

}  // namespace

void softmax_row(const double* logits, size_t n, double* probs) {
  softmax_impl(logits, n, probs, [](double v) { return std::exp(v); });
}

void softmax_row(const float* logits, size_t n, float* probs) {
  softmax_impl(logits, n, probs, [](float v) { return std::exp(v); });
}

double geometric_mean(const double* p, size_t n) {
  double c = 1.0;
  for (size_t i = 0; i < n; ++i) c = c * p[i];
  if (n > 0) c = std::pow(c, 1.0 / static_cast<double>(n));
  return c;
}

double geometric_mean_replacing(const double* p, size_t n, size_t i, double v) {
  double c = 1.0;
  for (size_t j = 0; j < n; ++j) c = c * (j == i ? v : p[j]);
  if (n > 0) c = std::pow(c, 1.0 / static_cast<double>(n));
  return c;
}

size_t slice_count(long long k, size_t len) {
  if (k >= 0) return static_cast<unsigned long long>(k) >= len ? len : static_cast<size_t>(k);
  unsigned long long m = static_cast<unsigned long long>(-(k + 1)) + 1;
  return m >= len ? 0 : len - static_cast<size_t>(m);
}

void candidate_window(const double* probs, size_t n, long long k, WindowOrder order, std::vector<uint32_t>& out) {
  window_impl(probs, n, k, order, out);
}

void candidate_window(const float* probs, size_t n, long long k, WindowOrder order, std::vector<uint32_t>& out) {
  window_impl(probs, n, k, order, out);
}

bool has_nan(const double* x, size_t n) { return nan_impl(x, n); }
bool has_nan(const float* x, size_t n) { return nan_impl(x, n); }

std::vector<size_t> stable_ascending(const std::vector<double>& keys) {
  std::vector<size_t> idx(keys.size());
  std::iota(idx.begin(), idx.end(), size_t(0));
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  return idx;
}

std::vector<size_t> stable_descending(const std::vector<double>& scores) {
  std::vector<double> keys(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) keys[i] = -scores[i];
  return stable_ascending(keys);
}

}  // namespace talvero::core
