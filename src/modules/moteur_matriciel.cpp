// talvero_p2g.moteur_matriciel: the array engine. The network runs on NumPy
// arrays, every operation a call into NumPy itself, so that float32 stays
// float32 where NumPy keeps it, float64 appears where NumPy promotes, and
// NumPy's own errors and linear-algebra routines decide. Encoding, decoding,
// the candidate window (NumPy's ascending arg-sort, last k, reversed) and the
// alternatives are the engines' shared code.
//
// Calls that Python code would look up at run time (the instance's methods,
// a BiLSTM's cells' `forward`, the module's `reconstruct_ortho` and `logger`)
// are looked up at run time here too; the C++ route is taken only while the
// object found is still this module's own.
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "py/engine_common.h"
#include "py/labels.h"
#include "py/layer.h"

using namespace talvero::py;

namespace {

// The module state's names (transitional: read by the old-style bodies).
const EngineNames* g_names = nullptr;

// --------------------------------------------- module-lifetime objects ---
// Raw references filled in PyInit_ and never released (see layer.h).

struct Globals {
  PyObject* module_dict;
  PyObject* ndarray;  // np.ndarray
  PyObject *np_zeros, *np_concatenate, *np_exp, *np_clip, *np_tanh, *np_argsort, *np_array, *np_asarray;
  PyObject *np_float32, *np_float64, *np_int64;
  PyObject* clip_ufunc;  // the ufunc behind np.clip
  PyObject *dtype_f32, *dtype_f64, *dtype_i64;
  PyObject* own_reconstruct;  // reconstruct_ortho as imported with the module
  PyObject *f_one, *i_m500, *i_p500, *i_0, *i_1, *i_2, *i_3, *i_m1;
  PyObject *cell_type, *bilstm_type;
  // This module's own function objects, for the identity checks.
  PyObject *cell_forward, *bilstm_forward, *engine_get, *engine_build_lstm, *engine_linear, *engine_encode;
  // Interned names.
  PyObject *weight_ih, *weight_hh, *bias_ih, *bias_hh, *hidden_size, *cells_fwd, *cells_bwd, *num_layers,
      *forward, *shape, *dtype, *T, *axis, *keepdims, *argmax, *max, *sum, *astype, *reshape, *get, *items,
      *config, *char2idx, *idx2p2g, *idx2pos, *idx2morpho, *weights, *char_embedding, *char_bilstm,
      *p2g_weight, *p2g_bias, *word_bilstm, *pos_weight, *pos_bias, *morpho_weights, *morpho_biases,
      *s_get, *s_build_lstm, *s_build_model, *s_linear, *s_encode, *logger, *reconstruct_ortho, *info,
      *debug, *data, *char_num_layers, *word_num_layers, *char_hidden_dim;
} G;


// ------------------------------------------------------ small helpers ---

Ref item(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }
Ref item(PyObject* o, Py_ssize_t i) { return Ref::steal(PyObject_GetItem(o, integer(i))); }
Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
Ref mul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
Ref matmul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_MatrixMultiply(a, b)); }
void set(PyObject* o, PyObject* name, PyObject* v) {
  if (PyObject_SetAttr(o, name, v) < 0) fail();
}
Ref slice(PyObject* start, PyObject* stop) { return Ref::steal(PySlice_New(start, stop, nullptr)); }
Ref call1(PyObject* f, PyObject* a) { return Ref::steal(PyObject_CallOneArg(f, a)); }


// The global `name` of this module, as a function body would see it.
Ref module_global(PyObject* name) { return lookup_global(G.module_dict, name); }

// `obj.name` as a bound method; true when it is still this module's `fn`
// bound to `obj`, so the C++ route gives what the call would.
bool own_method(PyObject* obj, PyObject* name, PyObject* fn, Ref& bound) {
  bound = getattr(obj, name);
  return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == fn &&
         PyMethod_GET_SELF(bound.get()) == obj;
}

Ref np_zeros(PyObject* shape) { return call1(G.np_zeros, shape); }

bool is_exact_array(PyObject* o) { return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(G.ndarray); }
bool has_dtype(PyObject* arr, PyObject* dtype) { return getattr(arr, G.dtype).get() == dtype; }

// The class ids of an arg-max, as `int(ids[i])` reads them. A
// one-dimensional int64 array is read in place; anything else (the scalar
// of one-dimensional scores, rows of ids from scores with an extra axis) and
// any index outside the array go through NumPy's own indexing and int(), so
// that what NumPy refuses fails with NumPy's own error, in its own words.
class ClassIds {
 public:
  explicit ClassIds(PyObject* ids) : ids_(Ref::borrow(ids)) {
    if (!is_exact_array(ids) || !has_dtype(ids, G.dtype_i64)) return;
    if (PyObject_GetBuffer(ids, &buf_, PyBUF_STRIDES) < 0) fail();
    held_ = buf_.ndim == 1 && buf_.itemsize == 8;
    if (!held_) PyBuffer_Release(&buf_);
  }
  ~ClassIds() {
    if (held_) PyBuffer_Release(&buf_);
  }
  ClassIds(const ClassIds&) = delete;
  ClassIds& operator=(const ClassIds&) = delete;

  int64_t at(Py_ssize_t i) const {
    if (held_) {
      const Py_ssize_t n = buf_.shape[0], j = i < 0 ? i + n : i;
      if (j >= 0 && j < n) {
        int64_t v;
        std::memcpy(&v, static_cast<const char*>(buf_.buf) + j * buf_.strides[0], sizeof v);
        return v;
      }
    }
    Ref id = Ref::steal(PyNumber_Long(item(ids_, i)));
    const long long v = PyLong_AsLongLong(id);
    if (v == -1 && PyErr_Occurred()) fail();
    return v;
  }

