/*
 * Computes the logistic function and tanh over arrays of doubles, with an 8-lane AVX-512 path and
 * a scalar loop as the fallback. The vector path is used only after vector_ready has decided,
 * once, that the build targets x86-64, that use has not been turned off, that the processor has
 * AVX-512F, and that self_check found every vector result bit-identical to the library's on a
 * fixed, generated argument set. The vector kernels compute all of their paths for every lane and
 * blend the results with masks; lanes outside those paths are recomputed one at a time through the
 * library. g_state caches the decision and g_allowed can veto it at any call.
 */
#include "core/exact_math.h"

// GCC 12 reports its own AVX-512 headers' placeholder operands as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/lstm_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Only x86-64 builds compile the vector kernels and the self-check; elsewhere vector_ready always
// reports false and every call takes the scalar loop.
#define TALVERO_EXACT_VECTOR 1
#else
#define TALVERO_EXACT_VECTOR 0
#endif

namespace talvero::core {

namespace {

// The library's own functions, called through pointers so that nothing is
// folded or replaced at compile time.
double (*volatile libm_exp)(double) = std::exp;
// A volatile pointer has to be read at run time, so each call really goes to the library function.
// This is why self_check and the vector fallback lanes compare against the same routine.
double (*volatile libm_tanh)(double) = std::tanh;

// Reference logistic function for the self-check. Both comparisons are false for NaN, so a NaN
// becomes 500.0 and yields the value at 500, and sigmoid8's blends do the same. Example: -600
// clamps to -500, giving 1 / (1 + exp(500)).
double scalar_sigmoid(double v) {
  v = (v < 500.0) ? v : 500.0;
  v = (v > -500.0) ? v : -500.0;
  return 1.0 / (1.0 + libm_exp(-v));
}

#if TALVERO_EXACT_VECTOR

// exp: 2^(k/128) as (tail, bits - (k << 45)) pairs, and its constants.
alignas(64) const uint64_t kExpTable[256] = {
0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1};

// Constants written as bit patterns, so each value is exact and independent of decimal parsing; cd
// broadcasts them.
constexpr uint64_t kInvLn2N = 0x40671547652b82feULL, kNegLn2hiN = 0xbf762e42fefa0000ULL,
                   kNegLn2loN = 0xbd0cf79abc9e3b3aULL, kC2 = 0x3fdffffffffffdbdULL, kC3 = 0x3fc555555555543cULL,
                   kC4 = 0x3fa55555cf172b91ULL, kC5 = 0x3f81111167a4d017ULL, kShift = 0x4338000000000000ULL;
// expm1 and tanh.
constexpr uint64_t kLn2Hi = 0x3fe62e42fee00000ULL, kLn2Lo = 0x3dea39ef35793c76ULL,
                   kInvLn2 = 0x3ff71547652b82feULL, kQ1 = 0xbfa11111111110f4ULL, kQ2 = 0x3f5a01a019fe5585ULL,
                   kQ3 = 0xbf14ce199eaadbb7ULL, kQ4 = 0x3ed0cfca86e65239ULL, kQ5 = 0xbe8afdb76e09c32dULL,
                   kTiny = 0x01a56e1fc2f8f359ULL;

// TV compiles a helper for AVX-512F whatever the build flags are, so every TV function may run
// only after vector_ready has confirmed processor support.
#define TV __attribute__((target("avx512f"))) inline

// cd broadcasts a bit pattern as a double, cv broadcasts a double value, and ci broadcasts a
// 64-bit integer.
TV __m512d cd(uint64_t bits) { return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits))); }
TV __m512d cv(double v) { return _mm512_set1_pd(v); }
TV __m512i ci(long long v) { return _mm512_set1_epi64(v); }

