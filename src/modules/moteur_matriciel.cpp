// talvero_p2g.moteur_matriciel: the array engine. The network runs on NumPy
// arrays, every operation a call into NumPy itself, so that float32 stays
// float32 where NumPy keeps it, float64 appears where NumPy promotes, and
// NumPy's own errors and linear-algebra routines decide. Encoding, decoding,
// the candidate window (NumPy's ascending arg-sort, last k, reversed) and the
// alternatives are the engines' shared code.
//
// Every collaborator that the Python reading looks up at run time (the
// engine's methods through the instance, a BiLSTM's and a cell's `forward`,
// the module's `_sigmoid`, `_tanh`, `reconstruct_ortho`, `LSTMCell`,
// `BiLSTM` and `logger`) is looked up here at the same moment (py/route.h).
// Where the library has code of its own for it, that code runs while the
// object found is still the library's own; otherwise the object found is
// called. The analysis is one driver over stages (`analyse`, near the end),
// whose collaborators are chosen by the routes just above it; a BiLSTM's
// pass (`bilstm_own`) is the same shape, step by step.
//
// Packed here: within one direction's pass over a sequence, a float32 weight
// matrix that meets float64 vectors is widened to float64 once, and the copy
// serves the later steps while the matrix found is the very array widened
// and no step since can have run code of the caller (a cell of the library's
// own class with an exact int hidden size, its tensors, the input and the
// states exact float32 or float64 arrays, `_sigmoid` and `_tanh` own); any
// other step drops it. The class ids of an arg-max are read in place from a
// one-dimensional int64 array, and the softmax probabilities from the
// C-ordered float64 buffer of a two-dimensional array (NumPy converts any
// other array first); any other entry is read through NumPy's indexing.
#include <climits>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "py/engine_common.h"
#include "py/labels.h"
#include "py/layer.h"
#include "py/model_files.h"
#include "py/route.h"

using namespace talvero::py;

namespace {

// The names the array engine shares with the native engine are ModelNames.
struct State : EngineState, ModelNames {
  explicit State(PyObject* module) : EngineState(module), ModelNames(this) {}

  // Module globals looked up at call time.
  Name cell_class{this, "LSTMCell"};
  Name bilstm_class{this, "BiLSTM"};
  // NumPy's array attributes and methods.
  Name dtype{this, "dtype"};
  Name T{this, "T"};
  Name argmax{this, "argmax"};
  Name max{this, "max"};
  Name sum{this, "sum"};
  Name astype{this, "astype"};
  Name reshape{this, "reshape"};
  Name c_order{this, "C"};

  // NumPy's objects, taken once when the module is executed.
  Kept ndarray{this};
  Kept np_zeros{this};
  Kept np_concatenate{this};
  Kept np_exp{this};
  Kept np_clip{this};
  Kept clip_ufunc{this};  // the ufunc behind np.clip
  Kept np_tanh{this};
  Kept np_array{this};
  Kept np_asarray{this};
  Kept np_float32{this};
  Kept np_float64{this};
  Kept dtype_f32{this};
  Kept dtype_f64{this};
  Kept dtype_i64{this};

  // Constants.
  Kept float_one{this, flt(1.0)};
  Kept minus_500{this, integer(-500)};
  Kept plus_500{this, integer(500)};
  Kept int_zero{this, integer(0)};
  Kept int_one{this, integer(1)};
  Kept two{this, integer(2)};
  Kept three{this, integer(3)};
  Kept minus_one{this, integer(-1)};

  // The library's own collaborators, for the route decisions.
  Kept own_sigmoid{this};
  Kept own_tanh{this};
  Kept own_cell_forward{this};
  Kept own_bilstm_forward{this};
  Kept own_get{this};
  Kept own_build_lstm{this};
  Kept own_build_model{this};
  Kept own_linear{this};
  Kept own_encode{this};
  // The cell class, whose own attributes no caller code stands behind.
  Kept own_cell_class{this};
};

// ------------------------------------------------------ small helpers ---

Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
Ref mul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
Ref matmul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_MatrixMultiply(a, b)); }

Ref np_zeros(const State& st, PyObject* shape) { return call(st.np_zeros, {shape}); }

bool is_exact_array(const State& st, PyObject* o) { return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(st.ndarray.get()); }
bool has_dtype(const State& st, PyObject* arr, PyObject* dtype) { return getattr(arr, st.dtype).get() == dtype; }

// The class ids of an arg-max, as `int(ids[i])` reads them. A
// one-dimensional int64 array is read in place; anything else (the scalar
// of one-dimensional scores, rows of ids from scores with an extra axis) and
// any index outside the array go through NumPy's own indexing and int(), so
// that what NumPy refuses fails with NumPy's own error, in its own words.
class IdArrayReader {
 public:
  IdArrayReader(const State& st, PyObject* ids) : ids_(Ref::borrow(ids)) {
    if (!is_exact_array(st, ids) || !has_dtype(st, ids, st.dtype_i64)) return;
    if (PyObject_GetBuffer(ids, &buf_, PyBUF_STRIDES) < 0) fail();
    held_ = buf_.ndim == 1 && buf_.itemsize == 8;
    if (!held_) PyBuffer_Release(&buf_);
  }
  ~IdArrayReader() {
    if (held_) PyBuffer_Release(&buf_);
  }
  IdArrayReader(const IdArrayReader&) = delete;
  IdArrayReader& operator=(const IdArrayReader&) = delete;