 private:
  Ref ids_;
  Py_buffer buf_{};
  bool held_ = false;
};

// Softmax probabilities, as `float(probs[t, c])` reads them, and their rows
// for the alternatives. The values are read from a C-ordered float64 view,
// converted once by NumPy when the array is not one already; an entry of an
// array that is not two-dimensional, or an index outside, goes through
// NumPy's own indexing and float(), so that NumPy decides and words the
// error.
class Probabilities {
 public:
  explicit Probabilities(PyObject* probs) : probs_(Ref::borrow(probs)) {
    Ref source = Ref::borrow(probs);
    if (!is_exact_array(probs) || !has_dtype(probs, G.dtype_f64)) {
      source = call(G.np_asarray, {probs}, {{"dtype", G.np_float64}});
    }
    if (PyObject_GetBuffer(source, &buf_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      // A fresh C-ordered copy: NumPy's default keeps a Fortran-ordered
      // input Fortran-ordered, which the buffer request above refused.
      source = call(G.np_array, {source}, {{"dtype", G.np_float64}, {"order", str("C")}});
      if (PyObject_GetBuffer(source, &buf_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) fail();
    }
    held_ = true;
    if (buf_.itemsize != 8) {
      PyBuffer_Release(&buf_);
      held_ = false;
      raise(PyExc_TypeError, "unexpected element size");
    }
    ndim_ = buf_.ndim;
    rows_ = ndim_ >= 1 ? buf_.shape[0] : 1;
    cols_ = ndim_ >= 2 ? buf_.len / buf_.itemsize / (rows_ ? rows_ : 1) : 1;
  }
  ~Probabilities() {
    if (held_) PyBuffer_Release(&buf_);
  }
  Probabilities(const Probabilities&) = delete;
  Probabilities& operator=(const Probabilities&) = delete;

  Py_ssize_t cols() const { return cols_; }
  double at(Py_ssize_t r, Py_ssize_t c) const {
    if (ndim_ == 2) {
      const Py_ssize_t i = r < 0 ? r + rows_ : r, j = c < 0 ? c + cols_ : c;
      if (i >= 0 && i < rows_ && j >= 0 && j < cols_) return drow(i)[j];
    }
    Ref value = Ref::steal(PyNumber_Float(item(probs_, tuple({integer(r), integer(c)}))));
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return v;
  }
  // Row r, once `at(r, ...)` has accepted r.
  const double* row(Py_ssize_t r) const {
    const Py_ssize_t i = r < 0 ? r + rows_ : r;
    if (i < 0 || i >= rows_) {
      Ref probe = item(probs_, r);
      raise(PyExc_SystemError, "probabilities: row %zd has no values to read", r);
    }
    return drow(i);
  }

 private:
  const double* drow(Py_ssize_t r) const { return static_cast<const double*>(buf_.buf) + r * cols_; }
  Ref probs_;
  Py_buffer buf_{};
  bool held_ = false;
  int ndim_ = 0;
  Py_ssize_t rows_ = 0, cols_ = 0;
};

// ------------------------------------------------------------- the LSTM ---

Ref sigmoid(PyObject* x) {
  // np.clip of an exact array is the clip ufunc; calling the ufunc itself
  // skips the wrapper's dispatch, which costs more than the clipping.
  PyObject* clip = is_exact_array(x) ? G.clip_ufunc : G.np_clip;
  Ref clipped = call(clip, {x, G.i_m500, G.i_p500});
  Ref neg = Ref::steal(PyNumber_Negative(clipped));
  Ref e = call1(G.np_exp, neg);
  Ref denom = add(G.f_one, e);
  return Ref::steal(PyNumber_TrueDivide(G.f_one, denom));
}

Ref tanh_(PyObject* x) { return call1(G.np_tanh, x); }

Ref py_sigmoid(Args& a) { return sigmoid(a[0]); }
Ref py_tanh(Args& a) { return tanh_(a[0]); }

// A float32 matrix times a float64 vector: NumPy casts the matrix to float64
// and multiplies in double precision. Within one pass over a sequence the
// same matrices meet float64 vectors at every step (the recurrent weights
// always; the input weights from the second layer on), so the cast is done
// once per pass and kept: the numbers are the very same.
struct WideMatrix {
  Ref source;  // the float32 matrix widened (held, so its identity stays meaningful)
  Ref wide;
};

Ref product(PyObject* w, PyObject* v, WideMatrix* cache) {
  if (cache && is_exact_array(w) && is_exact_array(v) && has_dtype(v, G.dtype_f64)) {
    if (cache->source.get() != w) {
      cache->source = Ref();
      cache->wide = Ref();
      if (has_dtype(w, G.dtype_f32)) {
        cache->wide = call(getattr(w, G.astype), {G.np_float64});
        cache->source = Ref::borrow(w);
      }
    }
    if (cache->source.get() == w) return matmul(cache->wide, v);
  }
  return matmul(w, v);
}

struct StepCache {
  WideMatrix input, recurrent;
};

// One time step of a cell: ((W_ih x + b_ih) + W_hh h) + b_hh, then the gates.
std::pair<Ref, Ref> cell_step(PyObject* cell, PyObject* x, PyObject* h, PyObject* c, StepCache* cache) {
  Ref a = product(getattr(cell, G.weight_ih), x, cache ? &cache->input : nullptr);
  a = add(a, getattr(cell, G.bias_ih));
  a = add(a, product(getattr(cell, G.weight_hh), h, cache ? &cache->recurrent : nullptr));
  Ref gates = add(a, getattr(cell, G.bias_hh));
  Ref H = getattr(cell, G.hidden_size);
  Ref H2 = mul(G.i_2, H);
  Ref H3 = mul(G.i_3, H);
  Ref i = sigmoid(item(gates, slice(G.i_0, H)));
  Ref f = sigmoid(item(gates, slice(H, H2)));
  Ref g = tanh_(item(gates, slice(H2, H3)));
  Ref o = sigmoid(item(gates, slice(H3, Py_None)));
  Ref c_new = add(mul(f, c), mul(i, g));
  Ref h_new = mul(o, tanh_(c_new));
  return {std::move(h_new), std::move(c_new)};
}

Ref py_cell_init(Args& a) {
  PyObject* self = a[0];
  setattr(self, "weight_ih", a[1]);
  setattr(self, "weight_hh", a[2]);
  setattr(self, "bias_ih", a[3]);
  setattr(self, "bias_hh", a[4]);
  Ref hidden = item(getattr(a[2], G.shape), 1);
  set(self, G.hidden_size, hidden);
  return none();
}

Ref py_cell_forward(Args& a) {
  auto [h, c] = cell_step(a[0], a[1], a[2], a[3], nullptr);
  return tuple({h, c});
}

// One direction of one layer over the rows of `input`, from zero states.
void run_direction(PyObject* cell, PyObject* input, Py_ssize_t n, PyObject* H, bool reverse, PyObject* out) {
  Ref h = np_zeros(H);
  Ref c = np_zeros(H);
  StepCache cache;
  for (Py_ssize_t s = 0; s < n; ++s) {
    const Py_ssize_t t = reverse ? n - 1 - s : s;
    Ref t_obj = integer(t);
    Ref row = item(input, t_obj);
    Ref bound;
    if (own_method(cell, G.forward, G.cell_forward, bound)) {
      auto [h_new, c_new] = cell_step(cell, row, h, c, &cache);
      h = std::move(h_new);
      c = std::move(c_new);
    } else {
      Ref result = call(bound, {row, h, c});
      std::vector<Ref> hc = unpack(result, 2);
      h = std::move(hc[0]);
      c = std::move(hc[1]);
    }
    if (PyObject_SetItem(out, t_obj, h) < 0) fail();
  }
}

Ref bilstm_forward(PyObject* self, PyObject* x_seq) {
  Ref n_obj = item(getattr(x_seq, G.shape), G.i_0);
  const Py_ssize_t n = as_index(n_obj);
  Ref current = Ref::borrow(x_seq);
  const Py_ssize_t layers = as_index(getattr(self, G.num_layers));
  for (Py_ssize_t layer = 0; layer < layers; ++layer) {
    Ref H = getattr(self, G.hidden_size);
    Ref layer_obj = integer(layer);
    Ref fwd_cell = item(getattr(self, G.cells_fwd), layer_obj);
    Ref bwd_cell = item(getattr(self, G.cells_bwd), layer_obj);
    Ref fwd_out = np_zeros(tuple({n_obj, H}));
    run_direction(fwd_cell, current, n, H, false, fwd_out);
    Ref bwd_out = np_zeros(tuple({n_obj, H}));
    run_direction(bwd_cell, current, n, H, true, bwd_out);
    current = call(G.np_concatenate, {tuple({fwd_out, bwd_out})}, {{"axis", G.i_m1}});
  }
  return current;
}

Ref py_bilstm_init(Args& a) {
  PyObject* self = a[0];
  setattr(self, "cells_fwd", a[1]);
  setattr(self, "cells_bwd", a[2]);
  setattr(self, "num_layers", integer(PyList_GET_SIZE(a[1])));
  Ref first = item(a[1], G.i_0);
  setattr(self, "hidden_size", getattr(first, G.hidden_size));
  return none();
}

Ref py_bilstm_forward(Args& a) { return bilstm_forward(a[0], a[1]); }

// `obj.forward(x)` for a BiLSTM held by the engine.
Ref run_bilstm(PyObject* lstm, PyObject* x) {
  Ref bound;
  if (own_method(lstm, G.forward, G.bilstm_forward, bound)) return bilstm_forward(lstm, x);
  return call1(bound, x);
}

// ----------------------------------------------------- construction ---

Ref logger() { return module_global(G.logger); }


Ref py_engine_init(Args& a) {
  PyObject* self = a[0];
  PyObject* weights_path = a[1];
  PyObject* vocab_path = a[2];
  call(getattr(logger(), G.info), {str("Loading P2G NumPy model from %s"), weights_path});

  Ref vocab_data = json_load_path(vocab_path);
  set(self, G.config, item(vocab_data, G.config));
  Ref vocabs = item(vocab_data, str("vocabs"));
  set(self, G.char2idx, item(vocabs, G.char2idx));
  setattr(self, "idx2p2g", invert_ids(item(vocabs, str("p2g_label2idx"))));
  setattr(self, "idx2pos", invert_ids(item(vocabs, str("pos2idx"))));
  Ref idx2morpho = new_dict();
  setattr(self, "idx2morpho", idx2morpho);
  Ref feature_maps = call(getattr(item(vocabs, str("morpho_vocabs")), G.items), {});
  Ref fit = Ref::steal(PyObject_GetIter(feature_maps));
  while (Ref pair = Ref::steal_or_null(PyIter_Next(fit))) {
    std::vector<Ref> kv = unpack(pair, 2);
    setitem(idx2morpho, kv[0], invert_ids(kv[1]));
  }
  if (PyErr_Occurred()) fail();

  Ref raw = json_load_path(weights_path);
  Ref weights = new_dict();
  setattr(self, "weights", weights);
  Ref entries = call(getattr(raw, G.items), {});
  Ref wit = Ref::steal(PyObject_GetIter(entries));
  while (Ref pair = Ref::steal_or_null(PyIter_Next(wit))) {
    std::vector<Ref> kv = unpack(pair, 2);
    Ref values = call(G.np_array, {item(kv[1], G.data)}, {{"dtype", G.np_float32}});
    Ref tensor = call(getattr(values, G.reshape), {item(kv[1], G.shape)});
    setitem(weights, kv[0], tensor);
  }
  if (PyErr_Occurred()) fail();
  raw = Ref();  // the parsed numbers go before the network is assembled

  call(getattr(self, G.s_build_model), {});
  return none();
}

Ref py_engine_get(Args& a) { return item(getattr(a[0], G.weights), a[1]); }

// self._get(name), through the instance.
Ref get_tensor(PyObject* self, PyObject* name) {
  Ref bound;
  if (own_method(self, G.s_get, G.engine_get, bound)) return item(getattr(self, G.weights), name);
  return call1(bound, name);
}

Ref build_lstm(PyObject* self, PyObject* prefix, PyObject* num_layers) {
  Ref fwd = new_list(), bwd = new_list();
  int overflow = 0;
  long long layers = PyLong_AsLongLongAndOverflow(num_layers, &overflow);
  if (layers == -1 && PyErr_Occurred()) fail();
  if (overflow > 0) layers = LLONG_MAX;  // a missing tensor stops the walk long before
  if (overflow < 0) layers = 0;
  static const char* const kParts[] = {".weight_ih_l", ".weight_hh_l", ".bias_ih_l", ".bias_hh_l"};
  for (long long k = 0; k < layers; ++k) {
    for (int reverse = 0; reverse < 2; ++reverse) {
      Ref tensors[4];
      for (int p = 0; p < 4; ++p) {
        Ref name = Ref::steal(PyUnicode_FromFormat("%U%s%lld%s", prefix, kParts[p], k, reverse ? "_reverse" : ""));
        tensors[p] = get_tensor(self, name);
      }
      Ref cell = call(G.cell_type, {tensors[0], tensors[1], tensors[2], tensors[3]});
      list_append(reverse ? bwd : fwd, cell);
    }
  }
  return call(G.bilstm_type, {fwd, bwd});
}

Ref py_engine_build_lstm(Args& a) { return build_lstm(a[0], a[1], a[2]); }

Ref tensor_named(PyObject* self, const char* name) { return get_tensor(self, str(name)); }

// self._build_lstm(prefix, layers), through the instance.
Ref call_build_lstm(PyObject* self, const char* prefix, PyObject* layers) {
  Ref bound;
  Ref p = str(prefix);
  if (own_method(self, G.s_build_lstm, G.engine_build_lstm, bound)) {
    // The declared int rule of `num_layers`, as the call would apply it.
    if (!PyLong_CheckExact(layers)) {
      if (!PyNumber_Check(layers)) raise_arg_type("num_layers", "int", layers);
      Ref converted = Ref::steal(PyNumber_Long(layers));
      return build_lstm(self, p, converted);
    }
    return build_lstm(self, p, layers);
  }
  return call(bound, {p, layers});
}

Ref py_engine_build_model(Args& a) {
  PyObject* self = a[0];
  setattr(self, "char_embedding", tensor_named(self, "char_embedding.weight"));
  Ref config = getattr(self, G.config);
  setattr(self, "char_bilstm", call_build_lstm(self, "char_lstm", item(config, G.char_num_layers)));
  setattr(self, "p2g_weight", tensor_named(self, "p2g_head.weight"));
  setattr(self, "p2g_bias", tensor_named(self, "p2g_head.bias"));
  Ref word_layers = call(getattr(getattr(self, G.config), G.get), {G.word_num_layers, G.i_1});
  setattr(self, "word_bilstm", call_build_lstm(self, "word_lstm", word_layers));
  setattr(self, "pos_weight", tensor_named(self, "pos_head.weight"));
  setattr(self, "pos_bias", tensor_named(self, "pos_head.bias"));
  Ref weights = new_dict(), biases = new_dict();
  setattr(self, "morpho_weights", weights);
  setattr(self, "morpho_biases", biases);
  Ref features = Ref::steal(PyObject_GetIter(getattr(self, G.idx2morpho)));
  while (Ref feat = Ref::steal_or_null(PyIter_Next(features))) {
    Ref w_name = Ref::steal(PyUnicode_FromFormat("morpho_heads.%S.weight", feat.get()));
    setitem(weights, feat, get_tensor(self, w_name));
    Ref b_name = Ref::steal(PyUnicode_FromFormat("morpho_heads.%S.bias", feat.get()));
    setitem(biases, feat, get_tensor(self, b_name));
  }
  if (PyErr_Occurred()) fail();
  return none();
}

// ---------------------------------------------------------- analysis ---

Ref linear(PyObject* x, PyObject* weight, PyObject* bias) {
  return add(matmul(x, getattr(weight, G.T)), bias);
}

Ref py_engine_linear(Args& a) { return linear(a[1], a[2], a[3]); }

// self._linear(x, weight, bias), through the instance.
Ref call_linear(PyObject* self, PyObject* x, PyObject* weight, PyObject* bias) {
  Ref bound;
  if (own_method(self, G.s_linear, G.engine_linear, bound)) return linear(x, weight, bias);
  return call(bound, {x, weight, bias});
}

// The ids of the character sequence and each word's inclusive span.
struct Encoded {
  Ref char_ids;  // list, one id per token
  std::vector<int64_t> starts, ends;
};

Encoded encode_words(PyObject* char2idx, PyObject* ipa_words) {
  CharacterSequence seq = build_character_sequence(*g_names, ipa_words);
  return {lookup_char_ids(*g_names, seq.tokens, char2idx), std::move(seq.starts), std::move(seq.ends)};
}

Ref index_list(const std::vector<int64_t>& v) {
  Ref out = new_list(static_cast<Py_ssize_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) list_set(out, static_cast<Py_ssize_t>(i), integer(v[i]));
  return out;
}

Ref py_engine_encode(Args& a) {
  Encoded enc = encode_words(getattr(a[0], G.char2idx), a[1]);
  return tuple({enc.char_ids, index_list(enc.starts), index_list(enc.ends)});
}

// self._encode_sentence(ipa_words), through the instance.
Encoded encode(PyObject* self, PyObject* ipa_words) {
  Ref bound;
  if (own_method(self, G.s_encode, G.engine_encode, bound)) {
    return encode_words(getattr(self, G.char2idx), ipa_words);
  }
  std::vector<Ref> parts = unpack(call1(bound, ipa_words), 3);
  Encoded enc;
  enc.char_ids = parts[0];
  const Py_ssize_t n_words = PyList_GET_SIZE(ipa_words);
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    enc.starts.push_back(as_index(item(parts[1], w)));
    enc.ends.push_back(as_index(item(parts[2], w)));
  }
  return enc;
}

// reconstruct_ortho as the module's code would find it now.
Ref reconstruct_fn() { return module_global(G.reconstruct_ortho); }

Ref spell(PyObject* fn, PyObject* labels) {
  if (fn == G.own_reconstruct) return reconstruct_ortho_list(labels);
  return call1(fn, labels);
}

// Class ids of the highest score of each row: logits.argmax(axis=-1).
Ref row_argmax(PyObject* logits) { return call(getattr(logits, G.argmax), {}, {{"axis", G.i_m1}}); }

// A word's span entry. Caller code run during an analysis (a `char2idx.get`,
// a token's hash, a BiLSTM's `forward`) may change `ipa_words`: a word that
// was not encoded fails as `word_starts[w]` would.
int64_t word_at(const std::vector<int64_t>& v, Py_ssize_t w) {
  if (w < 0 || static_cast<size_t>(w) >= v.size()) raise(PyExc_IndexError, "list index out of range");
  return v[static_cast<size_t>(w)];
}

// Everything both analysis calls share, up to the P2G head's scores.
struct Forward {
  Encoded enc;
  Py_ssize_t n_words = 0;  // the sentence's length once encoded, used by every later step
  Ref pos;
  Ref morpho;
  Ref p2g_logits;
};

Forward run_network(PyObject* self, PyObject* ipa_words) {
  Forward fw;
  fw.enc = encode(self, ipa_words);
  const Encoded& enc = fw.enc;
  const Py_ssize_t n_words = fw.n_words = PyList_GET_SIZE(ipa_words);

  Ref emb = item(getattr(self, G.char_embedding), enc.char_ids);
  Ref char_out = run_bilstm(getattr(self, G.char_bilstm), emb);
  Ref hc = item(getattr(self, G.config), G.char_hidden_dim);
  Ref all = slice(Py_None, Py_None);
  Ref left = slice(Py_None, hc), right = slice(hc, Py_None);
  Ref fwd = item(char_out, tuple({all, left}));
  Ref bwd = item(char_out, tuple({all, right}));

  // One vector per word: the forward state at its last token joined to the
  // backward state at its first token.
  Ref word_repr = np_zeros(tuple({integer(n_words), mul(G.i_2, hc)}));
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    Ref w_obj = integer(w);
    if (PyObject_SetItem(word_repr, tuple({w_obj, left}), item(fwd, word_at(enc.ends, w))) < 0) fail();
    if (PyObject_SetItem(word_repr, tuple({w_obj, right}), item(bwd, word_at(enc.starts, w))) < 0) fail();
  }
  Ref word_out = run_bilstm(getattr(self, G.word_bilstm), word_repr);