// exp for |x| in [2^-54, 512): the main path, all lanes.
TV __m512d exp_main(__m512d x) {
  // Adding the shift after the multiply leaves the rounded integer k in the low bits of kd, which
  // ki reads back as an integer. Subtracting the shift then gives k as a double for the reduction.
  const __m512d shift = cd(kShift);
  __m512d kd = _mm512_fmadd_pd(x, cd(kInvLn2N), shift);
  __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  // The reduced argument r = x - k * step is formed in two fused steps, with a high and a low part
  // of the step, to keep the rounding error of the subtraction small.
  __m512d r = _mm512_fmadd_pd(kd, cd(kNegLn2hiN), x);
  r = _mm512_fmadd_pd(kd, cd(kNegLn2loN), r);
  // The low seven bits of k, doubled, index a (tail, bits) pair in kExpTable, and k shifted by 45
  // carries the rest of k into the exponent field of the scale.
  __m512i idx = _mm512_slli_epi64(_mm512_and_si512(ki, ci(127)), 1);
  __m512i top = _mm512_slli_epi64(ki, 45);
  // Eight plain loads: the processor's gather instruction is slower here.
  alignas(64) uint64_t ix[8];
  // The indices go through memory so that each lane can read its own table entries with ordinary
  // scalar loads.
  _mm512_store_si512(ix, idx);
  const double* tab = reinterpret_cast<const double*>(kExpTable);
  // The even slot of the pair is a small tail added to r; the odd slot, plus `top`, forms the bits
  // of the scale.
  __m512d tail = _mm512_set_pd(tab[ix[7]], tab[ix[6]], tab[ix[5]], tab[ix[4]], tab[ix[3]], tab[ix[2]], tab[ix[1]],
                               tab[ix[0]]);
  __m512i sb_tab = _mm512_set_epi64(static_cast<long long>(kExpTable[ix[7] + 1]), static_cast<long long>(kExpTable[ix[6] + 1]),
                                    static_cast<long long>(kExpTable[ix[5] + 1]), static_cast<long long>(kExpTable[ix[4] + 1]),
                                    static_cast<long long>(kExpTable[ix[3] + 1]), static_cast<long long>(kExpTable[ix[2] + 1]),
                                    static_cast<long long>(kExpTable[ix[1] + 1]), static_cast<long long>(kExpTable[ix[0] + 1]));
  __m512i sbits = _mm512_add_epi64(sb_tab, top);
  // The polynomial is evaluated in independent pairs (kC2, kC3) and (kC4, kC5), joined through r^2
  // and r^4, instead of a serial Horner chain.
  __m512d p23 = _mm512_fmadd_pd(r, cd(kC3), cd(kC2));
  __m512d tail_r = _mm512_add_pd(r, tail);
  __m512d r2 = _mm512_mul_pd(r, r);
  __m512d p45 = _mm512_fmadd_pd(r, cd(kC5), cd(kC4));
  __m512d tmp = _mm512_fmadd_pd(p23, r2, tail_r);
  __m512d r4 = _mm512_mul_pd(r2, r2);
  tmp = _mm512_fmadd_pd(r4, p45, tmp);
  __m512d scale = _mm512_castsi512_pd(sbits);
  // The result is scale + scale * tmp, that is scale * (1 + tmp) with a single rounding.
  return _mm512_fmadd_pd(scale, tmp, scale);
}

// exp of 8 lanes; lanes outside the main path: 1.0 + x below 2^-54, the
// library above.
TV __m512d exp8(__m512d x) {
  // abstop is the biased exponent of x without its sign. Infinities and NaN have the all-ones
  // exponent, so they count as large and are handed to the library.
  __m512i abstop = _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(x), 52), ci(0x7ff));
  __mmask8 tiny = _mm512_cmplt_epu64_mask(abstop, ci(0x3c9));
  __mmask8 large = _mm512_cmpgt_epu64_mask(abstop, ci(0x407));
  // exp_main runs on all eight lanes, and its results for tiny and large lanes are simply
  // overwritten afterwards.
  __m512d y = exp_main(x);
  y = _mm512_mask_blend_pd(tiny, y, _mm512_add_pd(x, cv(1.0)));
  // The per-lane library calls and the round trip through memory happen only when at least one
  // lane is large.
  if (large) {
    alignas(64) double xs[8], ys[8];
    _mm512_store_pd(xs, x);
    _mm512_store_pd(ys, y);
    for (int l = 0; l < 8; ++l)
      if (large & (1u << l)) ys[l] = libm_exp(xs[l]);
    y = _mm512_load_pd(ys);
  }
  return y;
}

