// What the four inference engines share once they have logits, in plain C++.
//
// The engines differ only in how they obtain logits (lists of doubles in the
// native engine, NumPy arrays in the array engine, ONNX Runtime outputs in the
// graph engines). Everything around that is here or in py/engine_common.h:
//
//   slice_bound            where `row[:split]` / `row[split:]` cut a row, with
//                          the interpreter's slice rules (negatives, clamping)
//   gather_word_vectors    word vector = forward half at the word's last
//                          character + backward half at its first character
//   argmax_first           the first strict maximum (ties to the lowest index;
//                          a NaN never takes over, a NaN at 0 stays)
//   softmax_row            exp(l - max) / sum, the sum from 0 left to right
//   geometric_mean         confidence: ((1.0 * p0) * p1 ...) ** (1.0 / n)
//   candidate_window       the classes a character's candidates are drawn
//                          from, most probable first, cut by k
//   collect_candidates     the walk over uncertain characters and their
//                          window (skip place 0, stop below ALT_MIN_PROB)
//   stable_descending      stable order by descending score
//
// Parameters where engines differ:
//   * probabilities are double (native, array engines) or float (graph
//     engines, widened to double wherever they are tested or multiplied);
//   * WindowOrder: the native engine sorts a probability row with a stable
//     sort on the negated probability and keeps the first k entries (k = 0:
//     none; negative k: all but the last |k|); the array and graph engines
//     take NumPy's ascending argsort, keep the last k entries (k = 0 or
//     k >= C: all; negative k: all but the |k| least probable) and reverse.
//     Among equal probabilities the first order gives ascending class ids,
//     the second descending ones (NumPy leaves that order open; NaN sorts as
//     the largest value there, as in NumPy).
// Rows holding a NaN do not have a well-defined stable order under `<`; the
// Python-facing helpers sort those through the interpreter instead (see
// py/engine_common.h), so these functions expect NaN-free keys where noted.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvero::core {

constexpr double kTop1SkipProb = 0.8;  // TOP1_SKIP_PROB: no candidates at or above
constexpr double kAltMinProb = 0.01;   // ALT_MIN_PROB: the walk stops strictly below

// The index at which `row[:split]` ends (and `row[split:]` starts) for a row
// of `width` entries: negative values count from the end, both clamp.
size_t slice_bound(long long split, size_t width);

// out row w = rows[ends[w]][0:cut] followed by rows[starts[w]][cut:width].
// Rows are `ld` apart, output rows `ldo` apart (each `width` long).
template <class T>
void gather_word_vectors(const T* rows, size_t ld, size_t width, size_t cut, const int64_t* starts,
                         const int64_t* ends, size_t n_words, T* out, size_t ldo) {
  for (size_t w = 0; w < n_words; ++w) {
    const T* fwd = rows + static_cast<size_t>(ends[w]) * ld;
    const T* bwd = rows + static_cast<size_t>(starts[w]) * ld;
    T* o = out + w * ldo;
    for (size_t j = 0; j < cut; ++j) o[j] = fwd[j];
    for (size_t j = cut; j < width; ++j) o[j] = bwd[j];
  }
}

// ------------------------------------------------------------ decisions ---

// First strict maximum; n must be at least 1.
template <class T>
size_t argmax_first(const T* x, size_t n) {
  size_t best = 0;
  T best_value = x[0];
  for (size_t i = 1; i < n; ++i) {
    if (x[i] > best_value) {
      best_value = x[i];
      best = i;
    }
  }
  return best;
}

// The row maximum as the first strict maximum finds it (its value only).
template <class T>
T row_max(const T* x, size_t n) {
  return x[argmax_first(x, n)];
}

// probs[j] = exp(logits[j] - m) / s, m the row maximum, s the sum of the
// exponentials from zero, left to right. n must be at least 1. The float
// version works in float throughout (expf), for single-precision outputs.
void softmax_row(const double* logits, size_t n, double* probs);
void softmax_row(const float* logits, size_t n, float* probs);

// 1.0 multiplied by each p in order, then raised to 1.0 / n; 1.0 when n = 0.
double geometric_mean(const double* p, size_t n);
// The same with p[i] replaced by v.
double geometric_mean_replacing(const double* p, size_t n, size_t i, double v);

// --------------------------------------------------------- alternatives ---

enum class WindowOrder { StableDescending, ArgsortReversed };

// Number of entries of `seq[:k]` for a sequence of `len` entries.
size_t slice_count(long long k, size_t len);

// Class ids of one probability row, most probable first, cut by k as the
// order prescribes. StableDescending expects a NaN-free row.
void candidate_window(const double* probs, size_t n, long long k, WindowOrder order, std::vector<uint32_t>& out);
void candidate_window(const float* probs, size_t n, long long k, WindowOrder order, std::vector<uint32_t>& out);

bool has_nan(const double* x, size_t n);
bool has_nan(const float* x, size_t n);

struct Candidate {
  size_t position;  // index within the word (0 .. n_pos - 1)
  uint32_t cls;     // class id substituted at that position
  double prob;      // its probability, widened to double
};

// The candidates of one word, in generation order: for each position whose
// top-1 probability is below kTop1SkipProb, the window of its row without
// its place-0 entry, up to the first probability below kAltMinProb. `rows`
// holds one pointer per position to a row of `n_classes` probabilities.
// `window` is called as window(position, row, out_ids) to fill the window,
// so that callers can sort NaN rows their own way.
template <class T, class Window>
void collect_candidates(const T* const* rows, const double* top1, size_t n_pos, Window&& window,
                        std::vector<Candidate>& out) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < n_pos; ++i) {
    if (top1[i] >= kTop1SkipProb) continue;
    ids.clear();
    window(i, rows[i], ids);
    for (size_t place = 0; place < ids.size(); ++place) {
      if (place == 0) continue;
      double p = static_cast<double>(rows[i][ids[place]]);
      if (p < kAltMinProb) break;
      out.push_back({i, ids[place], p});
    }
  }
}

// Indices of `keys` in ascending key order, equal keys in their original
// order (a stable sort under `<`). Expects NaN-free keys.
std::vector<size_t> stable_ascending(const std::vector<double>& keys);
// The same by descending score (the key is the negated score).
std::vector<size_t> stable_descending(const std::vector<double>& scores);

}  // namespace talvero::core