  Ref pos_logits = call_linear(self, word_out, getattr(self, G.pos_weight), getattr(self, G.pos_bias));
  {
    ClassIds ids(row_argmax(pos_logits));
    Ref idx2pos = getattr(self, G.idx2pos);
    fw.pos = new_list();
    for (Py_ssize_t w = 0; w < n_words; ++w) {
      list_append(fw.pos, decode_index(*g_names, idx2pos, ids.at(w), g_names->nom));
    }
  }

  fw.morpho = new_dict();
  Ref features = call(getattr(getattr(self, G.idx2morpho), G.items), {});
  Ref fit = Ref::steal(PyObject_GetIter(features));
  while (Ref pair = Ref::steal_or_null(PyIter_Next(fit))) {
    std::vector<Ref> kv = unpack(pair, 2);
    Ref weight = item(getattr(self, G.morpho_weights), kv[0]);
    Ref bias = item(getattr(self, G.morpho_biases), kv[0]);
    ClassIds ids(row_argmax(call_linear(self, word_out, weight, bias)));
    Ref values = new_list();
    for (Py_ssize_t w = 0; w < n_words; ++w) {
      list_append(values, decode_index(*g_names, kv[1], ids.at(w), g_names->absent));
    }
    setitem(fw.morpho, kv[0], values);
  }
  if (PyErr_Occurred()) fail();