TV __m512d sigmoid8(__m512d v) {
  v = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, cv(500.0), _CMP_LT_OQ), cv(500.0), v);
  v = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, cv(-500.0), _CMP_GT_OQ), cv(-500.0), v);
  // Flipping the sign bit negates v exactly, including zero, before the exponential.
  __m512d neg = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(v), ci(static_cast<long long>(0x8000000000000000ULL))));
  __m512d e = exp8(neg);
  return _mm512_div_pd(cv(1.0), _mm512_add_pd(cv(1.0), e));
}

// expm1 for arguments whose high word hx (of |a|) is above 0x3c8fffff and
// at most 0x40862e41, negative ones only up to 0x40436879: the paths tanh
// reaches. `ok` receives the lanes it covers.
TV __m512d expm1_paths(__m512d a, __mmask8& ok) {
  const __m512i bits = _mm512_castpd_si512(a);
  const __m512i hx = _mm512_and_si512(_mm512_srli_epi64(bits, 32), ci(0x7fffffff));
  // neg, k0 (small |a|, no reduction), k1 (reduction by exactly one step) and big are the masks
  // that choose the lanes' paths. `ok` leaves out the lanes below and above the handled range, and
  // large negative arguments.
  const __mmask8 neg = _mm512_cmplt_epi64_mask(bits, ci(0));
  const __mmask8 k0 = _mm512_cmple_epu64_mask(hx, ci(0x3fd62e42));
  const __mmask8 k1 = static_cast<__mmask8>(~k0 & _mm512_cmple_epu64_mask(hx, ci(0x3ff0a2b1)));
  const __mmask8 big = _mm512_cmpgt_epu64_mask(hx, ci(0x40436879));
  ok = static_cast<__mmask8>(_mm512_cmpgt_epu64_mask(hx, ci(0x3c8fffff)) & _mm512_cmple_epu64_mask(hx, ci(0x40862e41)) &
                             ~(big & neg));

  // Argument reduction: k, hi and lo.
  __m512d half_signed = _mm512_mask_blend_pd(neg, cv(0.5), cv(-0.5));
  // The product gets a half with the sign of a, and the conversion then truncates toward zero, so
  // k is rounded to the nearest integer with halves away from zero. Examples: a product of 2.3
  // gives t = 2.8 and k = 2; -2.3 gives -2.8 and k = -2.
  __m512d t = _mm512_add_pd(half_signed, _mm512_mul_pd(a, cd(kInvLn2)));
  __m256i k32 = _mm512_cvttpd_epi32(t);
  __m512d tk = _mm512_cvtepi32_pd(k32);
  __m512i k = _mm512_cvtepi32_epi64(k32);
  // hi = a - k * kLn2Hi and lo = k * kLn2Lo keep the reduced argument as an unevaluated
  // difference, so that the later steps can recover the rounding error.
  __m512d hi = _mm512_fnmadd_pd(tk, cd(kLn2Hi), a);
  __m512d lo = _mm512_mul_pd(tk, cd(kLn2Lo));
  // 0.5 ln2 < |a| < 1.5 ln2: k = +-1 with ln2 split exactly.
  __m512d hi1 = _mm512_mask_blend_pd(neg, _mm512_sub_pd(a, cd(kLn2Hi)), _mm512_add_pd(a, cd(kLn2Hi)));
  __m512d lo1 = _mm512_mask_blend_pd(neg, cd(kLn2Lo), _mm512_sub_pd(cv(0.0), cd(kLn2Lo)));
  hi = _mm512_mask_blend_pd(k1, hi, hi1);
  lo = _mm512_mask_blend_pd(k1, lo, lo1);
  k = _mm512_mask_blend_epi64(k1, k, _mm512_mask_blend_epi64(neg, ci(1), ci(-1)));
  k = _mm512_mask_blend_epi64(k0, k, ci(0));
  // c is the rounding error of hi - lo. k0 lanes keep a unreduced, and their result res0 never
  // reads c.
  __m512d xr = _mm512_sub_pd(hi, lo);
  __m512d c = _mm512_sub_pd(_mm512_sub_pd(hi, xr), lo);
  xr = _mm512_mask_blend_pd(k0, xr, a);

  // The polynomial.
  __m512d hfx = _mm512_mul_pd(xr, cv(0.5));
  __m512d hxs = _mm512_mul_pd(xr, hfx);
  __m512d r2q = _mm512_fmadd_pd(hxs, cd(kQ3), cd(kQ2));
  __m512d r3q = _mm512_fmadd_pd(hxs, cd(kQ5), cd(kQ4));
  __m512d h2 = _mm512_mul_pd(hxs, hxs);
  __m512d r1 = _mm512_fmadd_pd(hxs, cd(kQ1), cv(1.0));
  __m512d h4 = _mm512_mul_pd(h2, h2);
  r1 = _mm512_fmadd_pd(h2, r2q, r1);
  r1 = _mm512_fmadd_pd(h4, r3q, r1);
  __m512d tt = _mm512_fnmadd_pd(r1, hfx, cv(3.0));
  __m512d e = _mm512_sub_pd(r1, tt);
  __m512d den = _mm512_fnmadd_pd(xr, tt, cv(6.0));
  e = _mm512_div_pd(e, den);
  e = _mm512_mul_pd(e, hxs);

  // k == 0.
  __m512d res0 = _mm512_sub_pd(xr, _mm512_fmsub_pd(e, xr, hxs));
  // k != 0.
  __m512d e3 = _mm512_sub_pd(_mm512_fmsub_pd(_mm512_sub_pd(e, c), xr, c), hxs);
  __m512d x_e3 = _mm512_sub_pd(xr, e3);
  __m512d res_m1 = _mm512_fmadd_pd(cv(0.5), x_e3, cv(-0.5));
  // For k = 1, the formula is chosen by whether xr is below -0.25.
  __mmask8 below = _mm512_cmp_pd_mask(xr, cv(-0.25), _CMP_LT_OQ);
  __m512d res_p1 = _mm512_mask_blend_pd(below, _mm512_fmadd_pd(x_e3, cv(2.0), cv(1.0)),
                                        _mm512_mul_pd(_mm512_sub_pd(e3, _mm512_add_pd(xr, cv(0.5))), cv(-2.0)));
  __m512d e3_x = _mm512_sub_pd(e3, xr);
  // Adding k << 52 to a double's bits adds k to its exponent, which multiplies the value by 2^k
  // without a multiplication.
  __m512i kshift = _mm512_slli_epi64(k, 52);
  // k <= -2 or k > 56
  __m512d y_far = _mm512_sub_pd(cv(1.0), e3_x);
  __m512d res_far = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y_far), kshift)), cv(1.0));
  // 2 <= k < 20
  __m512i kc = _mm512_max_epi64(_mm512_min_epi64(k, ci(63)), ci(0));
  __m512i t_small_bits = _mm512_slli_epi64(_mm512_sub_epi64(ci(0x3ff00000), _mm512_srlv_epi64(ci(0x200000), kc)), 32);
  __m512d y_small = _mm512_sub_pd(_mm512_castsi512_pd(t_small_bits), e3_x);
  __m512d res_small = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y_small), kshift));
  // 20 <= k <= 56
  __m512d t_mid = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_sub_epi64(ci(0x3ff), kc), 52));
  __m512d y_mid = _mm512_add_pd(_mm512_sub_pd(xr, _mm512_add_pd(e3, t_mid)), cv(1.0));
  __m512d res_mid = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y_mid), kshift));

  // The masks test disjoint ranges of k (-1, 1, <= -2 or > 56, 2..19, 20..56). A lane matches at
  // most one of them, and k = 0 lanes match none and keep res0, so the order of the blends does
  // not change the result.
  __mmask8 is_m1 = _mm512_cmpeq_epi64_mask(k, ci(-1));
  __mmask8 is_p1 = _mm512_cmpeq_epi64_mask(k, ci(1));
  __mmask8 is_far = static_cast<__mmask8>(_mm512_cmple_epi64_mask(k, ci(-2)) | _mm512_cmpgt_epi64_mask(k, ci(56)));
  __mmask8 is_small = static_cast<__mmask8>(_mm512_cmpge_epi64_mask(k, ci(2)) & _mm512_cmplt_epi64_mask(k, ci(20)));
  __mmask8 is_mid = static_cast<__mmask8>(_mm512_cmpge_epi64_mask(k, ci(20)) & _mm512_cmple_epi64_mask(k, ci(56)));
  __m512d y = res0;
  y = _mm512_mask_blend_pd(is_m1, y, res_m1);
  y = _mm512_mask_blend_pd(is_p1, y, res_p1);
  y = _mm512_mask_blend_pd(is_far, y, res_far);
  y = _mm512_mask_blend_pd(is_small, y, res_small);
  y = _mm512_mask_blend_pd(is_mid, y, res_mid);
  return y;
}

