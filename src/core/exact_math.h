// Activations of the native engine in batches, equal bit for bit to the C
// library's scalar functions that the engine's definition names: the
// logistic function 1.0 / (1.0 + exp(-v)) with v clamped to [-500, 500], and
// tanh.
//
// The scalar library calls cost as much as the matrix products around them,
// so on processors with AVX-512 the batches use a vector transcription of the
// very algorithms of the GNU C library's x86-64 exp (its FMA build) and tanh
// (over its FMA build of expm1): the same constants, the same operations in
// the same order, fused where the library fuses them. Lanes outside the
// transcribed paths go to the library itself. Since another C library (or
// another build of it) may compute otherwise, the vector route is enabled only
// after a self-check at first use compares it with the library's own
// functions on a few hundred thousand arguments covering every path, bit for
// bit; on any difference the batches call the library element by element.
#pragma once

#include <cstddef>

namespace talvero::core {

// y[i] = 1.0 / (1.0 + exp(-v)), v = x[i] clamped at +-500.0 (NaN -> 500.0).
void sigmoid_batch(const double* x, double* y, size_t n);
// y[i] = tanh(x[i]).
void tanh_batch(const double* x, double* y, size_t n);

// Whether the vector route is in use (runs the self-check on first call).
bool vector_activations();
// For checks: turn the vector route off (false) or back to its default.
void allow_vector_activations(bool allow);

}  // namespace talvero::core