  // Word feedback: each token's row holds its word's output; the markers'
  // rows stay zero.
  Ref word_feedback = np_zeros(tuple({integer(length(enc.char_ids)), item(getattr(word_out, G.shape), G.i_1)}));
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    Ref row = item(word_out, w);
    for (int64_t i = word_at(enc.starts, w); i <= word_at(enc.ends, w); ++i) {
      if (PyObject_SetItem(word_feedback, integer(i), row) < 0) fail();
    }
  }
  Ref p2g_input = call(G.np_concatenate, {tuple({char_out, word_feedback})}, {{"axis", G.i_m1}});
  fw.p2g_logits = call_linear(self, p2g_input, getattr(self, G.p2g_weight), getattr(self, G.p2g_bias));
  return fw;
}

// The top-1 labels of one word's tokens, as a new list.
Ref word_labels(PyObject* idx2p2g, const ClassIds& preds, int64_t s, int64_t e) {
  Ref labels = new_list();
  for (int64_t t = s; t <= e; ++t) {
    list_append(labels, decode_index(*g_names, idx2p2g, preds.at(t), g_names->cont));
  }
  return labels;
}

Ref py_engine_analyser(Args& a) {
  PyObject* self = a[0];
  PyObject* ipa_words = a[1];
  const Py_ssize_t n_words = PyList_GET_SIZE(ipa_words);
  call(getattr(logger(), G.debug), {str("analyser() called with %s IPA words"), integer(n_words)});
  if (n_words == 0) return empty_analysis(*g_names, false);

  Forward fw = run_network(self, ipa_words);
  ClassIds preds(row_argmax(fw.p2g_logits));
  Ref idx2p2g = getattr(self, G.idx2p2g);
  Ref ortho = new_list();
  for (Py_ssize_t w = 0; w < fw.n_words; ++w) {
    Ref labels = word_labels(idx2p2g, preds, word_at(fw.enc.starts, w), word_at(fw.enc.ends, w));
    list_append(ortho, spell(reconstruct_fn(), labels));
  }
  return analysis_result(*g_names, ipa_words, ortho, fw.pos, fw.morpho);
}