TV __m512d tanh8(__m512d x) {
  const __m512i bits = _mm512_castpd_si512(x);
  // ix is the high word of |x| and low is its low word. special is a subset of big, and zero
  // requires both words of |x| to be zero.
  const __m512i ix = _mm512_and_si512(_mm512_srli_epi64(bits, 32), ci(0x7fffffff));
  const __m512i low = _mm512_and_si512(bits, ci(0xffffffff));
  const __mmask8 special = _mm512_cmpgt_epu64_mask(ix, ci(0x7fefffff));
  const __mmask8 big = _mm512_cmpgt_epu64_mask(ix, ci(0x4035ffff));
  const __mmask8 zero = _mm512_cmpeq_epi64_mask(_mm512_or_si512(ix, low), ci(0));
  const __mmask8 tiny = _mm512_cmple_epu64_mask(ix, ci(0x3c7fffff));
  const __mmask8 small = _mm512_cmple_epu64_mask(ix, ci(0x3fefffff));
  const __mmask8 negative = _mm512_cmplt_epi64_mask(bits, ci(0));
  const __m512d ax = _mm512_castsi512_pd(_mm512_and_si512(bits, ci(0x7fffffffffffffffLL)));

  // Small lanes compute t = expm1(-2|x|) and take -t / (t + 2). Other lanes compute t =
  // expm1(2|x|) and take 1 - 2 / (t + 2). Both give tanh(|x|).
  __m512d arg = _mm512_mask_blend_pd(small, _mm512_add_pd(ax, ax), _mm512_mul_pd(ax, cv(-2.0)));
  __mmask8 ok;
  __m512d t = expm1_paths(arg, ok);
  __m512d t2 = _mm512_add_pd(t, cv(2.0));
  __m512d neg_t = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(t), ci(static_cast<long long>(0x8000000000000000ULL))));
  // Each lane takes one of -t / (t + 2) and 1 - 2 / (t + 2): one division serves both.
  __m512d q = _mm512_div_pd(_mm512_mask_blend_pd(small, cv(2.0), neg_t), t2);
  __m512d z = _mm512_mask_blend_pd(small, _mm512_sub_pd(cv(1.0), q), q);
  // The order of the blends matters. Big lanes get the constant 1 - kTiny before the sign is
  // restored, so they are negated too. Tiny and zero lanes come after the sign step because they
  // are built from the signed x itself; zero keeps x, so -0.0 stays -0.0.
  z = _mm512_mask_blend_pd(big, z, _mm512_sub_pd(cv(1.0), cd(kTiny)));
  z = _mm512_mask_blend_pd(negative, z,
                           _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(z), ci(static_cast<long long>(0x8000000000000000ULL)))));
  z = _mm512_mask_blend_pd(tiny, z, _mm512_mul_pd(_mm512_add_pd(cv(1.0), x), x));
  z = _mm512_mask_blend_pd(zero, z, x);
  // Lanes whose expm1 argument left the transcribed paths, and infinities and NaN.
  __mmask8 needs_expm1 = static_cast<__mmask8>(~big & ~zero & ~tiny & ~special);
  // Special lanes also fall under big, and this library call overrides the constant they were
  // given. The same call covers lanes whose expm1 argument lies outside expm1_paths' range.
  __mmask8 scalar = static_cast<__mmask8>(special | (needs_expm1 & ~ok));
  if (scalar) {
    alignas(64) double xs[8], zs[8];
    _mm512_store_pd(xs, x);
    _mm512_store_pd(zs, z);
    for (int l = 0; l < 8; ++l)
      if (scalar & (1u << l)) zs[l] = libm_tanh(xs[l]);
    z = _mm512_load_pd(zs);
  }
  return z;
}