  int64_t at(Py_ssize_t i) const {
    if (held_) {
      const Py_ssize_t n = buf_.shape[0], j = i < 0 ? i + n : i;
      if (j >= 0 && j < n) {
        int64_t v;
        std::memcpy(&v, static_cast<const char*>(buf_.buf) + j * buf_.strides[0], sizeof v);
        return v;
      }
    }
    Ref id = Ref::steal(PyNumber_Long(getitem(ids_, i)));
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
class ProbabilityArrayReader {
 public:
  ProbabilityArrayReader(const State& st, PyObject* probs) : probs_(Ref::borrow(probs)) {
    Ref source = Ref::borrow(probs);
    if (!is_exact_array(st, probs) || !has_dtype(st, probs, st.dtype_f64)) {
      source = call(st.np_asarray, {probs}, {{"dtype", st.np_float64}});
    }
    if (PyObject_GetBuffer(source, &buf_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      // A fresh C-ordered copy: NumPy's default keeps a Fortran-ordered
      // input Fortran-ordered, which the buffer request above refused.
      source = call(st.np_array, {source}, {{"dtype", st.np_float64}, {"order", st.c_order}});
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
  ~ProbabilityArrayReader() {
    if (held_) PyBuffer_Release(&buf_);
  }
  ProbabilityArrayReader(const ProbabilityArrayReader&) = delete;
  ProbabilityArrayReader& operator=(const ProbabilityArrayReader&) = delete;

  Py_ssize_t cols() const { return cols_; }
  double at(Py_ssize_t r, Py_ssize_t c) const {
    if (ndim_ == 2) {
      const Py_ssize_t i = r < 0 ? r + rows_ : r, j = c < 0 ? c + cols_ : c;
      if (i >= 0 && i < rows_ && j >= 0 && j < cols_) return drow(i)[j];
    }
    Ref value = Ref::steal(PyNumber_Float(getitem(probs_, tuple({integer(r), integer(c)}))));
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return v;
  }
  // Row r, once `at(r, ...)` has accepted r.
  const double* row(Py_ssize_t r) const {
    const Py_ssize_t i = r < 0 ? r + rows_ : r;
    if (i < 0 || i >= rows_) {
      Ref probe = getitem(probs_, r);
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

// ------------------------------------------------------- activations ---

Ref sigmoid_own(const State& st, PyObject* x) {
  // np.clip of an exact array is the clip ufunc; calling the ufunc itself
  // skips the wrapper's dispatch, which costs more than the clipping.
  PyObject* clip = is_exact_array(st, x) ? st.clip_ufunc : st.np_clip;
  Ref clipped = call(clip, {x, st.minus_500, st.plus_500});
  Ref neg = Ref::steal(PyNumber_Negative(clipped));
  Ref e = call(st.np_exp, {neg});
  Ref denom = add(st.float_one, e);
  return Ref::steal(PyNumber_TrueDivide(st.float_one, denom));
}

Ref tanh_own(const State& st, PyObject* x) { return call(st.np_tanh, {x}); }

struct XArgs {
  Arg x;
};

Ref py_sigmoid(const Call& call, const XArgs& a) { return sigmoid_own(call.state<State>(), a.x); }
Ref py_tanh(const Call& call, const XArgs& a) { return tanh_own(call.state<State>(), a.x); }

// ------------------------------------------------------ the cell's step ---

// A float32 matrix times a float64 vector: NumPy casts the matrix to float64
// and multiplies in double precision. Within one pass over a sequence the
// same matrices meet float64 vectors at every step (the recurrent weights
// always; the input weights from the second layer on), so the cast is done
// once per pass and kept: the numbers are the very same, as long as no
// caller code has run since and could have written into the matrix.
struct WideMatrix {
  Ref source;  // the float32 matrix widened (held, so its identity stays meaningful)
  Ref wide;
};

struct StepCache {
  WideMatrix input, recurrent;
  void clear() { input = recurrent = WideMatrix(); }
};

Ref product(const State& st, PyObject* w, PyObject* v, WideMatrix* cache) {
  if (cache && is_exact_array(st, w) && is_exact_array(st, v) && has_dtype(st, v, st.dtype_f64)) {
    if (cache->source.get() != w) {
      cache->source = Ref();
      cache->wide = Ref();
      if (has_dtype(st, w, st.dtype_f32)) {
        cache->wide = call(getattr(w, st.astype), {st.np_float64});
        cache->source = Ref::borrow(w);
      }
    }
    if (cache->source.get() == w) return matmul(cache->wide, v);
  }
  return matmul(w, v);
}

// An exact NumPy array of float32 or float64: NumPy's arithmetic on it runs
// no code of the caller's.
bool plain_array(const State& st, PyObject* o) {
  if (!is_exact_array(st, o)) return false;
  Ref d = getattr(o, st.dtype);
  return d.get() == st.dtype_f64.get() || d.get() == st.dtype_f32.get();
}

// The step's two module globals, `_sigmoid` and `_tanh`.
enum class Act { Sigmoid, Tanh };

// `_sigmoid(x)` or `_tanh(x)` in a step, as the interpreter evaluates a call
// of a module global: the global is read first, then the argument (a value,
// or a callable that makes it), then the call is made. The library's own
// function runs here, any other is called (and the step may then have run
// caller code).
template <class X>
Ref activation(const State& st, Act act, const X& x_arg, bool& plain) {
  const bool sigmoid = act == Act::Sigmoid;
  const Found fn = sigmoid ? find_global(st, st.sigmoid, st.own_sigmoid) : find_global(st, st.tanh, st.own_tanh);
  const Ref x = argument(x_arg);
  if (fn.own()) return sigmoid ? sigmoid_own(st, x) : tanh_own(st, x);
  plain = false;
  return fn.call({x});
}

// LSTMCell.forward as the library defines it: ((W_ih x + b_ih) + W_hh h) +
// b_hh, then the gates i, f, g, o. With a cache, the widened matrices serve
// the next step only when this one cannot have run caller code: a cell of
// the library's own class (its attributes read from its dict), plain arrays,
// an int hidden size and the module's own activations.
std::pair<Ref, Ref> cell_step_own(const State& st, PyObject* cell, PyObject* x, PyObject* h, PyObject* c,
                                  StepCache* cache) {
  Ref w_ih = getattr(cell, st.weight_ih);
  Ref a = product(st, w_ih, x, cache ? &cache->input : nullptr);
  Ref b_ih = getattr(cell, st.bias_ih);
  a = add(a, b_ih);
  Ref w_hh = getattr(cell, st.weight_hh);
  a = add(a, product(st, w_hh, h, cache ? &cache->recurrent : nullptr));
  Ref b_hh = getattr(cell, st.bias_hh);
  Ref gates = add(a, b_hh);
  Ref H = getattr(cell, st.hidden_size);
  bool plain = Py_TYPE(cell) == reinterpret_cast<PyTypeObject*>(st.own_cell_class.get()) && PyLong_CheckExact(H.get());
  // Each bound is made where its slice is cut, after the activation is
  // looked up: a hidden size of the caller's sees every product, in turn.
  // i = _sigmoid(gates[0:H])
  Ref i = activation(st, Act::Sigmoid, [&] { return get_slice(gates, st.int_zero, H); }, plain);
  // f = _sigmoid(gates[H:2*H])
  Ref f = activation(st, Act::Sigmoid, [&] { return get_slice(gates, H, mul(st.two, H)); }, plain);
  // g = _tanh(gates[2*H:3*H])
  Ref g = activation(st, Act::Tanh, [&] {
    const Ref from = mul(st.two, H);
    return get_slice(gates, from, mul(st.three, H));
  }, plain);
  // o = _sigmoid(gates[3*H:])
  Ref o = activation(st, Act::Sigmoid, [&] { return get_slice(gates, mul(st.three, H), Py_None); }, plain);
  // c_new = f*c + i*g
  const Ref fc = mul(f, c);
  Ref c_new = add(fc, mul(i, g));
  // h_new = o * _tanh(c_new)
  Ref h_new = mul(o, activation(st, Act::Tanh, c_new, plain));
  if (cache) {
    plain = plain && plain_array(st, w_ih) && plain_array(st, b_ih) && plain_array(st, w_hh) &&
            plain_array(st, b_hh) && plain_array(st, x) && plain_array(st, h) && plain_array(st, c);
    if (!plain) cache->clear();
  }
  return {std::move(h_new), std::move(c_new)};
}

// The cell's `forward` found elsewhere: called, its result unpacked as
// `h, c = ...` unpacks it. Caller code has run: the widened matrices go.
std::pair<Ref, Ref> cell_step_literal(const Found& forward, PyObject* x, PyObject* h, PyObject* c,
                                      StepCache* cache) {
  if (cache) cache->clear();
  std::vector<Ref> hc = unpack(forward.call({x, h, c}), 2);
  return {std::move(hc[0]), std::move(hc[1])};
}

struct CellInitArgs {
  Arg self, weight_ih, weight_hh, bias_ih, bias_hh;
};

Ref py_cell_init(const Call& call, const CellInitArgs& a) {
  const State& st = call.state<State>();
  setattr(a.self, st.weight_ih, a.weight_ih);
  setattr(a.self, st.weight_hh, a.weight_hh);
  setattr(a.self, st.bias_ih, a.bias_ih);
  setattr(a.self, st.bias_hh, a.bias_hh);
  setattr(a.self, st.hidden_size, getitem(getattr(a.weight_hh, st.shape), st.int_one));
  return none();
}

struct CellForwardArgs {
  Arg self, x, h, c;
};

Ref py_cell_forward(const Call& call, const CellForwardArgs& a) {
  auto [h, c] = cell_step_own(call.state<State>(), a.self, a.x, a.h, a.c, nullptr);
  return tuple({h, c});
}

// ---------------------------------------------------- the BiLSTM's pass ---

// One direction of one layer over the rows of `input`, from zero states,
// each state stored at the row of the step that made it. Each step looks
// the cell's `forward` up anew: caller code run by the step before may have
// replaced it.
Ref run_direction(const State& st, PyObject* cell, PyObject* input, PyObject* n_obj, Py_ssize_t n, PyObject* H,
                  bool reverse) {
  Ref out = np_zeros(st, tuple({n_obj, H}));
  Ref h = np_zeros(st, H);
  Ref c = np_zeros(st, H);
  // Rows of any other input are fetched by caller code, between the steps.
  StepCache cache;
  StepCache* keep = plain_array(st, input) ? &cache : nullptr;
  for (Py_ssize_t s = 0; s < n; ++s) {
    Ref t = integer(reverse ? n - 1 - s : s);
    Found forward = find_attribute(cell, st.forward, st.own_cell_forward);
    Ref row = getitem(input, t);
    std::tie(h, c) = forward.own() ? cell_step_own(st, cell, row, h, c, keep)
                                   : cell_step_literal(forward, row, h, c, keep);
    setitem(out, t, h);
  }
  return out;
}

// BiLSTM.forward as the library defines it: every layer, its forward
// direction then its backward one over the same input, the two joined.
Ref bilstm_own(const State& st, PyObject* self, PyObject* x_seq) {
  Ref n_obj = getitem(getattr(x_seq, st.shape), st.int_zero);
  const Py_ssize_t n = as_index(n_obj);
  Ref current = Ref::borrow(x_seq);
  const Py_ssize_t layers = as_index(getattr(self, st.num_layers));
  for (Py_ssize_t layer = 0; layer < layers; ++layer) {
    Ref H = getattr(self, st.hidden_size);
    Ref layer_obj = integer(layer);
    Ref fwd_cell = getitem(getattr(self, st.cells_fwd), layer_obj);
    Ref bwd_cell = getitem(getattr(self, st.cells_bwd), layer_obj);
    Ref fwd_out = run_direction(st, fwd_cell, current, n_obj, n, H, false);
    Ref bwd_out = run_direction(st, bwd_cell, current, n_obj, n, H, true);
    Ref both = tuple({fwd_out, bwd_out});
    current = call(st.np_concatenate, {both}, {{"axis", st.minus_one}});
  }
  return current;
}

struct BiLSTMInitArgs {
  Arg self, cells_fwd, cells_bwd;
};

Ref py_bilstm_init(const Call& call, const BiLSTMInitArgs& a) {
  const State& st = call.state<State>();
  setattr(a.self, st.cells_fwd, a.cells_fwd);
  setattr(a.self, st.cells_bwd, a.cells_bwd);
  setattr(a.self, st.num_layers, integer(PyList_GET_SIZE(a.cells_fwd.get())));
  Ref first = getitem(a.cells_fwd, st.int_zero);
  setattr(a.self, st.hidden_size, getattr(first, st.hidden_size));
  return none();
}

struct BiLSTMForwardArgs {
  Arg self, x_seq;
};

Ref py_bilstm_forward(const Call& call, const BiLSTMForwardArgs& a) {
  return bilstm_own(call.state<State>(), a.self, a.x_seq);
}

// ----------------------------------------------------- construction ---

Ref logger(const State& st) { return global(st, st.logger); }

// `self._get(name)`.
template <class N>
Ref tensor(const State& st, PyObject* self, const N& name) {
  return get_tensor(st, st.own_get, self, name);
}

Ref build_lstm_own(const State& st, PyObject* self, PyObject* prefix, PyObject* num_layers) {
  Ref fwd = new_list(), bwd = new_list();
  int overflow = 0;
  long long layers = PyLong_AsLongLongAndOverflow(num_layers, &overflow);
  if (layers == -1 && PyErr_Occurred()) fail();
  if (overflow > 0) layers = LLONG_MAX;  // a missing tensor stops the walk long before
  if (overflow < 0) layers = 0;
  for (long long k = 0; k < layers; ++k) {
    for (int reverse = 0; reverse < 2; ++reverse) {
      Ref cell_class = global(st, st.cell_class);
      Ref tensors[4];
      for (int p = 0; p < 4; ++p) {
        tensors[p] = tensor(st, self, cell_tensor_name(prefix, kCellTensors[p], k, reverse));
      }
      list_append(reverse ? bwd : fwd, call(cell_class, {tensors[0], tensors[1], tensors[2], tensors[3]}));
    }
  }
  return call(global(st, st.bilstm_class), {fwd, bwd});
}

// self._build_lstm(prefix, layers), `builder` found before `layers` was read.
Ref build_lstm(const State& st, PyObject* self, const Found& builder, PyObject* prefix, PyObject* layers) {
  if (!builder.own()) return builder.call({prefix, layers});
  // The declared int rule of `num_layers`, as the call would apply it.
  return build_lstm_own(st, self, prefix, int_rule(layers, "num_layers"));
}

Ref build_model_own(const State& st, PyObject* self) {
  const TensorNames& names = st.tensors;
  setattr(self, st.char_embedding, tensor(st, self, names.char_embedding));
  Found builder = find_attribute(self, st.build_lstm, st.own_build_lstm);
  Ref char_layers = getitem(getattr(self, st.config), st.char_num_layers);
  setattr(self, st.char_bilstm, build_lstm(st, self, builder, names.char_lstm, char_layers));
  setattr(self, st.p2g_weight, tensor(st, self, names.p2g_weight));
  setattr(self, st.p2g_bias, tensor(st, self, names.p2g_bias));
  builder = find_attribute(self, st.build_lstm, st.own_build_lstm);
  Ref word_layers = call(getattr(getattr(self, st.config), st.names.get), {st.word_num_layers, st.int_one});
  setattr(self, st.word_bilstm, build_lstm(st, self, builder, names.word_lstm, word_layers));
  setattr(self, st.pos_weight, tensor(st, self, names.pos_weight));
  setattr(self, st.pos_bias, tensor(st, self, names.pos_bias));
  Ref weights = new_dict(), biases = new_dict();
  setattr(self, st.morpho_weights, weights);
  setattr(self, st.morpho_biases, biases);
  Ref features = Ref::steal(PyObject_GetIter(getattr(self, st.idx2morpho)));
  while (Ref feat = Ref::steal_or_null(PyIter_Next(features))) {
    // self._get("morpho_heads." + feat + ".weight"): a feature's own `+` runs
    // after `_get` is found.
    setitem(weights, feat, tensor(st, self, [&] { return morpho_tensor_name(names, feat, false); }));
    setitem(biases, feat, tensor(st, self, [&] { return morpho_tensor_name(names, feat, true); }));
  }
  if (PyErr_Occurred()) fail();
  return none();
}

// The weights file: every tensor as a float32 array of its shape. The parsed
// numbers go when this returns, before the network is assembled.
void load_weights(const State& st, PyObject* self, PyObject* weights_path) {
  Ref raw = json_load_path(weights_path);
  Ref weights = new_dict();
  setattr(self, st.weights, weights);
  for_each_item(raw, st.names.items, [&](PyObject* name, PyObject* entry) {
    // np.array(entry["data"], dtype=np.float32).reshape(entry["shape"])
    Ref data = getitem(entry, st.data);
    Ref values = call(st.np_array, {data}, {{"dtype", st.np_float32}});
    Ref reshape = getattr(values, st.reshape);
    Ref shape = getitem(entry, st.shape);
    Ref tensor = call(reshape, {shape});
    setitem(weights, name, tensor);
  });
}

struct EngineInitArgs {
  Arg self, weights_path, vocab_path;
};

Ref py_engine_init(const Call& call, const EngineInitArgs& a) {
  const State& st = call.state<State>();
  log_message(logger(st), "info", "Loading P2G NumPy model from %s", {a.weights_path});
  read_vocabulary(st.names, st, a.self, a.vocab_path, FeatureStore::IntoNewDict);
  load_weights(st, a.self, a.weights_path);
  Found builder = find_attribute(a.self, st.build_model, st.own_build_model);
  if (builder.own()) return build_model_own(st, a.self);
  builder.call();
  return none();
}

struct GetArgs {
  Arg self, name;
};

Ref py_engine_get(const Call& call, const GetArgs& a) { return own_get(call.state<State>(), a.self, a.name); }

struct BuildLstmArgs {
  Arg self, prefix, num_layers;
};

Ref py_engine_build_lstm(const Call& call, const BuildLstmArgs& a) {
  return build_lstm_own(call.state<State>(), a.self, a.prefix, a.num_layers);
}

struct SelfArgs {
  Arg self;
};

Ref py_engine_build_model(const Call& call, const SelfArgs& a) {
  return build_model_own(call.state<State>(), a.self);
}

// --------------------------------------------------- analysis stages ---

// The ids of the character sequence and each word's inclusive span.
struct Encoded {
  Ref char_ids;  // list, one id per token
  std::vector<int64_t> starts, ends;
};

// A word's span entry. Caller code run during an analysis (a `char2idx.get`,
// a token's hash, a BiLSTM's `forward`) may change `ipa_words`: a word that
// was not encoded fails as `word_starts[w]` would.
int64_t word_at(const std::vector<int64_t>& v, Py_ssize_t w) {
  if (w < 0 || static_cast<size_t>(w) >= v.size()) raise(PyExc_IndexError, "list index out of range");
  return v[static_cast<size_t>(w)];
}

// Encoding, the library's own: the tokens, then `self.char2idx` read once
// for their ids.
Encoded encode_own(const State& st, PyObject* self, PyObject* ipa_words) {
  CharacterSequence seq = build_character_sequence(st.names, ipa_words);
  Ref char2idx = getattr(self, st.char2idx);
  return {lookup_char_ids(st.names, seq.tokens, char2idx), std::move(seq.starts), std::move(seq.ends)};
}

// Encoding by the `_encode_sentence` found: its three results, and the span
// of every word the sentence holds now.
Encoded encode_literal(const Found& encoder, PyObject* ipa_words) {
  std::vector<Ref> parts = unpack(encoder.call({ipa_words}), 3);
  Encoded enc;
  enc.char_ids = parts[0];
  const Py_ssize_t n_words = PyList_GET_SIZE(ipa_words);
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    enc.starts.push_back(as_index(getitem(parts[1], w)));
    enc.ends.push_back(as_index(getitem(parts[2], w)));
  }
  return enc;
}

// One vector per word: the forward state at its last token joined to the
// backward state at its first token, `char_hidden_dim` read at each call.
Ref word_vectors(const State& st, PyObject* self, PyObject* char_out, const Encoded& enc, Py_ssize_t n_words) {
  Ref hc = getitem(getattr(self, st.config), st.char_hidden_dim);
  Ref all = slice(Py_None, Py_None);
  Ref left = slice(Py_None, hc), right = slice(hc, Py_None);
  Ref fwd = getitem(char_out, tuple({all, left}));
  Ref bwd = getitem(char_out, tuple({all, right}));
  Ref word_repr = np_zeros(st, tuple({integer(n_words), mul(st.two, hc)}));
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    Ref w_obj = integer(w);
    setitem(word_repr, tuple({w_obj, left}), getitem(fwd, word_at(enc.ends, w)));
    setitem(word_repr, tuple({w_obj, right}), getitem(bwd, word_at(enc.starts, w)));
  }
  return word_repr;
}

// The P2G head's input: the character output joined to the word feedback,
// each token's row holding its word's output and the markers' rows zero.
Ref feedback_input(const State& st, PyObject* char_out, PyObject* word_out, const Encoded& enc, Py_ssize_t n_words) {
  Ref word_feedback =
      np_zeros(st, tuple({integer(length(enc.char_ids)), getitem(getattr(word_out, st.shape), st.int_one)}));
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    Ref row = getitem(word_out, w);
    for (int64_t i = word_at(enc.starts, w); i <= word_at(enc.ends, w); ++i) {
      setitem(word_feedback, integer(i), row);
    }
  }
  Ref both = tuple({char_out, word_feedback});
  return call(st.np_concatenate, {both}, {{"axis", st.minus_one}});
}

// A dense layer, the library's own: x @ weight.T + bias.
Ref linear_own(const State& st, PyObject* x, PyObject* weight, PyObject* bias) {
  return add(matmul(x, getattr(weight, st.T)), bias);
}

// Class ids of the highest score of each row: logits.argmax(axis=-1).
Ref row_argmax(const State& st, PyObject* logits) {
  return call(getattr(logits, st.argmax), {}, {{"axis", st.minus_one}});
}

// The name of the first `n` rows' classes, `fallback` for an unnamed one.
Ref decode_rows(const State& st, const IdArrayReader& ids, PyObject* inverse, Py_ssize_t n, PyObject* fallback) {
  Ref names = new_list();
  for (Py_ssize_t r = 0; r < n; ++r) {
    const Decoder get(st.names, inverse);  // `inverse.get`, before the id is read
    list_append(names, get(ids.at(r), fallback));
  }
  return names;
}

// The top-1 labels of the tokens s to e, as a new list.
Ref word_labels(const State& st, PyObject* idx2p2g, const IdArrayReader& preds, int64_t s, int64_t e) {
  Ref labels = new_list();
  for (int64_t t = s; t <= e; ++t) {
    const Decoder get(st.names, idx2p2g);  // `idx2p2g.get`, before the id is read
    list_append(labels, get(preds.at(t), st.names.cont));
  }
  return labels;
}

// ------------------------------------------------------------- routes ---
//
// The analysis's collaborators, each looked up where the Python reading
// looks it up, so after whatever caller code the stages before it ran: the
// library's implementation while the object found is the library's own,
// else the object found, called.

// self._encode_sentence(ipa_words)
Encoded encode(const State& st, PyObject* self, PyObject* ipa_words) {
  Found encoder = find_attribute(self, st.encode_sentence, st.own_encode);
  return encoder.own() ? encode_own(st, self, ipa_words) : encode_literal(encoder, ipa_words);
}

// lstm.forward(x)
Ref bilstm(const State& st, PyObject* lstm, PyObject* x) {
  Found forward = find_attribute(lstm, st.forward, st.own_bilstm_forward);
  return forward.own() ? bilstm_own(st, lstm, x) : forward.call({x});
}

// self._linear(x, weight, bias), `linear` found before the arguments were read.
Ref linear(const State& st, const Found& linear, PyObject* x, PyObject* weight, PyObject* bias) {
  return linear.own() ? linear_own(st, x, weight, bias) : linear.call({x, weight, bias});
}


// ------------------------------------------- stages that take the routes ---

// The heads over the word outputs: POS, then one per feature of
// `idx2morpho` in its order. Returns (pos, morpho).
std::pair<Ref, Ref> word_heads(const State& st, PyObject* self, PyObject* word_out, Py_ssize_t n_words) {
  Found lin = find_attribute(self, st.linear, st.own_linear);
  Ref weight = getattr(self, st.pos_weight);
  Ref bias = getattr(self, st.pos_bias);
  IdArrayReader pos_ids(st, row_argmax(st, linear(st, lin, word_out, weight, bias)));
  Ref pos = decode_rows(st, pos_ids, getattr(self, st.idx2pos), n_words, st.names.nom);

  Ref morpho = new_dict();
  for_each_item(getattr(self, st.idx2morpho), st.names.items, [&](PyObject* feature, PyObject* inverse) {
    lin = find_attribute(self, st.linear, st.own_linear);
    weight = getitem(getattr(self, st.morpho_weights), feature);
    bias = getitem(getattr(self, st.morpho_biases), feature);
    IdArrayReader ids(st, row_argmax(st, linear(st, lin, word_out, weight, bias)));
    setitem(morpho, feature, decode_rows(st, ids, inverse, n_words, st.names.absent));
  });
  return {std::move(pos), std::move(morpho)};
}

// The P2G head's scores for every token.
Ref p2g_scores(const State& st, PyObject* self, PyObject* char_out, PyObject* word_out, const Encoded& enc,
               Py_ssize_t n_words) {
  Ref input = feedback_input(st, char_out, word_out, enc, n_words);
  Found lin = find_attribute(self, st.linear, st.own_linear);
  Ref weight = getattr(self, st.p2g_weight);
  Ref bias = getattr(self, st.p2g_bias);
  return linear(st, lin, input, weight, bias);
}

// Each word's spelling from its top-1 labels.
Ref spellings(const State& st, PyObject* self, PyObject* logits, const Encoded& enc, Py_ssize_t n_words) {
  IdArrayReader preds(st, row_argmax(st, logits));
  Ref idx2p2g = getattr(self, st.idx2p2g);
  Ref ortho = new_list();
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    list_append(ortho, spell(st, word_labels(st, idx2p2g, preds, word_at(enc.starts, w), word_at(enc.ends, w))));
  }
  return ortho;
}

struct Alternatives {
  Ref ortho, lists, confiance;  // per word: spelling, alternatives, confidence
};


// Each word's spelling, confidence and spelling alternatives, from the
// softmax of the scores; every candidate is spelt by `reconstruct_ortho` as
// the module's namespace holds it at that moment.
Alternatives spellings_with_alternatives(const State& st, PyObject* self, PyObject* logits, const Encoded& enc,
                                      Py_ssize_t n_words, PyObject* k) {
  Ref maxima = call(getattr(logits, st.max), {}, {{"axis", st.minus_one}, {"keepdims", Py_True}});
  Ref shifted = Ref::steal(PyNumber_Subtract(logits, maxima));
  Ref exp_l = call(st.np_exp, {shifted});
  Ref sums = call(getattr(exp_l, st.sum), {}, {{"axis", st.minus_one}, {"keepdims", Py_True}});
  Ref probs = Ref::steal(PyNumber_TrueDivide(exp_l, sums));
  IdArrayReader preds(st, row_argmax(st, logits));
  ProbabilityArrayReader p(st, probs);

  Ref idx2p2g = getattr(self, st.idx2p2g);
  const SpellingSteps candidates(st, idx2p2g);
  Alternatives out{new_list(), new_list(), new_list()};
  std::vector<const double*> rows;
  std::vector<double> top1;
  for (Py_ssize_t w = 0; w < n_words; ++w) {
    const int64_t s = word_at(enc.starts, w), e = word_at(enc.ends, w);
    Ref labels = word_labels(st, idx2p2g, preds, s, e);
    Ref top1_spelling = spell(st, labels);
    list_append(out.ortho, top1_spelling);
    rows.clear();
    top1.clear();
    for (int64_t t = s; t <= e; ++t) {
      top1.push_back(p.at(t, preds.at(t)));
      rows.push_back(p.row(t));
    }
    WordAlternativesInput in;
    in.names = &st.names;
    in.n_pos = rows.size();
    in.n_classes = static_cast<size_t>(p.cols());
    in.rows_d = rows.data();
    in.top1_prob = top1.data();
    in.word_labels = labels;
    in.ortho_top1 = top1_spelling;
    in.confiance = word_confidence(top1);
    in.k = k;
    in.order = talvero::core::WindowOrder::ArgsortReversed;
    list_append(out.confiance, flt(in.confiance));
    list_append(out.lists, word_alternatives(in, candidates));
  }
  return out;
}

// ------------------------------------------------------------- driver ---

// Both analysis calls, for a non-empty sentence (`k` null for `analyser`).
// The stages, in the order of the Python reading, and the collaborators
// whose route each one chooses when it starts:
//   encoding              `_encode_sentence`
//   character BiLSTM      the BiLSTM's `forward` (then each cell's, per step)
//   word vectors          -
//   word BiLSTM           the BiLSTM's `forward` (then each cell's, per step)
//   POS and morphology    `_linear`, once per head
//   P2G scores            `_linear`
//   spellings             `reconstruct_ortho`, per word (and per candidate)
Ref analyse(const State& st, PyObject* self, PyObject* ipa_words, PyObject* k) {
  const Encoded enc = encode(st, self, ipa_words);
  // The sentence's length once encoded, used by every later stage.
  const Py_ssize_t n_words = PyList_GET_SIZE(ipa_words);
  Ref emb = getitem(getattr(self, st.char_embedding), enc.char_ids);
  Ref char_out = bilstm(st, getattr(self, st.char_bilstm), emb);
  Ref word_repr = word_vectors(st, self, char_out, enc, n_words);
  Ref word_out = bilstm(st, getattr(self, st.word_bilstm), word_repr);
  auto [pos, morpho] = word_heads(st, self, word_out, n_words);
  Ref logits = p2g_scores(st, self, char_out, word_out, enc, n_words);
  if (!k) return analysis_result(st.names, ipa_words, spellings(st, self, logits, enc, n_words), pos, morpho);
  Alternatives alt = spellings_with_alternatives(st, self, logits, enc, n_words, k);
  return analysis_result(st.names, ipa_words, alt.ortho, pos, morpho, alt.lists, alt.confiance);
}

// ------------------------------------------------- the engine's methods ---

struct LinearArgs {
  Arg self, x, weight, bias;
};

Ref py_engine_linear(const Call& call, const LinearArgs& a) {
  return linear_own(call.state<State>(), a.x, a.weight, a.bias);
}

struct EncodeArgs {
  Arg self, ipa_words;
};

Ref py_engine_encode(const Call& call, const EncodeArgs& a) {
  Encoded enc = encode_own(call.state<State>(), a.self, a.ipa_words);
  return tuple({enc.char_ids, int_list(enc.starts), int_list(enc.ends)});
}

struct AnalyserArgs {
  Arg self, ipa_words;
};

Ref py_engine_analyser(const Call& call, const AnalyserArgs& a) {
  const State& st = call.state<State>();
  const Py_ssize_t n_words = PyList_GET_SIZE(a.ipa_words.get());
  log_message(logger(st), "debug", "analyser() called with %s IPA words", {n_words});
  if (n_words == 0) return empty_analysis(st.names, false);
  return analyse(st, a.self, a.ipa_words, nullptr);
}

struct AlternativesArgs {
  Arg self, ipa_words, k;
};

Ref py_engine_alternatives(const Call& call, const AlternativesArgs& a) {
  const State& st = call.state<State>();
  // `k` is already an exact int: it is converted before `ipa_words` is looked at.
  require_list(a.ipa_words, "ipa_words");
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) return empty_analysis(st.names, true);
  return analyse(st, a.self, a.ipa_words, a.k);
}

// ------------------------------------------------------------- surface ---

const FunctionSpec kSigmoid = function<py_sigmoid>(
    "_sigmoid", {{&XArgs::x, {.name = "x", .annotation = "np.ndarray"}}}, "np.ndarray",
    "Logistic function, elementwise, of `x` clipped to [-500, 500].");

const FunctionSpec kTanh = function<py_tanh>("_tanh", {{&XArgs::x, {.name = "x", .annotation = "np.ndarray"}}},
                                             "np.ndarray", "Hyperbolic tangent, elementwise.");

const std::vector<FunctionSpec> kCellMethods = {
    function<py_cell_init>("__init__",
                           {{&CellInitArgs::self, {"self"}},
                            {&CellInitArgs::weight_ih, {.name = "weight_ih", .annotation = "np.ndarray"}},
                            {&CellInitArgs::weight_hh, {.name = "weight_hh", .annotation = "np.ndarray"}},
                            {&CellInitArgs::bias_ih, {.name = "bias_ih", .annotation = "np.ndarray"}},
                            {&CellInitArgs::bias_hh, {.name = "bias_hh", .annotation = "np.ndarray"}}},
                           "None", nullptr),
    function<py_cell_forward>("forward",
                              {{&CellForwardArgs::self, {"self"}},
                               {&CellForwardArgs::x, {.name = "x", .annotation = "np.ndarray"}},
                               {&CellForwardArgs::h, {.name = "h", .annotation = "np.ndarray"}},
                               {&CellForwardArgs::c, {.name = "c", .annotation = "np.ndarray"}}},
                              "tuple[np.ndarray, np.ndarray]",
                              "One time step: returns (h_new, c_new) from the input row `x` and the states\n"
                              "`h` and `c`."),
};

const std::vector<FunctionSpec> kBiLSTMMethods = {
    function<py_bilstm_init>(
        "__init__",
        {{&BiLSTMInitArgs::self, {"self"}},
         {&BiLSTMInitArgs::cells_fwd, {.name = "cells_fwd", .type = Type::List, .annotation = "list[LSTMCell]"}},
         {&BiLSTMInitArgs::cells_bwd, {.name = "cells_bwd", .type = Type::List, .annotation = "list[LSTMCell]"}}},
        "None", nullptr),
    function<py_bilstm_forward>("forward",
                                {{&BiLSTMForwardArgs::self, {"self"}},
                                 {&BiLSTMForwardArgs::x_seq, {.name = "x_seq", .annotation = "np.ndarray"}}},
                                "np.ndarray",
                                "Runs every layer, forward then backward, over the rows of `x_seq`; returns\n"
                                "an (n, 2H) float64 array, forward states first."),
};

const std::vector<FunctionSpec> kEngineMethods = {
    function<py_engine_init>("__init__",
                             {{&EngineInitArgs::self, {"self"}},
                              {&EngineInitArgs::weights_path, {.name = "weights_path", .annotation = "str | Path"}},
                              {&EngineInitArgs::vocab_path, {.name = "vocab_path", .annotation = "str | Path"}}},
                             "None", nullptr),
    function<py_engine_get>("_get", {{&GetArgs::self, {"self"}}, {&GetArgs::name, {"name", Type::Str}}},
                            "np.ndarray", "The tensor stored under `name` in the weights."),
    function<py_engine_build_lstm>("_build_lstm",
                                   {{&BuildLstmArgs::self, {"self"}},
                                    {&BuildLstmArgs::prefix, {"prefix", Type::Str}},
                                    {&BuildLstmArgs::num_layers, {"num_layers", Type::Int}}},
                                   "BiLSTM",
                                   "A BiLSTM of `num_layers` layers from the tensors whose names begin with\n"
                                   "`prefix`, each layer's forward cell built before its backward cell."),
    function<py_engine_build_model>("_build_model", {{&SelfArgs::self, {"self"}}}, "None",
                                    "Assembles the embedding, the two BiLSTMs and the heads from the weights."),
    function<py_engine_linear>("_linear",
                               {{&LinearArgs::self, {"self"}},
                                {&LinearArgs::x, {.name = "x", .annotation = "np.ndarray"}},
                                {&LinearArgs::weight, {.name = "weight", .annotation = "np.ndarray"}},
                                {&LinearArgs::bias, {.name = "bias", .annotation = "np.ndarray"}}},
                               "np.ndarray", "x @ weight.T + bias: a dense layer over every row of `x` at once."),
    function<py_engine_encode>(
        "_encode_sentence",
        {{&EncodeArgs::self, {"self"}},
         {&EncodeArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}}},
        "tuple[list[int], list[int], list[int]]",
        "(char_ids, word_starts, word_ends): the ids of \"<BOS>\", each word's code\n"
        "points with \"<SEP>\" between words and \"<EOS>\" (1 for an unknown token),\n"
        "and each word's first and last positions, both inclusive."),
    function<py_engine_analyser>(
        "analyser",
        {{&AnalyserArgs::self, {"self"}},
         {&AnalyserArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}}},
        "dict[str, Any]",
        "Spelling, POS tag and morphological features of every IPA word.\n\n"
        "Returns {\"ipa_words\", \"ortho\", \"pos\", \"morpho\"}."),
    // `ipa_words` is checked in the body: `k` is converted first.
    function<py_engine_alternatives>(
        "analyser_avec_alternatives",
        {{&AlternativesArgs::self, {"self"}},
         {&AlternativesArgs::ipa_words, {.name = "ipa_words", .annotation = "list[str]"}},
         {&AlternativesArgs::k, {.name = "k", .type = Type::Int, .def = Default::of(5)}}},
        "dict[str, Any]", "Comme analyser() mais retourne aussi les alternatives et confiances."),
};

const ClassSpec kCellClass = {"LSTMCell", "A single LSTM cell implemented in NumPy.", &kCellMethods};
const ClassSpec kBiLSTMClass = {"BiLSTM", "Bidirectional LSTM using NumPy.", &kBiLSTMMethods};
const ClassSpec kEngineClass = {"NumpyInferenceEngine", "Inférence NumPy pour le modèle unifié P2G.",
                                &kEngineMethods};

void exec(PyObject* m, State& st) {
  add_object(m, "json", import("json"));
  add_object(m, "logging", import("logging"));
  add_object(m, "Path", getattr(import("pathlib"), "Path"));
  add_object(m, "Any", getattr(import("typing"), "Any"));
  Ref np = import("numpy");
  add_object(m, "np", np);
  import_reconstruct(m, st);
  add_object(m, "logger", call(getattr(import("logging"), "getLogger"), {st.name().c_str()}));

  st.ndarray = getattr(np, "ndarray");
  st.np_zeros = getattr(np, "zeros");
  st.np_concatenate = getattr(np, "concatenate");
  st.np_exp = getattr(np, "exp");
  st.np_clip = getattr(np, "clip");
  Ref core = getattr_or_null(np, "_core");
  if (!core) core = getattr(np, "core");
  Ref clip = getattr_or_null(getattr(core, "umath"), "clip");
  st.clip_ufunc = clip ? clip : Ref::borrow(st.np_clip);
  st.np_tanh = getattr(np, "tanh");
  st.np_array = getattr(np, "array");
  st.np_asarray = getattr(np, "asarray");
  st.np_float32 = getattr(np, "float32");
  st.np_float64 = getattr(np, "float64");
  Ref dtype = getattr(np, "dtype");
  st.dtype_f32 = call(dtype, {st.np_float32});
  st.dtype_f64 = call(dtype, {st.np_float64});
  Ref int64 = getattr(np, "int64");
  st.dtype_i64 = call(dtype, {int64});

  st.own_sigmoid = add_function(m, kSigmoid);
  st.own_tanh = add_function(m, kTanh);
  PyTypeObject* cell = make_class(m, kCellClass);
  PyTypeObject* bilstm = make_class(m, kBiLSTMClass);
  PyTypeObject* engine = make_class(m, kEngineClass);
  st.own_cell_class = Ref::borrow(reinterpret_cast<PyObject*>(cell));
  st.own_cell_forward = class_function(cell, "forward");
  st.own_bilstm_forward = class_function(bilstm, "forward");
  st.own_get = class_function(engine, "_get");
  st.own_build_lstm = class_function(engine, "_build_lstm");
  st.own_build_model = class_function(engine, "_build_model");
  st.own_linear = class_function(engine, "_linear");
  st.own_encode = class_function(engine, "_encode_sentence");
}

}  // namespace

PyMODINIT_FUNC PyInit_moteur_matriciel() {
  return init_module<State, exec>(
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