Ref py_engine_alternatives(Args& a) {
  PyObject* self = a[0];
  PyObject* ipa_words = a[1];
  PyObject* k = a[2];  // already an exact int: it is converted before `ipa_words` is looked at
  if (!PyList_CheckExact(ipa_words)) raise_arg_type("ipa_words", &PyList_Type, ipa_words);
  const Py_ssize_t n_words = PyList_GET_SIZE(ipa_words);
  if (n_words == 0) return empty_analysis(*g_names, true);

  Forward fw = run_network(self, ipa_words);
  PyObject* logits = fw.p2g_logits;
  Ref maxima = call(getattr(logits, G.max), {}, {{"axis", G.i_m1}, {"keepdims", Py_True}});
  Ref exp_l = call1(G.np_exp, Ref::steal(PyNumber_Subtract(logits, maxima)));
  Ref sums = call(getattr(exp_l, G.sum), {}, {{"axis", G.i_m1}, {"keepdims", Py_True}});
  Ref probs = Ref::steal(PyNumber_TrueDivide(exp_l, sums));
  ClassIds preds(row_argmax(logits));
  Probabilities p(probs);

  Ref idx2p2g = getattr(self, G.idx2p2g);
  Ref ortho = new_list(), alternatives = new_list(), confidences = new_list();
  std::vector<const double*> rows;
  std::vector<double> top1;
  for (Py_ssize_t w = 0; w < fw.n_words; ++w) {
    const int64_t s = word_at(fw.enc.starts, w), e = word_at(fw.enc.ends, w);
    Ref labels = word_labels(idx2p2g, preds, s, e);
    Ref reconstruct = reconstruct_fn();
    Ref top1_spelling = spell(reconstruct, labels);
    list_append(ortho, top1_spelling);
    rows.clear();
    top1.clear();
    for (int64_t t = s; t <= e; ++t) {
      top1.push_back(p.at(t, preds.at(t)));
      rows.push_back(p.row(t));
    }
    const double confiance = word_confidence(top1);
    list_append(confidences, flt(confiance));

    WordAlternativesInput in;
    in.names = g_names;
    in.n_pos = rows.size();
    in.n_classes = static_cast<size_t>(p.cols());
    in.rows_d = rows.data();
    in.top1_prob = top1.data();
    in.word_labels = labels;
    in.ortho_top1 = top1_spelling;
    in.confiance = confiance;
    in.idx2p2g = idx2p2g;
    in.reconstruct = reconstruct;
    in.k = k;
    in.order = talvero::core::WindowOrder::ArgsortReversed;
    list_append(alternatives, word_alternatives(in));
  }
  return analysis_result(*g_names, ipa_words, ortho, fw.pos, fw.morpho, alternatives, confidences);
}