// Each function object wraps one kernel, so that batch can be instantiated per function with the
// call inlined under the AVX-512 target.
struct Sigmoid8 {
  TV __m512d operator()(__m512d v) const { return sigmoid8(v); }
};
struct Tanh8 {
  TV __m512d operator()(__m512d v) const { return tanh8(v); }
};
struct Exp8 {
  TV __m512d operator()(__m512d v) const { return exp8(v); }
};

template <class F8>
TV void batch(const double* x, double* y, size_t n, F8 f8) {
  // Full blocks of eight use unaligned loads and stores. The remainder is loaded under a mask with
  // 0.0 in the unused lanes, and only the masked lanes are stored, so nothing past n is read or
  // written. Example: n = 11 runs one block, then i = 8 and m = 0b111.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(y + i, f8(_mm512_loadu_pd(x + i)));
  if (i < n) {
    __mmask8 m = static_cast<__mmask8>((1u << (n - i)) - 1);
    __m512d v = _mm512_mask_loadu_pd(cv(0.0), m, x + i);
    _mm512_mask_storeu_pd(y + i, m, f8(v));
  }
}

TV void sigmoid_vec(const double* x, double* y, size_t n) { batch(x, y, n, Sigmoid8()); }
TV void tanh_vec(const double* x, double* y, size_t n) { batch(x, y, n, Tanh8()); }
TV void exp_vec(const double* x, double* y, size_t n) { batch(x, y, n, Exp8()); }