// ------------------------------------------------------------- surface ---


const FunctionSpec kSigmoid = {
    "_sigmoid", py_sigmoid, {{"x", Type::Any, {}, false, "np.ndarray"}}, "np.ndarray",
    "Logistic function, elementwise, of `x` clipped to [-500, 500]."};

const FunctionSpec kTanh = {"_tanh", py_tanh, {{"x", Type::Any, {}, false, "np.ndarray"}}, "np.ndarray",
                            "Hyperbolic tangent, elementwise."};

const std::vector<FunctionSpec> kCellMethods = {
    {"__init__",
     py_cell_init,
     {{"self"},
      {"weight_ih", Type::Any, {}, false, "np.ndarray"},
      {"weight_hh", Type::Any, {}, false, "np.ndarray"},
      {"bias_ih", Type::Any, {}, false, "np.ndarray"},
      {"bias_hh", Type::Any, {}, false, "np.ndarray"}},
     "None",
     nullptr},
    {"forward",
     py_cell_forward,
     {{"self"},
      {"x", Type::Any, {}, false, "np.ndarray"},
      {"h", Type::Any, {}, false, "np.ndarray"},
      {"c", Type::Any, {}, false, "np.ndarray"}},
     "tuple[np.ndarray, np.ndarray]",
     "One time step: returns (h_new, c_new) from the input row `x` and the states\n"
     "`h` and `c`."},
};