#undef TV

// Arguments on which a build of the library without fused multiply-adds (or
// with them elsewhere) gives another result than the transcription: they
// make the self-check tell such a library apart.
const double kTellingExp[] = {0x1.4d14c0e4c8af5p+8, -0x1.67e0ed548bbcp+4, -0x1.1e6517237b7bdp-9,
                              0x1.7af59a4a1fdabp+8, 0x1.081a37fb40d64p+0, 0x1.93c6e1463dfbp+8};
const double kTellingTanh[] = {0x1.2a7562abfa8ebp-3,  0x1.3f1cb814e0588p-3,  -0x1.525891a84d57p-4,
                               0x1.acc736598528p-3,   0x1.3f6afe873655cp-3,  -0x1.753090cf228ddp-3,
                               0x1.ce4ff3eda15bcp-4,  -0x1.6133b9d46b339p-4, -0x1.b8b2eaf59127fp-3,
                               0x1.4bada70c44a9cp-3,  0x1.ba3efbdd6c977p-4,  -0x1.f001778a0c163p-4,
                               0x1.874085f6da453p-3,  -0x1.809af01dabc91p-3, 0x1.cf85ba289ee9p-3};

// Arguments that reach every path, and their edges.
std::vector<double> check_arguments(double span, const double* telling, size_t n_telling) {
  // The set holds the telling arguments, 30000 uniform values in (-span, span), 30000 values with
  // log-uniform magnitude and random sign, and 5000 random bit patterns, which reach NaN,
  // infinities and subnormals. It also holds each edge with both signs and both neighbours, in
  // total n_telling + 65000 + 126 values. The fixed seed gives the same set on every run.
  std::vector<double> v(telling, telling + n_telling);
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 30000; ++i) v.push_back((unit(rng) * 2 - 1) * span);
  for (int i = 0; i < 30000; ++i) {
    double mag = std::exp((unit(rng) * 2 - 1) * 45.0);  // 1e-20 .. 3e19
    v.push_back(unit(rng) < 0.5 ? -mag : mag);
  }
  for (int i = 0; i < 5000; ++i) {
    uint64_t b = rng();
    double d;
    std::memcpy(&d, &b, 8);
    v.push_back(d);
  }
  // Among the edges, 500.0 is the logistic clamp, 512.0 is the top of exp_main's range, and 2^-54
  // is the bottom of exp_main's range.
  const double edges[] = {0.0, 500.0, 512.0, 22.0, 1.0, 0.5, 0.25, 2.0, 44.0, 38.8, 0.34657359027997264,
                          1.0397207708399179, 709.0, 1e-300, 5e-324, 2.2250738585072014e-308, std::ldexp(1.0, -54),
                          std::ldexp(1.0, -55), std::ldexp(1.0, -56), INFINITY, NAN};
  for (double e : edges) {
    for (double s : {1.0, -1.0}) {
      double x = e * s;
      v.push_back(x);
      v.push_back(std::nextafter(x, INFINITY));
      v.push_back(std::nextafter(x, -INFINITY));
    }
  }
  return v;
}