const std::vector<FunctionSpec> kBiLSTMMethods = {
    {"__init__",
     py_bilstm_init,
     {{"self"},
      {"cells_fwd", Type::List, {}, false, "list[LSTMCell]"},
      {"cells_bwd", Type::List, {}, false, "list[LSTMCell]"}},
     "None",
     nullptr},
    {"forward",
     py_bilstm_forward,
     {{"self"}, {"x_seq", Type::Any, {}, false, "np.ndarray"}},
     "np.ndarray",
     "Runs every layer, forward then backward, over the rows of `x_seq`; returns\n"
     "an (n, 2H) float64 array, forward states first."},
};

const std::vector<FunctionSpec> kEngineMethods = {
    {"__init__",
     py_engine_init,
     {{"self"},
      {"weights_path", Type::Any, {}, false, "str | Path"},
      {"vocab_path", Type::Any, {}, false, "str | Path"}},
     "None",
     nullptr},
    {"_get", py_engine_get, {{"self"}, {"name", Type::Str}}, "np.ndarray",
     "The tensor stored under `name` in the weights."},
    {"_build_lstm",
     py_engine_build_lstm,
     {{"self"}, {"prefix", Type::Str}, {"num_layers", Type::Int}},
     "BiLSTM",
     "A BiLSTM of `num_layers` layers from the tensors whose names begin with\n"
     "`prefix`, each layer's forward cell built before its backward cell."},
    {"_build_model", py_engine_build_model, {{"self"}}, "None",
     "Assembles the embedding, the two BiLSTMs and the heads from the weights."},
    {"_linear",
     py_engine_linear,
     {{"self"},
      {"x", Type::Any, {}, false, "np.ndarray"},
      {"weight", Type::Any, {}, false, "np.ndarray"},
      {"bias", Type::Any, {}, false, "np.ndarray"}},
     "np.ndarray",
     "x @ weight.T + bias: a dense layer over every row of `x` at once."},
    {"_encode_sentence",
     py_engine_encode,
     {{"self"}, {"ipa_words", Type::List, {}, false, "list[str]"}},
     "tuple[list[int], list[int], list[int]]",
     "(char_ids, word_starts, word_ends): the ids of \"<BOS>\", each word's code\n"
     "points with \"<SEP>\" between words and \"<EOS>\" (1 for an unknown token),\n"
     "and each word's first and last positions, both inclusive."},
    {"analyser",
     py_engine_analyser,
     {{"self"}, {"ipa_words", Type::List, {}, false, "list[str]"}},
     "dict[str, Any]",
     "Spelling, POS tag and morphological features of every IPA word.\n\n"
     "Returns {\"ipa_words\", \"ortho\", \"pos\", \"morpho\"}."},
    {"analyser_avec_alternatives",
     py_engine_alternatives,
     {{"self"}, {"ipa_words", Type::Any, {}, false, "list[str]"}, {"k", Type::Int, Default::of(5)}},
     "dict[str, Any]",
     "Comme analyser() mais retourne aussi les alternatives et confiances."},
};

const ClassSpec kCellClass = {"LSTMCell", "A single LSTM cell implemented in NumPy.", &kCellMethods};
const ClassSpec kBiLSTMClass = {"BiLSTM", "Bidirectional LSTM using NumPy.", &kBiLSTMMethods};
const ClassSpec kEngineClass = {"NumpyInferenceEngine", "Inférence NumPy pour le modèle unifié P2G.",
                                &kEngineMethods};


struct ModState : ModuleState {
  using ModuleState::ModuleState;
  EngineNames names{this};
};

void exec(PyObject* m, ModState& st) {
  g_names = &st.names;
    G.module_dict = PyModule_GetDict(m);
    add_object(m, "json", import("json"));
    add_object(m, "logging", import("logging"));
    add_object(m, "Path", getattr(import("pathlib"), "Path"));
    add_object(m, "Any", getattr(import("typing"), "Any"));
    Ref np = import("numpy");
    add_object(m, "np", np);
    Ref reconstruct = getattr(import("talvero_p2g.utils.etiquettes"), "reconstruct_ortho");
    add_object(m, "reconstruct_ortho", reconstruct);
    G.own_reconstruct = reconstruct.new_ref();
    add_object(m, "logger", call(getattr(import("logging"), "getLogger"), {str(module_name(m))}));

    G.ndarray = getattr(np, "ndarray").release();
    G.np_zeros = getattr(np, "zeros").release();
    G.np_concatenate = getattr(np, "concatenate").release();
    G.np_exp = getattr(np, "exp").release();
    G.np_clip = getattr(np, "clip").release();
    {
      Ref core = getattr_or_null(np, "_core");
      if (!core) core = getattr(np, "core");
      Ref clip = getattr_or_null(getattr(core, "umath"), "clip");
      G.clip_ufunc = clip ? clip.release() : Ref::borrow(G.np_clip).release();
    }
    G.np_tanh = getattr(np, "tanh").release();
    G.np_argsort = getattr(np, "argsort").release();
    G.np_array = getattr(np, "array").release();
    G.np_asarray = getattr(np, "asarray").release();
    G.np_float32 = getattr(np, "float32").release();
    G.np_float64 = getattr(np, "float64").release();
    G.np_int64 = getattr(np, "int64").release();
    G.dtype_f32 = call(getattr(np, "dtype"), {G.np_float32}).release();
    G.dtype_f64 = call(getattr(np, "dtype"), {G.np_float64}).release();
    G.dtype_i64 = call(getattr(np, "dtype"), {G.np_int64}).release();
    G.f_one = flt(1.0).release();
    G.i_m500 = integer(-500).release();
    G.i_p500 = integer(500).release();
    G.i_0 = integer(0).release();
    G.i_1 = integer(1).release();
    G.i_2 = integer(2).release();
    G.i_3 = integer(3).release();
    G.i_m1 = integer(-1).release();
    for (auto [slot, text] : std::initializer_list<std::pair<PyObject**, const char*>>{
             {&G.weight_ih, "weight_ih"}, {&G.weight_hh, "weight_hh"}, {&G.bias_ih, "bias_ih"},
             {&G.bias_hh, "bias_hh"}, {&G.hidden_size, "hidden_size"}, {&G.cells_fwd, "cells_fwd"},
             {&G.cells_bwd, "cells_bwd"}, {&G.num_layers, "num_layers"}, {&G.forward, "forward"},
             {&G.shape, "shape"}, {&G.dtype, "dtype"}, {&G.T, "T"}, {&G.axis, "axis"},
             {&G.keepdims, "keepdims"}, {&G.argmax, "argmax"}, {&G.max, "max"}, {&G.sum, "sum"},
             {&G.astype, "astype"}, {&G.reshape, "reshape"}, {&G.get, "get"}, {&G.items, "items"},
             {&G.config, "config"}, {&G.char2idx, "char2idx"}, {&G.idx2p2g, "idx2p2g"},
             {&G.idx2pos, "idx2pos"}, {&G.idx2morpho, "idx2morpho"}, {&G.weights, "weights"},
             {&G.char_embedding, "char_embedding"}, {&G.char_bilstm, "char_bilstm"},
             {&G.p2g_weight, "p2g_weight"}, {&G.p2g_bias, "p2g_bias"}, {&G.word_bilstm, "word_bilstm"},
             {&G.pos_weight, "pos_weight"}, {&G.pos_bias, "pos_bias"}, {&G.morpho_weights, "morpho_weights"},
             {&G.morpho_biases, "morpho_biases"}, {&G.s_get, "_get"}, {&G.s_build_lstm, "_build_lstm"},
             {&G.s_build_model, "_build_model"}, {&G.s_linear, "_linear"}, {&G.s_encode, "_encode_sentence"},
             {&G.logger, "logger"}, {&G.reconstruct_ortho, "reconstruct_ortho"}, {&G.info, "info"},
             {&G.debug, "debug"}, {&G.data, "data"}, {&G.char_num_layers, "char_num_layers"},
             {&G.word_num_layers, "word_num_layers"}, {&G.char_hidden_dim, "char_hidden_dim"}}) {
      *slot = intern(text);
    }

    add_function(m, kSigmoid);
    add_function(m, kTanh);
    auto* cell = reinterpret_cast<PyObject*>(make_class(m, kCellClass));
    auto* bilstm = reinterpret_cast<PyObject*>(make_class(m, kBiLSTMClass));
    auto* engine = reinterpret_cast<PyObject*>(make_class(m, kEngineClass));
    G.cell_type = Ref::borrow(cell).release();
    G.bilstm_type = Ref::borrow(bilstm).release();
    G.cell_forward = getattr(cell, "forward").release();
    G.bilstm_forward = getattr(bilstm, "forward").release();
    G.engine_get = getattr(engine, "_get").release();
    G.engine_build_lstm = getattr(engine, "_build_lstm").release();
    G.engine_linear = getattr(engine, "_linear").release();
    G.engine_encode = getattr(engine, "_encode_sentence").release();
}

}  // namespace

PyMODINIT_FUNC PyInit_moteur_matriciel() {
  return init_module<ModState, exec>(
    "talvero_p2g.moteur_matriciel",
    "Inférence du modèle unifié P2G avec NumPy seul, sans PyTorch ni ONNX.\n\n"
    "Le moteur lit le fichier de vocabulaire et le fichier de poids, puis fait\n"
    "tourner tout le réseau sur des tableaux NumPy, dans la variante où la tête\n"
    "P2G lit aussi la sortie du niveau mot.\n\n"
    "Exemple :\n\n"
    "    moteur = NumpyInferenceEngine(\"modeles/unifie_p2g_weights.json\",\n"
    "                                  \"modeles/unifie_p2g_vocab.json\")\n"
    "    resultat = moteur.analyser([\"le\", \"ʃa\"])\n"
    "    resultat[\"ortho\"], resultat[\"pos\"], resultat[\"morpho\"]\n");
}