// The comparison is bitwise, so +0.0 and -0.0 differ, while any NaN matches any NaN, whatever its
// payload.
bool same(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y || (std::isnan(a) && std::isnan(b));
}

bool self_check() {
  // There are three passes: exp and the logistic function over span 520, and tanh over span 25
  // with its own telling arguments. The first mismatch rejects the vector path as a whole.
  for (int which = 0; which < 3; ++which) {
    std::vector<double> args =
        which == 2 ? check_arguments(25.0, kTellingTanh, sizeof kTellingTanh / sizeof(double))
                   : check_arguments(520.0, kTellingExp, sizeof kTellingExp / sizeof(double));
    std::vector<double> got(args.size());
    if (which == 0) exp_vec(args.data(), got.data(), args.size());
    else if (which == 1) sigmoid_vec(args.data(), got.data(), args.size());
    else tanh_vec(args.data(), got.data(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // exp is checked where the logistic function uses it.
      if (which == 0 && !(std::fabs(args[i]) <= 500.0)) continue;
      double want = which == 0 ? libm_exp(args[i]) : which == 1 ? scalar_sigmoid(args[i]) : libm_tanh(args[i]);
      if (!same(want, got[i])) return false;
    }
  }
  return true;
}

#endif  // TALVERO_EXACT_VECTOR

// The cached decision: -1 until the first allowed query, then fixed.
int g_state = -1;  // -1 unknown, 0 scalar, 1 vector
bool g_allowed = true;

// g_allowed is tested on every call, so turning it off takes effect at once. The probe runs only
// once, and g_state is set to 0 before probing, so a missing feature or a failed check leaves the
// scalar path in place.
bool vector_ready() {
  if (!g_allowed) return false;
  if (g_state < 0) {
    g_state = 0;
#if TALVERO_EXACT_VECTOR
    // Initialises the processor feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    // Short-circuit evaluation runs self_check, which executes AVX-512 instructions, only on
    // processors that report avx512f.
    if (__builtin_cpu_supports("avx512f") && self_check()) g_state = 1;
#endif
  }
  return g_state == 1;
}

}  // namespace

// Calling this may run the one-time probe, including the self-check.
bool vector_activations() { return vector_ready(); }

// Disallowing forces the scalar path for all later calls. Allowing again reuses a cached result,
// or lets the next call probe if none was made yet.
void allow_vector_activations(bool allow) { g_allowed = allow; }

void sigmoid_batch(const double* x, double* y, size_t n) {
#if TALVERO_EXACT_VECTOR
  if (vector_ready()) {
    sigmoid_vec(x, y, n);
    return;
  }
#endif
  // The scalar fallback uses clamped_sigmoid from lstm_kernels.h, while the vector path was
  // checked against scalar_sigmoid.
  for (size_t i = 0; i < n; ++i) y[i] = clamped_sigmoid(x[i]);
}

void tanh_batch(const double* x, double* y, size_t n) {
#if TALVERO_EXACT_VECTOR
  if (vector_ready()) {
    tanh_vec(x, y, n);
    return;
  }
#endif
  // The scalar fallback calls std::tanh directly, not through libm_tanh.
  for (size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

}  // namespace talvero::core
