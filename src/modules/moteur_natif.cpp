// talvero_p2g.moteur_natif: the native inference engine. The whole network
// runs on the interpreter's lists and numbers as its Python surface shows
// them, with numbers fixed to the last bit (double precision, every sum from
// 0.0 in index order, each product rounded before it is added).
//
// Two routes give the same results:
//  * the literal route follows every step through the Python-visible
//    objects: attributes read at call time, collaborators (module functions,
//    a cell's `forward`, the engine's `_linear`) looked up by name and called;
//  * the packed route runs on contiguous copies of the weights made when the
//    engine (or an engine-built BiLSTM) is constructed, with the kernels of
//    core/lstm_kernels.h. It is taken only while every collaborator is still
//    the library's own object and every attribute still holds the very list
//    that was packed, with the same rows and lengths (identity checks; the
//    numbers inside an engine's weight lists are taken to stay as loaded).
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/sysinfo.h>
#endif

#include "core/engine_common.h"
#include "core/lstm_kernels.h"
#include "py/engine_common.h"
#include "py/labels.h"
#include "py/layer.h"

using namespace talvero::py;
namespace core = talvero::core;

namespace {

// ============================================================ module state ==

enum Fn { kDot, kAdd, kMul, kSigmoid, kTanh, kMatvec, kArgmax, kFnCount };
const char* const kFnNames[kFnCount] = {"_dot", "_add", "_mul", "_sigmoid", "_tanh", "_matvec", "_argmax"};

// Module-lifetime objects (raw pointers, deliberately never freed).
struct State {
  PyObject* globals = nullptr;  // the module's dict
  PyObject* fn_names[kFnCount] = {};
  PyObject* own_fn[kFnCount] = {};
  PyObject* own_reconstruct = nullptr;
  PyObject* cell_type = nullptr;
  PyObject* bilstm_type = nullptr;
  PyObject* own_cell_forward = nullptr;
  PyObject* own_bilstm_forward = nullptr;
  PyObject* own_linear = nullptr;
  PyObject* own_encode = nullptr;
  // interned names
  PyObject *s_forward, *s_weight_ih, *s_weight_hh, *s_bias_ih, *s_bias_hh, *s_hidden_size, *s_cells_fwd,
      *s_cells_bwd, *s_num_layers, *s_linear, *s_encode, *s_reconstruct, *s_logger, *s_lstm_cell, *s_bilstm,
      *s_char_embedding, *s_char_bilstm, *s_p2g_weight, *s_p2g_bias, *s_word_bilstm, *s_pos_weight,
      *s_pos_bias, *s_morpho_weights, *s_morpho_biases, *s_idx2p2g, *s_idx2pos, *s_idx2morpho, *s_config,
      *s_char2idx, *s_char_hidden_dim, *s_get, *s_build_lstm, *s_build_model, *s_weights;
  PyObject* f500 = nullptr;   // 500.0
  PyObject* fm500 = nullptr;  // -500.0
  PyObject* zero_list_item = nullptr;  // 0.0
  const EngineNames* names = nullptr;  // the module state's
};
State S;

struct ModState : ModuleState {
  using ModuleState::ModuleState;
  EngineNames names{this};
};

[[noreturn]] void index_error() { raise(PyExc_IndexError, "list index out of range"); }

// A module global as the interpreter resolves a bare name inside the module.
Ref global(PyObject* name) { return lookup_global(S.globals, name); }

bool global_is(PyObject* name, PyObject* own) {
  PyObject* v = PyDict_GetItemWithError(S.globals, name);
  if (!v && PyErr_Occurred()) fail();
  return v == own;
}

// Every list function is still the module's own.
bool list_functions_own() {
  for (int f = 0; f < kFnCount; ++f)
    if (!global_is(S.fn_names[f], S.own_fn[f])) return false;
  return true;
}

// `obj.name` resolves to `own` through the type (no instance override, no
// custom attribute hook).
bool resolves_to(PyObject* obj, PyObject* name, PyObject* own) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(tp, name) != own) return false;
  PyObject** dp = _PyObject_GetDictPtr(obj);
  if (dp && *dp) {
    PyObject* v = PyDict_GetItemWithError(*dp, name);
    if (v) return false;
    if (PyErr_Occurred()) fail();
  }
  return true;
}


// An attribute for a fast-path test: NULL (and no error) when it is missing.
Ref attr_or_null(PyObject* o, PyObject* name) {
  PyObject* v = PyObject_GetAttr(o, name);
  if (!v) PyErr_Clear();
  return Ref::steal_or_null(v);
}

Ref call_method0(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* stack[8];
  size_t n = 0;
  stack[n++] = self;
  for (PyObject* a : args) stack[n++] = a;
  return Ref::steal(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref item(PyObject* seq, Py_ssize_t i) { return Ref::steal(PySequence_GetItem(seq, i)); }
Ref getitem_obj(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }

std::pair<Ref, Ref> unpack2(PyObject* value) {
  std::vector<Ref> v = unpack(value, 2);
  return {v[0], v[1]};
}

// ================================================================ numbers ==

constexpr double kTwo53 = 9007199254740992.0;

// A number that converts to a double with no rounding: an exact float, or an
// int or bool of magnitude at most 2**53. Products of such numbers round the
// same whether the interpreter forms them on ints or on doubles.
bool exact_double(PyObject* o, double* out) {
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (overflow) return false;
    double d = static_cast<double>(v);
    if (d > kTwo53 || d < -kTwo53) return false;
    *out = d;
    return true;
  }
  return false;
}

// math.exp of an object. A result that math refuses (an overflow) is left
// to math.exp itself, so that its error is math's own.
double py_exp(PyObject* x) {
  double d = PyFloat_AsDouble(x);
  if (d == -1.0 && PyErr_Occurred()) fail();
  double r = std::exp(d);
  if ((std::isnan(r) && !std::isnan(d)) || (std::isinf(r) && std::isfinite(d))) {
    Ref value = call(getattr(import("math"), "exp"), {x});
    r = PyFloat_AsDouble(value);
    if (r == -1.0 && PyErr_Occurred()) fail();
  }
  return r;
}

double py_tanh(PyObject* x) {
  double d = PyFloat_AsDouble(x);
  if (d == -1.0 && PyErr_Occurred()) fail();
  return core::tanh_of(d);
}

// ======================================================= list arithmetic ==
//
// The interpreter's arithmetic on each pair of entries; two exact floats go
// straight to double operations (no caller code can run then, so the lists
// cannot change under the loop).

inline PyObject* at(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(list)) index_error();
  return PyList_GET_ITEM(list, i);
}

Ref list_dot(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyList_GET_SIZE(a);
  double s = 0.0;
  Ref acc;  // set while the running sum is not a float
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = at(a, i);
    PyObject* y = at(b, i);
    if (!acc && PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
      double p = PyFloat_AS_DOUBLE(x) * PyFloat_AS_DOUBLE(y);
      s = s + p;
      continue;
    }
    Ref xr = Ref::borrow(x), yr = Ref::borrow(y);
    Ref prod = Ref::steal(PyNumber_Multiply(xr, yr));
    if (!acc && PyFloat_CheckExact(prod.get())) {
      s = s + PyFloat_AS_DOUBLE(prod.get());
      continue;
    }
    if (!acc) acc = flt(s);
    acc = Ref::steal(PyNumber_Add(acc, prod));
    if (PyFloat_CheckExact(acc.get())) {
      s = PyFloat_AS_DOUBLE(acc.get());
      acc = Ref();
    }
  }
  return acc ? acc : flt(s);
}

template <bool kAddOp>
Ref list_pairwise(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyList_GET_SIZE(a);
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = at(a, i);
    PyObject* y = at(b, i);
    Ref r;
    if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
      double v = kAddOp ? PyFloat_AS_DOUBLE(x) + PyFloat_AS_DOUBLE(y) : PyFloat_AS_DOUBLE(x) * PyFloat_AS_DOUBLE(y);
      r = flt(v);
    } else {
      Ref xr = Ref::borrow(x), yr = Ref::borrow(y);
      r = Ref::steal(kAddOp ? PyNumber_Add(xr, yr) : PyNumber_Multiply(xr, yr));
    }
    list_append(out, r);
  }
  return out;
}

Ref list_sigmoid(PyObject* x) {
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
    PyObject* v = PyList_GET_ITEM(x, i);
    if (PyFloat_CheckExact(v)) {
      list_append(out, flt(core::clamped_sigmoid(PyFloat_AS_DOUBLE(v))));
      continue;
    }
    Ref val = Ref::borrow(v);
    int lt = PyObject_RichCompareBool(val, S.f500, Py_LT);
    if (lt < 0) fail();
    if (!lt) val = Ref::borrow(S.f500);
    int gt = PyObject_RichCompareBool(val, S.fm500, Py_GT);
    if (gt < 0) fail();
    if (!gt) val = Ref::borrow(S.fm500);
    Ref neg = Ref::steal(PyNumber_Negative(val));
    double e = py_exp(neg);
    list_append(out, flt(1.0 / (1.0 + e)));
  }
  return out;
}

Ref list_tanh(PyObject* x) {
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
    PyObject* v = PyList_GET_ITEM(x, i);
    if (PyFloat_CheckExact(v)) {
      list_append(out, flt(core::tanh_of(PyFloat_AS_DOUBLE(v))));
    } else {
      Ref val = Ref::borrow(v);
      list_append(out, flt(py_tanh(val)));
    }
  }
  return out;
}

Ref call_fn(Fn f, PyObject* a, PyObject* b = nullptr);

Ref list_matvec(PyObject* mat, PyObject* vec) {
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mat); ++i) {
    Ref row = Ref::borrow(PyList_GET_ITEM(mat, i));
    // Looked up per row, as the name would be: a row's numbers may run code
    // that replaces it.
    if (global_is(S.fn_names[kDot], S.own_fn[kDot])) {
      if (!PyList_CheckExact(row.get())) raise_arg_type("a", &PyList_Type, row);
      list_append(out, list_dot(row, vec));
    } else {
      list_append(out, call_fn(kDot, row, vec));
    }
  }
  return out;
}

Ref list_argmax(PyObject* x) {
  Ref best = Ref::borrow(at(x, 0));
  Py_ssize_t best_i = 0;
  const Py_ssize_t n = PyList_GET_SIZE(x);
  for (Py_ssize_t i = 1; i < n; ++i) {
    PyObject* v = at(x, i);
    int gt;
    if (PyFloat_CheckExact(v) && PyFloat_CheckExact(best.get())) {
      gt = PyFloat_AS_DOUBLE(v) > PyFloat_AS_DOUBLE(best.get());
    } else {
      Ref vr = Ref::borrow(v);
      gt = PyObject_RichCompareBool(vr, best, Py_GT);
      if (gt < 0) fail();
      if (gt) {
        best = vr;
        best_i = i;
      }
      continue;
    }
    if (gt) {
      best = Ref::borrow(v);
      best_i = i;
    }
  }
  return integer(best_i);
}

void require_list(PyObject* o, const char* name) {
  if (!PyList_CheckExact(o)) raise_arg_type(name, &PyList_Type, o);
}

// One of the list functions through its module global: the direct route
// when it is still the module's own (with its argument tests), else a call.
Ref call_fn(Fn f, PyObject* a, PyObject* b) {
  Ref g = global(S.fn_names[f]);
  if (g.get() != S.own_fn[f]) return b ? call(g, {a, b}) : call(g, {a});
  switch (f) {
    case kDot:
      require_list(a, "a");
      require_list(b, "b");
      return list_dot(a, b);
    case kAdd:
      require_list(a, "a");
      require_list(b, "b");
      return list_pairwise<true>(a, b);
    case kMul:
      require_list(a, "a");
      require_list(b, "b");
      return list_pairwise<false>(a, b);
    case kSigmoid:
      require_list(a, "x");
      return list_sigmoid(a);
    case kTanh:
      require_list(a, "x");
      return list_tanh(a);
    case kMatvec:
      require_list(a, "mat");
      require_list(b, "vec");
      return list_matvec(a, b);
    case kArgmax:
      require_list(a, "x");
      return list_argmax(a);
    default:
      break;
  }
  return none();
}

Ref py_dot(Args& a) { return list_dot(a[0], a[1]); }
Ref py_add(Args& a) { return list_pairwise<true>(a[0], a[1]); }
Ref py_mul(Args& a) { return list_pairwise<false>(a[0], a[1]); }
Ref py_sigmoid(Args& a) { return list_sigmoid(a[0]); }
Ref py_tanh_fn(Args& a) { return list_tanh(a[0]); }
Ref py_matvec(Args& a) { return list_matvec(a[0], a[1]); }
Ref py_argmax(Args& a) { return list_argmax(a[0]); }

// The int rule: an exact int as it is, another number through int(), else
// the argument type error.
Ref int_rule(PyObject* v, const char* name) {
  if (PyLong_CheckExact(v)) return Ref::borrow(v);
  if (!PyNumber_Check(v)) raise_arg_type(name, "int", v);
  return Ref::steal(PyNumber_Long(v));
}

// ============================================================== snapshots ==
//
// A packed copy is only as good as its source: each keeps the very list it
// came from, with its rows and their lengths, and is used only while the
// attribute read at call time is that list with those rows.

class ListSnapshot {
 public:
  ListSnapshot() = default;
  ListSnapshot(const ListSnapshot&) = delete;
  ListSnapshot& operator=(const ListSnapshot&) = delete;
  ListSnapshot(ListSnapshot&& o) noexcept { swap(o); }
  ListSnapshot& operator=(ListSnapshot&& o) noexcept {
    swap(o);
    return *this;
  }
  ~ListSnapshot() {
    Py_XDECREF(obj_);
    for (PyObject* r : rows_) Py_DECREF(r);
  }

  // A list of numbers (row = false) or a list of equally long lists of
  // numbers; false when `o` is anything else.
  bool read_vector(PyObject* o, std::vector<double>& data) {
    if (!PyList_CheckExact(o)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    data.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!exact_double(PyList_GET_ITEM(o, i), &data[static_cast<size_t>(i)])) return false;
    hold(o, n);
    return true;
  }
  bool read_matrix(PyObject* o, std::vector<double>& data, size_t& rows, size_t& cols) {
    if (!PyList_CheckExact(o)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    rows = static_cast<size_t>(n);
    cols = 0;
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* row = PyList_GET_ITEM(o, r);
      if (!PyList_CheckExact(row)) return false;
      if (r == 0) cols = static_cast<size_t>(PyList_GET_SIZE(row));
      if (static_cast<size_t>(PyList_GET_SIZE(row)) != cols) return false;
    }
    data.resize(rows * cols);
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* row = PyList_GET_ITEM(o, r);
      for (size_t c = 0; c < cols; ++c)
        if (!exact_double(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(c)), &data[static_cast<size_t>(r) * cols + c]))
          return false;
    }
    hold(o, n);
    rows_.reserve(rows);
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* row = PyList_GET_ITEM(o, r);
      Py_INCREF(row);
      rows_.push_back(row);
    }
    return true;
  }

  bool matches(PyObject* o) const {
    if (!obj_ || o != obj_ || PyList_GET_SIZE(o) != size_) return false;
    for (size_t r = 0; r < rows_.size(); ++r) {
      PyObject* row = PyList_GET_ITEM(o, static_cast<Py_ssize_t>(r));
      if (row != rows_[r] || PyList_GET_SIZE(row) != row_len_) return false;
    }
    return true;
  }
  PyObject* object() const { return obj_; }

 private:
  void hold(PyObject* o, Py_ssize_t n) {
    Py_INCREF(o);
    obj_ = o;
    size_ = n;
    row_len_ = n > 0 && PyList_CheckExact(PyList_GET_ITEM(o, 0)) ? PyList_GET_SIZE(PyList_GET_ITEM(o, 0)) : 0;
  }
  void swap(ListSnapshot& o) noexcept {
    std::swap(obj_, o.obj_);
    std::swap(size_, o.size_);
    std::swap(row_len_, o.row_len_);
    rows_.swap(o.rows_);
  }
  PyObject* obj_ = nullptr;
  Py_ssize_t size_ = 0;
  Py_ssize_t row_len_ = 0;
  std::vector<PyObject*> rows_;
};

// A dense layer: weight (rows x cols) and bias (at least rows numbers).
struct PackedHead {
  ListSnapshot w, b;
  core::PackedMatrix m;

  bool build(PyObject* weight, PyObject* bias) {
    std::vector<double> wd, bd;
    size_t rows = 0, cols = 0;
    if (!w.read_matrix(weight, wd, rows, cols) || !b.read_vector(bias, bd) || bd.size() < rows) return false;
    m.pack_rows(wd.data(), rows, cols, cols, bd.data());
    return true;
  }
  bool matches(PyObject* weight, PyObject* bias) const { return w.matches(weight) && b.matches(bias); }
};

struct PackedEmbedding {
  ListSnapshot w;
  std::vector<double> data;
  size_t rows = 0, cols = 0;
  bool build(PyObject* table) { return w.read_matrix(table, data, rows, cols); }
};

// One direction of one layer, packed from an `_LSTMCell`-like object.
struct PackedDirection {
  Ref cell;
  ListSnapshot wih, whh, bih, bhh;
  core::LstmDirection d;

  bool build(PyObject* c, long long hidden) {
    cell = Ref::borrow(c);
    Ref a = attr_or_null(c, S.s_weight_ih), b = attr_or_null(c, S.s_weight_hh);
    Ref e = attr_or_null(c, S.s_bias_ih), f = attr_or_null(c, S.s_bias_hh);
    if (!a || !b || !e || !f) return false;
    std::vector<double> wi, wh, bi, bh;
    size_t ri = 0, ci = 0, rh = 0, chh = 0;
    if (!wih.read_matrix(a, wi, ri, ci) || !whh.read_matrix(b, wh, rh, chh)) return false;
    if (!bih.read_vector(e, bi) || !bhh.read_vector(f, bh)) return false;
    const size_t G = 4 * static_cast<size_t>(hidden);
    // Any other shape changes how the gates are sliced: the literal route.
    if (ri != G || rh != G || bi.size() < G || bh.size() < G || chh > static_cast<size_t>(hidden)) return false;
    d.hidden = static_cast<size_t>(hidden);
    d.input = ci;
    d.w_ih.pack_rows(wi.data(), G, ci, ci, bi.data());
    d.w_hh.pack_rows(wh.data(), G, chh, chh, bh.data(), core::PackedMatrix::kRecurrentGroup);
    return true;
  }

  // Still the cell that was packed, still holding the same lists, still run
  // by the module's own `forward`.
  bool ready(long long hidden) const {
    PyObject* c = cell.get();
    if (!resolves_to(c, S.s_forward, S.own_cell_forward)) return false;
    Ref hs = attr_or_null(c, S.s_hidden_size);
    if (!hs || !PyLong_CheckExact(hs.get()) || PyLong_AsLongLong(hs) != hidden) {
      PyErr_Clear();
      return false;
    }
    Ref a = attr_or_null(c, S.s_weight_ih), b = attr_or_null(c, S.s_weight_hh);
    Ref e = attr_or_null(c, S.s_bias_ih), f = attr_or_null(c, S.s_bias_hh);
    return a && b && e && f && wih.matches(a) && whh.matches(b) && bih.matches(e) && bhh.matches(f);
  }
};

// The packed form of a `_BiLSTM`: kept as the payload of a BiLSTM that an
// engine built, or made for one call of `forward` otherwise.
struct BiLstmPack : Payload {
  Ref cells_fwd, cells_bwd;
  long long layers = 0;
  long long hidden = 0;
  std::vector<PackedDirection> fwd, bwd;

  bool build(PyObject* bilstm) {
    if (!PyObject_TypeCheck(bilstm, reinterpret_cast<PyTypeObject*>(S.bilstm_type))) return false;
    cells_fwd = attr_or_null(bilstm, S.s_cells_fwd);
    cells_bwd = attr_or_null(bilstm, S.s_cells_bwd);
    Ref nl = attr_or_null(bilstm, S.s_num_layers), hs = attr_or_null(bilstm, S.s_hidden_size);
    if (!cells_fwd || !cells_bwd || !nl || !hs) return false;
    if (!PyList_CheckExact(cells_fwd.get()) || !PyList_CheckExact(cells_bwd.get())) return false;
    if (!PyLong_CheckExact(nl.get()) || !PyLong_CheckExact(hs.get())) return false;
    layers = PyLong_AsLongLong(nl);
    hidden = PyLong_AsLongLong(hs);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (layers < 0) layers = 0;
    if (hidden < 0 || hidden > (1LL << 24)) return false;
    if (PyList_GET_SIZE(cells_fwd.get()) < layers || PyList_GET_SIZE(cells_bwd.get()) < layers) return false;
    fwd.resize(static_cast<size_t>(layers));
    bwd.resize(static_cast<size_t>(layers));
    for (long long l = 0; l < layers; ++l) {
      // Reading a cell's attributes may run caller code that changes the lists.
      if (PyList_GET_SIZE(cells_fwd.get()) <= l || PyList_GET_SIZE(cells_bwd.get()) <= l) return false;
      Ref cf = Ref::borrow(PyList_GET_ITEM(cells_fwd.get(), l));
      Ref cb = Ref::borrow(PyList_GET_ITEM(cells_bwd.get(), l));
      if (!fwd[l].build(cf, hidden) || !bwd[l].build(cb, hidden)) return false;
      if (!fwd[l].ready(hidden) || !bwd[l].ready(hidden)) return false;
    }
    return true;
  }

  bool ready(PyObject* bilstm) const {
    if (!resolves_to(bilstm, S.s_forward, S.own_bilstm_forward)) return false;
    Ref cf = attr_or_null(bilstm, S.s_cells_fwd), cb = attr_or_null(bilstm, S.s_cells_bwd);
    Ref nl = attr_or_null(bilstm, S.s_num_layers), hs = attr_or_null(bilstm, S.s_hidden_size);
    if (!cf || cf.get() != cells_fwd.get() || !cb || cb.get() != cells_bwd.get() || !nl || !hs) return false;
    if (!PyLong_CheckExact(nl.get()) || !PyLong_CheckExact(hs.get())) return false;
    long long n = PyLong_AsLongLong(nl), h = PyLong_AsLongLong(hs);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if ((n < 0 ? 0 : n) != layers || h != hidden) return false;
    if (PyList_GET_SIZE(cf.get()) < layers || PyList_GET_SIZE(cb.get()) < layers) return false;
    for (long long l = 0; l < layers; ++l) {
      if (PyList_GET_SIZE(cf.get()) <= l || PyList_GET_SIZE(cb.get()) <= l) return false;
      if (PyList_GET_ITEM(cf.get(), l) != fwd[l].cell.get() || PyList_GET_ITEM(cb.get(), l) != bwd[l].cell.get())
        return false;
      if (!fwd[l].ready(hidden) || !bwd[l].ready(hidden)) return false;
    }
    return true;
  }

  // Widths fit: each layer's input rows are at least as wide as its weights.
  bool accepts_width(size_t width) const {
    for (long long l = 0; l < layers; ++l) {
      if (fwd[l].d.input > width || bwd[l].d.input > width) return false;
      width = 2 * static_cast<size_t>(hidden);
    }
    return true;
  }
  size_t output_width(size_t input_width) const {
    return layers > 0 ? 2 * static_cast<size_t>(hidden) : input_width;
  }

  // T input rows (`ldx` apart, `width` used) through every layer into `out`.
  // first_fwd / first_bwd, when given, are the first layer's input halves of
  // the gate sums, one row per step; `x` is then not read.
  void run(const double* x, size_t t_len, size_t ldx, core::DoubleBuffer& out,
           const double* const* first_fwd = nullptr, const double* const* first_bwd = nullptr) const {
    const size_t H = static_cast<size_t>(hidden);
    core::LstmWorkspace ws;
    core::DoubleBuffer tmp;
    const double* in = x;
    size_t in_ld = ldx;
    for (long long l = 0; l < layers; ++l) {
      core::DoubleBuffer& dst = ((layers - 1 - l) % 2 == 0) ? out : tmp;
      dst.resize(t_len * 2 * H);
      core::bilstm_layer_run(fwd[l].d, bwd[l].d, in, t_len, in_ld, dst.data(), 2 * H, ws, l == 0 ? first_fwd : nullptr,
                             l == 0 ? first_bwd : nullptr);
      in = dst.data();
      in_ld = 2 * H;
    }
  }
};

// A pack that `bilstm` can run on right now: its own cached one, else one
// made for this call; nullptr when the literal route must be taken.
const BiLstmPack* usable_pack(PyObject* bilstm, std::unique_ptr<BiLstmPack>& scratch) {
  if (!PyObject_TypeCheck(bilstm, reinterpret_cast<PyTypeObject*>(S.bilstm_type))) return nullptr;
  if (!resolves_to(bilstm, S.s_forward, S.own_bilstm_forward)) return nullptr;
  if (auto* cached = get_payload<BiLstmPack>(bilstm); cached && cached->ready(bilstm)) return cached;
  scratch = std::make_unique<BiLstmPack>();
  if (scratch->build(bilstm)) return scratch.get();
  return nullptr;
}

// ============================================================ row buffers ==

// A sequence of vectors held as packed doubles (T rows of `width`), or as the
// Python object the literal route produced; converted once when needed.
struct Rows {
  core::DoubleBuffer buf;
  size_t n = 0, width = 0;
  bool packed = false;
  Ref py;

  void set_packed(size_t rows, size_t w) {
    n = rows;
    width = w;
    packed = true;
    py = Ref();
  }
  // The Python form: a new list of lists of floats, made once.
  PyObject* python() {
    if (!py) {
      py = new_list(static_cast<Py_ssize_t>(n));
      for (size_t t = 0; t < n; ++t) {
        Ref row = new_list(static_cast<Py_ssize_t>(width));
        for (size_t j = 0; j < width; ++j) list_set(row, static_cast<Py_ssize_t>(j), flt(buf[t * width + j]));
        list_set(py, static_cast<Py_ssize_t>(t), row);
      }
    }
    return py.get();
  }
};

// Rows of a Python list of lists of numbers into doubles (the first `cols`
// entries of each); false when any row is shorter or holds a non-number.
bool rows_from_python(PyObject* seq, size_t cols, core::DoubleBuffer& out, size_t& n) {
  if (!PyList_CheckExact(seq)) return false;
  n = static_cast<size_t>(PyList_GET_SIZE(seq));
  out.resize(n * cols);
  for (size_t t = 0; t < n; ++t) {
    PyObject* row = PyList_GET_ITEM(seq, static_cast<Py_ssize_t>(t));
    if (!PyList_CheckExact(row) || static_cast<size_t>(PyList_GET_SIZE(row)) < cols) return false;
    for (size_t j = 0; j < cols; ++j)
      if (!exact_double(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j)), &out[t * cols + j])) return false;
  }
  return true;
}

Ref rows_to_python(const double* data, size_t n, size_t width) {
  Ref out = new_list(static_cast<Py_ssize_t>(n));
  for (size_t t = 0; t < n; ++t) {
    Ref row = new_list(static_cast<Py_ssize_t>(width));
    for (size_t j = 0; j < width; ++j) list_set(row, static_cast<Py_ssize_t>(j), flt(data[t * width + j]));
    list_set(out, static_cast<Py_ssize_t>(t), row);
  }
  return out;
}

// ============================================================== _LSTMCell ==

Ref cell_init(Args& a) {
  PyObject* self = a[0];
  Ref hidden = int_rule(a[5], "hidden_size");
  const char* names[4] = {"weight_ih", "weight_hh", "bias_ih", "bias_hh"};
  for (int i = 0; i < 4; ++i) require_list(a[1 + i], names[i]);
  PyObject* keys[5] = {S.s_weight_ih, S.s_weight_hh, S.s_bias_ih, S.s_bias_hh, S.s_hidden_size};
  for (int i = 0; i < 4; ++i)
    if (PyObject_SetAttr(self, keys[i], a[1 + i]) < 0) fail();
  if (PyObject_SetAttr(self, keys[4], hidden) < 0) fail();
  return none();
}

Ref slice_of(PyObject* seq, PyObject* start, PyObject* stop) {
  Ref sl = Ref::steal(PySlice_New(start, stop, nullptr));
  return getitem_obj(seq, sl);
}

Ref cell_forward(Args& a) {
  PyObject* self = a[0];
  PyObject* x = a[1];
  PyObject* h = a[2];
  PyObject* c = a[3];
  Ref hs = getattr(self, S.s_hidden_size);
  // The order of the interpreter's evaluation, so that errors come in order.
  Ref w_ih = getattr(self, S.s_weight_ih);
  Ref in_prod = call_fn(kMatvec, w_ih, x);
  Ref b_ih = getattr(self, S.s_bias_ih);
  Ref in_part = call_fn(kAdd, in_prod, b_ih);
  Ref w_hh = getattr(self, S.s_weight_hh);
  Ref rec_prod = call_fn(kMatvec, w_hh, h);
  Ref b_hh = getattr(self, S.s_bias_hh);
  Ref rec_part = call_fn(kAdd, rec_prod, b_hh);
  Ref gates = call_fn(kAdd, in_part, rec_part);
  Ref two = integer(2), three = integer(3);
  Ref i_gate = call_fn(kSigmoid, slice_of(gates, Py_None, hs));
  Ref hs2 = Ref::steal(PyNumber_Multiply(two, hs));
  Ref f_gate = call_fn(kSigmoid, slice_of(gates, hs, hs2));
  Ref hs2b = Ref::steal(PyNumber_Multiply(two, hs));
  Ref hs3 = Ref::steal(PyNumber_Multiply(three, hs));
  Ref g_gate = call_fn(kTanh, slice_of(gates, hs2b, hs3));
  Ref hs3b = Ref::steal(PyNumber_Multiply(three, hs));
  Ref o_gate = call_fn(kSigmoid, slice_of(gates, hs3b, Py_None));
  Ref fc = call_fn(kMul, f_gate, c);
  Ref ig = call_fn(kMul, i_gate, g_gate);
  Ref c_new = call_fn(kAdd, fc, ig);
  Ref tanh_c = call_fn(kTanh, c_new);
  Ref h_new = call_fn(kMul, o_gate, tanh_c);
  return tuple({h_new, c_new});
}

// ================================================================ _BiLSTM ==

Ref bilstm_init(Args& a) {
  PyObject* self = a[0];
  Ref hidden = int_rule(a[3], "hidden_size");
  require_list(a[1], "cells_fwd");
  require_list(a[2], "cells_bwd");
  if (PyObject_SetAttr(self, S.s_cells_fwd, a[1]) < 0) fail();
  if (PyObject_SetAttr(self, S.s_cells_bwd, a[2]) < 0) fail();
  if (PyObject_SetAttr(self, S.s_num_layers, integer(PyList_GET_SIZE(a[1]))) < 0) fail();
  if (PyObject_SetAttr(self, S.s_hidden_size, hidden) < 0) fail();
  return none();
}

// `[0.0] * hs`, from a new [0.0] each time: a hidden size with its own
// `__rmul__` is handed the list and may keep or change it.
Ref zeros_times(PyObject* hs) {
  Ref one = new_list();
  list_append(one, S.zero_list_item);
  return Ref::steal(PyNumber_Multiply(one, hs));
}

// The stack over a sequence, step by step through each cell's `forward`.
Ref bilstm_forward_literal(PyObject* self, PyObject* x_seq) {
  const Py_ssize_t seq_len = PyList_GET_SIZE(x_seq);
  Ref current = Ref::borrow(x_seq);
  Ref layers_obj = Ref::steal(PyNumber_Index(getattr(self, S.s_num_layers)));
  // range() takes any int: a count past 64 bits runs until a missing cell.
  int overflow = 0;
  Py_ssize_t layers = static_cast<Py_ssize_t>(PyLong_AsLongLongAndOverflow(layers_obj, &overflow));
  if (layers == -1 && PyErr_Occurred()) fail();
  if (overflow) layers = overflow > 0 ? PY_SSIZE_T_MAX : 0;
  for (Py_ssize_t layer = 0; layer < layers; ++layer) {
    Ref hs = getattr(self, S.s_hidden_size);
    Ref layer_idx = integer(layer);
    Ref fwd_cell = getitem_obj(getattr(self, S.s_cells_fwd), layer_idx);
    Ref bwd_cell = getitem_obj(getattr(self, S.s_cells_bwd), layer_idx);
    Ref fwd_out = new_list();
    Ref h = zeros_times(hs);
    Ref c = zeros_times(hs);
    for (Py_ssize_t t = 0; t < seq_len; ++t) {
      Ref res = call_method0(fwd_cell, S.s_forward, {item(current, t), h, c});
      auto [hn, cn] = unpack2(res);
      h = hn;
      c = cn;
      list_append(fwd_out, Ref::steal(PySequence_List(h)));
    }
    Ref bwd_out = new_list();
    for (Py_ssize_t t = 0; t < seq_len; ++t) list_append(bwd_out, zeros_times(hs));
    h = zeros_times(hs);
    c = zeros_times(hs);
    for (Py_ssize_t t = seq_len - 1; t >= 0; --t) {
      Ref res = call_method0(bwd_cell, S.s_forward, {item(current, t), h, c});
      auto [hn, cn] = unpack2(res);
      h = hn;
      c = cn;
      if (PyList_SetItem(bwd_out, t, Ref::steal(PySequence_List(h)).release()) < 0) fail();
    }
    Ref next = new_list();
    for (Py_ssize_t t = 0; t < seq_len; ++t) {
      list_append(next, Ref::steal(PyNumber_Add(PyList_GET_ITEM(fwd_out.get(), t), PyList_GET_ITEM(bwd_out.get(), t))));
    }
    current = next;
  }
  return current;
}

// The packed route over Python input rows; NULL when it does not apply.
Ref bilstm_forward_packed(PyObject* self, PyObject* x_seq) {
  if (!list_functions_own()) return Ref();
  std::unique_ptr<BiLstmPack> scratch;
  const BiLstmPack* pack = usable_pack(self, scratch);
  if (!pack || pack->layers == 0) return Ref();
  const size_t in_cols = pack->fwd[0].d.input > pack->bwd[0].d.input ? pack->fwd[0].d.input : pack->bwd[0].d.input;
  core::DoubleBuffer x;
  size_t t_len = 0;
  if (!rows_from_python(x_seq, in_cols, x, t_len)) return Ref();
  if (!pack->accepts_width(in_cols)) return Ref();
  core::DoubleBuffer out;
  pack->run(x.data(), t_len, in_cols, out);
  return rows_to_python(out.data(), t_len, 2 * static_cast<size_t>(pack->hidden));
}

Ref bilstm_forward(Args& a) {
  if (Ref r = bilstm_forward_packed(a[0], a[1])) return r;
  return bilstm_forward_literal(a[0], a[1]);
}

// ================================================================= engine ==

Ref log_message(const char* level, const char* fmt, PyObject* arg) {
  Ref logger = global(S.s_logger);
  Ref f = str(fmt);
  return call(getattr(logger, level), {f, arg});
}


// The memory this machine could ever give the process: RAM and swap
// together (RAM alone where the system tells no more); 0 when it does not
// say.
unsigned long long machine_memory() {
#ifdef __linux__
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    return (static_cast<unsigned long long>(info.totalram) + info.totalswap) * unit;
  }
#endif
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
#endif
  return 0;
}

// Whether `rows` row lists can never exist at once. Every row is a new list,
// empty at the least, held by the outer list: a pointer plus a list object
// per row (the collector's header and the allocator's overhead left out, so
// this is a floor). A declared row count whose floor exceeds what the
// machine has would only build rows until the system kills the process, so
// it is refused at once, as the interpreter refuses `[[]] * n` for an outer
// list larger than the address space. Any count that might fit is laid out
// as declared, however long that takes.
bool rows_cannot_fit(Py_ssize_t rows) {
  if (rows <= 0) return false;
  const unsigned long long n = static_cast<unsigned long long>(rows);
  if (n > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) return true;
  const unsigned long long per_row = sizeof(PyObject*) + static_cast<unsigned long long>(PyList_Type.tp_basicsize);
  const unsigned long long memory = machine_memory();
  return memory != 0 && n > memory / per_row;
}

// The in-memory layout of one weights-file entry.
Ref lay_out(PyObject* entry) {
  Ref shape = getitem(entry, "shape");
  Ref data = getitem(entry, "data");
  const Py_ssize_t dims = length(shape);
  if (dims == 1) return data;
  if (dims != 2) return data;
  auto [rows_obj, cols_obj] = unpack2(shape);
  Ref rows_idx = Ref::steal(PyNumber_Index(rows_obj));
  const Py_ssize_t rows = PyLong_AsSsize_t(rows_idx);
  if (rows == -1 && PyErr_Occurred()) fail();
  if (rows_cannot_fit(rows)) {
    PyErr_NoMemory();
    fail();
  }
  Ref out = new_list();
  const bool plain = PyList_CheckExact(data.get()) && PyLong_CheckExact(cols_obj.get());
  long long cols = 0;
  int overflow = 0;
  if (plain) cols = PyLong_AsLongLongAndOverflow(cols_obj, &overflow);
  for (Py_ssize_t r = 0; r < rows; ++r) {
    if (plain && !overflow && cols >= 0 && cols < (1LL << 40) && r < (1LL << 22)) {
      list_append(out, Ref::steal(PyList_GetSlice(data, r * cols, (r + 1) * cols)));
      continue;
    }
    Ref r_obj = integer(r), r1_obj = integer(r + 1);
    Ref lo = Ref::steal(PyNumber_Multiply(r_obj, cols_obj));
    Ref hi = Ref::steal(PyNumber_Multiply(r1_obj, cols_obj));
    list_append(out, slice_of(data, lo, hi));
  }
  return out;
}

// The packed copies of an engine's weights, made once at construction. An
// analysis keeps its own reference: caller code it runs may rebuild the
// engine and replace them.
// The first layer's input half of the gate sums depends only on the token
// id: tabulated once for every row of the embedding table, for the
// character BiLSTM whose packed form it was made from.
struct TokenProjections {
  Ref bilstm;                     // keeps the BiLSTM, and so its packed form, alive
  const BiLstmPack* pack = nullptr;
  size_t width = 0;               // 4H
  core::DoubleBuffer fwd, bwd;    // embedding rows x 4H
};

struct EngineData {
  std::unique_ptr<PackedEmbedding> embedding;
  std::unique_ptr<TokenProjections> token_projections;
  std::unique_ptr<PackedHead> p2g, pos;
  std::vector<std::unique_ptr<PackedHead>> morpho;

  const PackedHead* find_morpho(PyObject* weight, PyObject* bias) const {
    for (const auto& h : morpho)
      if (h->matches(weight, bias)) return h.get();
    return nullptr;
  }
};

struct EnginePack : Payload {
  std::shared_ptr<EngineData> data = std::make_shared<EngineData>();
};

std::unique_ptr<PackedHead> pack_head(PyObject* self, PyObject* wname, PyObject* bname) {
  Ref w = attr_or_null(self, wname), b = attr_or_null(self, bname);
  if (!w || !b) return nullptr;
  auto h = std::make_unique<PackedHead>();
  if (!h->build(w, b)) return nullptr;
  return h;
}

void pack_engine(PyObject* self) {
  auto holder = std::make_unique<EnginePack>();
  EngineData* pack = holder->data.get();
  if (Ref table = attr_or_null(self, S.s_char_embedding)) {
    auto e = std::make_unique<PackedEmbedding>();
    if (e->build(table)) pack->embedding = std::move(e);
  }
  pack->p2g = pack_head(self, S.s_p2g_weight, S.s_p2g_bias);
  pack->pos = pack_head(self, S.s_pos_weight, S.s_pos_bias);
  Ref mw = attr_or_null(self, S.s_morpho_weights), mb = attr_or_null(self, S.s_morpho_biases);
  if (mw && mb && PyDict_CheckExact(mw.get()) && PyDict_CheckExact(mb.get())) {
    Py_ssize_t pos = 0;
    PyObject *key_raw, *w_raw;
    while (PyDict_Next(mw, &pos, &key_raw, &w_raw)) {
      // The look-up may run a key's `__eq__`, which may change either dict.
      Ref key = Ref::borrow(key_raw), w = Ref::borrow(w_raw);
      Ref b = Ref::borrow(PyDict_GetItemWithError(mb, key));
      if (!b) {
        PyErr_Clear();
        continue;
      }
      auto h = std::make_unique<PackedHead>();
      if (h->build(w, b)) pack->morpho.push_back(std::move(h));
    }
  }
  // An engine-built BiLSTM packs itself in _build_lstm; one put there by other
  // means is packed here so that analysis can run on it too. A BiLSTM's
  // packed form, once set, is never replaced.
  for (PyObject* name : {S.s_char_bilstm, S.s_word_bilstm}) {
    Ref b = attr_or_null(self, name);
    if (b && PyObject_TypeCheck(b.get(), reinterpret_cast<PyTypeObject*>(S.bilstm_type)) &&
        !get_payload<BiLstmPack>(b)) {
      auto bp = std::make_unique<BiLstmPack>();
      // Building runs caller code, which may have packed `b` meanwhile.
      if (bp->build(b) && !get_payload<BiLstmPack>(b)) set_payload(b, bp.release());
    }
  }
  if (Ref b = attr_or_null(self, S.s_char_bilstm); b && pack->embedding) {
    const BiLstmPack* lstm = get_payload<BiLstmPack>(b);
    const PackedEmbedding& emb = *pack->embedding;
    // The table is a cache: a file with many (even empty) embedding rows and
    // a large hidden size must not make construction allocate without bound.
    constexpr size_t kMaxTableEntries = size_t(1) << 24;
    const size_t width = lstm ? 4 * static_cast<size_t>(lstm->hidden) : 0;
    if (lstm && lstm->layers > 0 && lstm->fwd[0].d.input <= emb.cols && lstm->bwd[0].d.input <= emb.cols &&
        (width == 0 || emb.rows <= kMaxTableEntries / width)) {
      auto tp = std::make_unique<TokenProjections>();
      tp->bilstm = b;
      tp->pack = lstm;
      tp->width = 4 * static_cast<size_t>(lstm->hidden);
      tp->fwd.resize(emb.rows * tp->width);
      tp->bwd.resize(emb.rows * tp->width);
      core::linear_rows(lstm->fwd[0].d.w_ih, emb.data.data(), emb.rows, emb.cols, tp->fwd.data(), tp->width);
      core::linear_rows(lstm->bwd[0].d.w_ih, emb.data.data(), emb.rows, emb.cols, tp->bwd.data(), tp->width);
      pack->token_projections = std::move(tp);
    }
  }
  set_payload(self, holder.release());
}

Ref engine_init(Args& a) {
  PyObject* self = a[0];
  PyObject* weights_path = a[1];
  PyObject* vocab_path = a[2];
  log_message("info", "Loading P2G pure-Python model from %s", weights_path);
  Ref vocab = json_load_path(vocab_path);
  Ref config = getitem(vocab, "config");
  if (PyObject_SetAttr(self, S.s_config, config) < 0) fail();
  Ref vocabs = getitem(vocab, "vocabs");
  Ref char2idx = getitem(vocabs, "char2idx");
  if (PyObject_SetAttr(self, S.s_char2idx, char2idx) < 0) fail();
  Ref idx2p2g = invert_ids(getitem(vocabs, "p2g_label2idx"));
  if (PyObject_SetAttr(self, S.s_idx2p2g, idx2p2g) < 0) fail();
  Ref idx2pos = invert_ids(getitem(vocabs, "pos2idx"));
  if (PyObject_SetAttr(self, S.s_idx2pos, idx2pos) < 0) fail();
  Ref idx2morpho = new_dict();
  if (PyObject_SetAttr(self, S.s_idx2morpho, idx2morpho) < 0) fail();
  Ref morpho_vocabs = getitem(vocabs, "morpho_vocabs");
  {
    Ref items = call_method(morpho_vocabs, "items");
    Ref it = Ref::steal(PyObject_GetIter(items));
    while (Ref pair = Ref::steal_or_null(PyIter_Next(it))) {
      auto [feat, values] = unpack2(pair);
      setitem(idx2morpho, feat, invert_ids(values));
    }
    if (PyErr_Occurred()) fail();
  }
  vocab = Ref();
  Ref raw = json_load_path(weights_path);
  Ref weights = new_dict();
  if (PyObject_SetAttr(self, S.s_weights, weights) < 0) fail();
  {
    Ref items = call_method(raw, "items");
    Ref it = Ref::steal(PyObject_GetIter(items));
    while (Ref pair = Ref::steal_or_null(PyIter_Next(it))) {
      auto [name, entry] = unpack2(pair);
      setitem(weights, name, lay_out(entry));
    }
    if (PyErr_Occurred()) fail();
  }
  raw = Ref();
  call_method0(self, S.s_build_model, {});
  pack_engine(self);
  return none();
}

Ref engine_get(Args& a) { return getitem_obj(getattr(a[0], S.s_weights), a[1]); }

Ref engine_build_lstm(Args& a) {
  PyObject* self = a[0];
  Ref num_layers = int_rule(a[2], "num_layers");
  Ref hidden = int_rule(a[3], "hidden_size");
  if (!PyUnicode_CheckExact(a[1])) raise_arg_type("prefix", &PyUnicode_Type, a[1]);
  PyObject* prefix = a[1];
  Ref cells_fwd = new_list(), cells_bwd = new_list();
  const char* parts[4] = {".weight_ih_l", ".weight_hh_l", ".bias_ih_l", ".bias_hh_l"};
  int overflow = 0;
  long long layers = PyLong_AsLongLongAndOverflow(num_layers, &overflow);
  if (layers == -1 && PyErr_Occurred()) fail();
  // range() of a count too large for 64 bits still starts at 0; a missing
  // tensor ends it long before.
  if (overflow > 0) layers = LLONG_MAX;
  for (long long k = 0; k < layers; ++k) {
    for (int dir = 0; dir < 2; ++dir) {
      Ref tensors[4];
      for (int p = 0; p < 4; ++p) {
        std::string suffix = std::string(parts[p]) + std::to_string(k) + (dir ? "_reverse" : "");
        Ref name = Ref::steal(PyUnicode_Concat(prefix, str(suffix)));
        tensors[p] = call_method0(self, S.s_get, {name});
      }
      Ref cell = call(global(S.s_lstm_cell), {tensors[0], tensors[1], tensors[2], tensors[3], hidden});
      list_append(dir ? cells_bwd : cells_fwd, cell);
    }
  }
  Ref bilstm = call(global(S.s_bilstm), {cells_fwd, cells_bwd, hidden});
  // A `_BiLSTM` global may hand back an object that is already packed, whose
  // packed form may be in use further up the stack: it is kept.
  if (PyObject_TypeCheck(bilstm.get(), reinterpret_cast<PyTypeObject*>(S.bilstm_type)) &&
      !get_payload<BiLstmPack>(bilstm)) {
    auto pack = std::make_unique<BiLstmPack>();
    if (pack->build(bilstm) && !get_payload<BiLstmPack>(bilstm)) set_payload(bilstm, pack.release());
  }
  return bilstm;
}

Ref engine_build_model(Args& a) {
  PyObject* self = a[0];
  auto set = [&](PyObject* name, const Ref& v) {
    if (PyObject_SetAttr(self, name, v) < 0) fail();
  };
  set(S.s_char_embedding, call_method0(self, S.s_get, {str("char_embedding.weight")}));
  {
    Ref layers = getitem(getattr(self, S.s_config), "char_num_layers");
    Ref hidden = getitem(getattr(self, S.s_config), "char_hidden_dim");
    set(S.s_char_bilstm, call_method0(self, S.s_build_lstm, {str("char_lstm"), layers, hidden}));
  }
  set(S.s_p2g_weight, call_method0(self, S.s_get, {str("p2g_head.weight")}));
  set(S.s_p2g_bias, call_method0(self, S.s_get, {str("p2g_head.bias")}));
  {
    Ref layers = call_method(getattr(self, S.s_config), "get", {str("word_num_layers"), integer(1)});
    Ref hidden = getitem(getattr(self, S.s_config), "word_hidden_dim");
    set(S.s_word_bilstm, call_method0(self, S.s_build_lstm, {str("word_lstm"), layers, hidden}));
  }
  set(S.s_pos_weight, call_method0(self, S.s_get, {str("pos_head.weight")}));
  set(S.s_pos_bias, call_method0(self, S.s_get, {str("pos_head.bias")}));
  Ref mw = new_dict(), mb = new_dict();
  set(S.s_morpho_weights, mw);
  set(S.s_morpho_biases, mb);
  Ref it = Ref::steal(PyObject_GetIter(getattr(self, S.s_idx2morpho)));
  Ref prefix = str("morpho_heads."), wsuf = str(".weight"), bsuf = str(".bias");
  while (Ref feat = Ref::steal_or_null(PyIter_Next(it))) {
    Ref base = Ref::steal(PyNumber_Add(prefix, feat));
    setitem(mw, feat, call_method0(self, S.s_get, {Ref::steal(PyNumber_Add(base, wsuf))}));
    setitem(mb, feat, call_method0(self, S.s_get, {Ref::steal(PyNumber_Add(base, bsuf))}));
  }
  if (PyErr_Occurred()) fail();
  return none();
}

Ref linear_impl(PyObject* x, PyObject* weight, PyObject* bias) {
  return call_fn(kAdd, call_fn(kMatvec, weight, x), bias);
}

Ref engine_linear(Args& a) { return linear_impl(a[1], a[2], a[3]); }

struct Encoded {
  Ref char_ids, starts, ends;  // as `_encode_sentence` returns them
  bool own = false;            // made here: lists of exact ints
  std::vector<int64_t> s, e;   // when own
};

Encoded encode_own(PyObject* self, PyObject* ipa_words) {
  CharacterSequence seq = build_character_sequence(*S.names, ipa_words);
  Encoded out;
  out.char_ids = lookup_char_ids(*S.names, seq.tokens, getattr(self, S.s_char2idx));
  out.starts = new_list(static_cast<Py_ssize_t>(seq.starts.size()));
  out.ends = new_list(static_cast<Py_ssize_t>(seq.ends.size()));
  for (size_t w = 0; w < seq.starts.size(); ++w) {
    list_set(out.starts, static_cast<Py_ssize_t>(w), integer(seq.starts[w]));
    list_set(out.ends, static_cast<Py_ssize_t>(w), integer(seq.ends[w]));
  }
  out.own = true;
  out.s = std::move(seq.starts);
  out.e = std::move(seq.ends);
  return out;
}

Ref engine_encode(Args& a) {
  Encoded e = encode_own(a[0], a[1]);
  return tuple({e.char_ids, e.starts, e.ends});
}

// `self._encode_sentence(ipa_words)` unpacked into three values.
Encoded encode(PyObject* self, PyObject* ipa_words) {
  if (resolves_to(self, S.s_encode, S.own_encode)) return encode_own(self, ipa_words);
  Ref res = call_method0(self, S.s_encode, {ipa_words});
  std::vector<Ref> v = unpack(res, 3);
  Encoded out;
  out.char_ids = v[0];
  out.starts = v[1];
  out.ends = v[2];
  return out;
}

// Everything one analysis call needs, read at call time.
struct Call {
  PyObject* self;
  std::shared_ptr<const EngineData> pack;  // may be null
  bool fast_fns;        // list functions and `_linear` are the module's own
  Encoded enc;
  size_t n_words = 0;
  Rows char_out;
};

// `self._linear(x, weight, bias)` through the instance.
Ref call_linear(PyObject* self, PyObject* x, PyObject* weight, PyObject* bias) {
  if (resolves_to(self, S.s_linear, S.own_linear)) {
    require_list(x, "x");
    require_list(weight, "weight");
    require_list(bias, "bias");
    return linear_impl(x, weight, bias);
  }
  return call_method0(self, S.s_linear, {x, weight, bias});
}

// Whether the list functions and `_linear` are still the module's own, read
// anew wherever caller code may have run since the last reading (an encoding
// mapping's `get`, a replaced `reconstruct_ortho`, an inverse's `get`).
bool own_functions(PyObject* self) { return list_functions_own() && resolves_to(self, S.s_linear, S.own_linear); }

// Steps 3 to 5 of an analysis: encode, embed, character BiLSTM.
void char_level(Call& c, PyObject* ipa_words) {
  c.enc = encode(c.self, ipa_words);
  c.fast_fns = own_functions(c.self);
  c.n_words = static_cast<size_t>(PyList_GET_SIZE(ipa_words));
  Ref table = getattr(c.self, S.s_char_embedding);
  // Packed route: ids that index the packed table, a BiLSTM that can run packed.
  if (c.fast_fns && c.pack && c.pack->embedding && c.pack->embedding->w.matches(table) &&
      PyList_CheckExact(c.enc.char_ids.get())) {
    const PackedEmbedding& emb = *c.pack->embedding;
    const Py_ssize_t T = PyList_GET_SIZE(c.enc.char_ids.get());
    std::vector<size_t> rows(static_cast<size_t>(T));
    bool ok = true;
    for (Py_ssize_t t = 0; t < T && ok; ++t) {
      PyObject* id = PyList_GET_ITEM(c.enc.char_ids.get(), t);
      if (!(PyLong_CheckExact(id) || PyBool_Check(id))) {
        ok = false;
        break;
      }
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
      long long n = static_cast<long long>(emb.rows);
      if (overflow || v >= n || v < -n) ok = false;
      else rows[static_cast<size_t>(t)] = static_cast<size_t>(v < 0 ? v + n : v);
    }
    Ref bilstm = getattr(c.self, S.s_char_bilstm);
    std::unique_ptr<BiLstmPack> scratch;
    const BiLstmPack* lstm = ok ? usable_pack(bilstm, scratch) : nullptr;
    if (lstm && lstm->accepts_width(emb.cols)) {
      const TokenProjections* tp = c.pack->token_projections.get();
      if (tp && tp->pack == lstm) {
        // The first layer reads its gate inputs from the token table.
        std::vector<const double*> pf(static_cast<size_t>(T)), pb(static_cast<size_t>(T));
        for (size_t t = 0; t < static_cast<size_t>(T); ++t) {
          pf[t] = tp->fwd.data() + rows[t] * tp->width;
          pb[t] = tp->bwd.data() + rows[t] * tp->width;
        }
        lstm->run(nullptr, static_cast<size_t>(T), 0, c.char_out.buf, pf.data(), pb.data());
        c.char_out.set_packed(static_cast<size_t>(T), lstm->output_width(emb.cols));
        return;
      }
      core::DoubleBuffer x;
      x.resize(static_cast<size_t>(T) * emb.cols);
      for (size_t t = 0; t < static_cast<size_t>(T) && emb.cols > 0; ++t)  // no copy from empty rows
        std::memcpy(x.data() + t * emb.cols, emb.data.data() + rows[t] * emb.cols, emb.cols * sizeof(double));
      if (lstm->layers == 0) {
        c.char_out.buf = std::move(x);
      } else {
        lstm->run(x.data(), static_cast<size_t>(T), emb.cols, c.char_out.buf);
      }
      c.char_out.set_packed(static_cast<size_t>(T), lstm->output_width(emb.cols));
      return;
    }
  }
  // Literal route.
  Ref emb = new_list();
  Ref it = Ref::steal(PyObject_GetIter(c.enc.char_ids));
  while (Ref id = Ref::steal_or_null(PyIter_Next(it))) {
    list_append(emb, Ref::steal(PySequence_List(getitem_obj(table, id))));
  }
  if (PyErr_Occurred()) fail();
  Ref bilstm = getattr(c.self, S.s_char_bilstm);
  c.char_out.py = call_method0(bilstm, S.s_forward, {emb});
  c.char_out.packed = false;
}

// The word's span as the analysis reads it.
std::pair<Py_ssize_t, Py_ssize_t> span(Call& c, size_t w) {
  if (c.enc.own) {
    // Caller code run while encoding (a `char2idx.get`, a token's hash) may
    // have lengthened `ipa_words`: as `word_starts[w]` would, that fails.
    if (w >= c.enc.s.size()) index_error();
    return {c.enc.s[w], c.enc.e[w]};
  }
  Ref wi = integer(static_cast<long long>(w));
  Py_ssize_t s = as_index(getitem_obj(c.enc.starts, wi));
  Ref e_obj = getitem_obj(c.enc.ends, wi);
  Ref e1 = Ref::steal(PyNumber_Add(e_obj, Ref(integer(1))));
  Py_ssize_t e = as_index(e1) - 1;
  return {s, e};
}

// Logits of a head for packed rows, when the head is packed and fits.
bool packed_logits(const Call& c, const PackedHead* head, const Rows& rows, core::DoubleBuffer& out) {
  if (!c.fast_fns || !head || !rows.packed || head->m.rows() == 0 || head->m.cols() > rows.width) return false;
  out.resize(rows.n * head->m.rows());
  core::linear_rows(head->m, rows.buf.data(), rows.n, rows.width, out.data(), head->m.rows());
  return true;
}

PyObject* reconstruct_global(Ref& holder) {
  holder = global(S.s_reconstruct);
  return holder.get();
}

Ref reconstruct(PyObject* fn, PyObject* labels) {
  if (fn == S.own_reconstruct && PyList_CheckExact(labels)) return reconstruct_ortho_list(labels);
  return call(fn, {labels});
}

// Steps 7 to 11: word vectors, word BiLSTM, POS and morphology.
void word_level(Call& c, Ref& pos_out, Ref& morpho_out) {
  const size_t W = c.n_words;
  c.fast_fns = own_functions(c.self);
  Ref char_hidden = getitem(getattr(c.self, S.s_config), S.s_char_hidden_dim);
  Rows word_repr;
  bool repr_done = false;
  if (c.char_out.packed && c.enc.own && PyLong_CheckExact(char_hidden.get())) {
    int overflow = 0;
    long long split = PyLong_AsLongLongAndOverflow(char_hidden, &overflow);
    if (!overflow) {
      std::vector<int64_t> s(W), e(W);
      bool ok = true;
      for (size_t w = 0; w < W && ok; ++w) {
        auto [a, b] = span(c, w);
        ok = a >= 0 && b >= 0 && static_cast<size_t>(a) < c.char_out.n && static_cast<size_t>(b) < c.char_out.n;
        s[w] = a;
        e[w] = b;
      }
      if (ok) {
        const size_t width = c.char_out.width;
        word_repr.buf.resize(W * width);
        core::gather_word_vectors(c.char_out.buf.data(), width, width, core::slice_bound(split, width), s.data(),
                                  e.data(), W, word_repr.buf.data(), width);
        word_repr.set_packed(W, width);
        repr_done = true;
      }
    }
  }
  if (!repr_done) {
    PyObject* co = c.char_out.python();
    Ref list = new_list();
    for (size_t w = 0; w < W; ++w) {
      Ref wi = integer(static_cast<long long>(w));
      Ref e_row = getitem_obj(co, getitem_obj(c.enc.ends, wi));
      Ref fwd = slice_of(e_row, Py_None, char_hidden);
      Ref s_row = getitem_obj(co, getitem_obj(c.enc.starts, wi));
      Ref bwd = slice_of(s_row, char_hidden, Py_None);
      list_append(list, Ref::steal(PyNumber_Add(fwd, bwd)));
    }
    word_repr.py = list;
  }

  Rows word_out;
  Ref bilstm = getattr(c.self, S.s_word_bilstm);
  bool out_done = false;
  if (word_repr.packed && c.fast_fns) {
    std::unique_ptr<BiLstmPack> scratch;
    const BiLstmPack* lstm = usable_pack(bilstm, scratch);
    if (lstm && lstm->accepts_width(word_repr.width)) {
      if (lstm->layers == 0) {
        word_out.buf = std::move(word_repr.buf);
      } else {
        lstm->run(word_repr.buf.data(), W, word_repr.width, word_out.buf);
      }
      word_out.set_packed(W, lstm->output_width(word_repr.width));
      out_done = true;
    }
  }
  if (!out_done) word_out.py = call_method0(bilstm, S.s_forward, {word_repr.python()});

  // One head over every word: packed when the head and the word outputs are,
  // else word by word through `_linear`, reading the head's tensors after the
  // word's vector as the interpreter would.
  auto head_values = [&](auto&& fetch, const PackedHead* head, PyObject* inverse, PyObject* fallback) -> Ref {
    Ref values = new_list();
    core::DoubleBuffer logits;
    // Decoding through an inverse other than a dict runs its `get`, which may
    // change what the next word reads: word by word then.
    c.fast_fns = own_functions(c.self);
    if (word_out.packed && W > 0 && PyDict_CheckExact(inverse)) {
      auto [weight, bias] = fetch();
      if (head && head->matches(weight, bias) && packed_logits(c, head, word_out, logits)) {
        const size_t C = head->m.rows();
        for (size_t w = 0; w < W; ++w) {
          size_t id = core::argmax_first(logits.data() + w * C, C);
          list_append(values, decode_index(*S.names, inverse, static_cast<long long>(id), fallback));
        }
        return values;
      }
    }
    PyObject* wo = word_out.python();
    for (size_t w = 0; w < W; ++w) {
      Ref x = getitem_obj(wo, integer(static_cast<long long>(w)));
      auto [weight, bias] = fetch();
      Ref logits_obj = call_linear(c.self, x, weight, bias);
      Ref id = call_fn(kArgmax, logits_obj);
      list_append(values, decode_id(*S.names, inverse, id, fallback));
    }
    return values;
  };

  {
    Ref idx2pos = getattr(c.self, S.s_idx2pos);
    auto fetch = [&]() { return std::make_pair(getattr(c.self, S.s_pos_weight), getattr(c.self, S.s_pos_bias)); };
    pos_out = head_values(fetch, c.pack ? c.pack->pos.get() : nullptr, idx2pos, S.names->nom);
  }
  morpho_out = new_dict();
  Ref idx2morpho = getattr(c.self, S.s_idx2morpho);
  Ref items = call_method(idx2morpho, "items");
  Ref it = Ref::steal(PyObject_GetIter(items));
  while (Ref pair = Ref::steal_or_null(PyIter_Next(it))) {
    auto [feat, inverse] = unpack2(pair);
    auto fetch = [&]() {
      return std::make_pair(getitem_obj(getattr(c.self, S.s_morpho_weights), feat),
                            getitem_obj(getattr(c.self, S.s_morpho_biases), feat));
    };
    const PackedHead* head = nullptr;
    if (c.pack && word_out.packed) {
      auto [weight, bias] = fetch();
      head = c.pack->find_morpho(weight, bias);
    }
    setitem(morpho_out, feat, head_values(fetch, head, inverse, S.names->absent));
  }
  if (PyErr_Occurred()) fail();
}

Call begin_call(PyObject* self) {
  EnginePack* holder = get_payload<EnginePack>(self);
  Call c{self, holder ? holder->data : nullptr, false, {}, 0, {}};
  return c;
}

// The P2G logits of every token, when they can be computed packed.
bool p2g_logits_packed(Call& c, core::DoubleBuffer& logits, size_t& n_classes) {
  if (!c.pack || !c.pack->p2g) return false;
  Ref w = getattr(c.self, S.s_p2g_weight), b = getattr(c.self, S.s_p2g_bias);
  if (!c.pack->p2g->matches(w, b)) return false;
  if (!packed_logits(c, c.pack->p2g.get(), c.char_out, logits)) return false;
  n_classes = c.pack->p2g->m.rows();
  return true;
}

// The packed logits still serve the next word: caller code run for the words
// before it may have replaced a list function, `_linear` or a P2G tensor.
bool p2g_still_packed(Call& c) {
  c.fast_fns = own_functions(c.self);
  if (!c.fast_fns) return false;
  Ref w = attr_or_null(c.self, S.s_p2g_weight), b = attr_or_null(c.self, S.s_p2g_bias);
  return w && b && c.pack->p2g->matches(w, b);
}

Ref engine_analyser(Args& a) {
  PyObject* self = a[0];
  PyObject* ipa_words = a[1];
  log_message("debug", "analyser() called with %s IPA words", integer(PyList_GET_SIZE(ipa_words)));
  if (PyList_GET_SIZE(ipa_words) == 0) return empty_analysis(*S.names, false);
  Call c = begin_call(self);
  char_level(c, ipa_words);

  Ref ortho = new_list();
  core::DoubleBuffer logits;
  size_t C = 0;
  bool packed = p2g_logits_packed(c, logits, C);
  for (size_t w = 0; w < c.n_words; ++w) {
    if (packed && w > 0) packed = p2g_still_packed(c);
    auto [s, e] = span(c, w);
    Ref labels = new_list();
    Ref idx2p2g = getattr(self, S.s_idx2p2g);
    // An inverse other than a dict runs its `get` between positions.
    if (packed && PyDict_CheckExact(idx2p2g.get()) && s >= 0 && (e < s || static_cast<size_t>(e) < c.char_out.n)) {
      for (Py_ssize_t i = s; i <= e; ++i) {
        size_t id = core::argmax_first(logits.data() + static_cast<size_t>(i) * C, C);
        list_append(labels, decode_index(*S.names, idx2p2g, static_cast<long long>(id), S.names->cont));
      }
    } else {
      PyObject* co = c.char_out.python();
      for (Py_ssize_t i = s; i <= e; ++i) {
        Ref x = getitem_obj(co, integer(i));
        // Read at each position: a caller's `_linear` may replace them.
        Ref pw = getattr(self, S.s_p2g_weight), pb = getattr(self, S.s_p2g_bias);
        Ref row = call_linear(self, x, pw, pb);
        Ref id = call_fn(kArgmax, row);
        list_append(labels, decode_id(*S.names, idx2p2g, id, S.names->cont));
      }
    }
    Ref holder;
    list_append(ortho, reconstruct(reconstruct_global(holder), labels));
  }
  Ref pos, morpho;
  word_level(c, pos, morpho);
  return analysis_result(*S.names, ipa_words, ortho, pos, morpho);
}

// A row of logits as doubles: exact floats are read as they are; any other
// entry makes the softmax go through the interpreter's numbers.
bool doubles_of(PyObject* row, std::vector<double>& out) {
  if (!PyList_CheckExact(row)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(row);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(row, i);
    if (!PyFloat_CheckExact(v)) return false;
    out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(v);
  }
  return true;
}

// The softmax of a row of logits that are not all floats: max(), then
// math.exp(v - m), the sum from 0 left to right, each divided by it.
std::vector<double> softmax_objects(PyObject* row) {
  Ref it = Ref::steal(PyObject_GetIter(row));
  std::vector<Ref> vals;
  while (Ref v = Ref::steal_or_null(PyIter_Next(it))) vals.push_back(v);
  if (PyErr_Occurred()) fail();
  if (vals.empty()) raise(PyExc_ValueError, "max() arg is an empty sequence");
  Ref m = vals[0];
  for (size_t i = 1; i < vals.size(); ++i) {
    int gt = PyObject_RichCompareBool(vals[i], m, Py_GT);
    if (gt < 0) fail();
    if (gt) m = vals[i];
  }
  std::vector<double> e(vals.size());
  for (size_t i = 0; i < vals.size(); ++i) e[i] = py_exp(Ref::steal(PyNumber_Subtract(vals[i], m)));
  double s = 0.0;
  for (double v : e) s = s + v;
  if (s == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
  for (double& v : e) v = v / s;
  return e;
}

// `probs[idx]` with list indexing rules, for an index that `_argmax` gave.
double prob_at(const std::vector<double>& probs, PyObject* idx) {
  if (!PyIndex_Check(idx))
    raise(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(idx)->tp_name);
  Py_ssize_t i = PyNumber_AsSsize_t(idx, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) fail();
  const Py_ssize_t n = static_cast<Py_ssize_t>(probs.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) index_error();
  return probs[static_cast<size_t>(i)];
}

Ref engine_analyser_alt(Args& a) {
  PyObject* self = a[0];
  Ref k = int_rule(a[2], "k");
  PyObject* ipa_words = a[1];
  require_list(ipa_words, "ipa_words");
  if (PyList_GET_SIZE(ipa_words) == 0) return empty_analysis(*S.names, true);
  Call c = begin_call(self);
  char_level(c, ipa_words);

  Ref ortho = new_list(), alternatives = new_list(), confiance = new_list();
  core::DoubleBuffer logits;
  size_t C = 0;
  bool packed = p2g_logits_packed(c, logits, C);
  for (size_t w = 0; w < c.n_words; ++w) {
    if (packed && w > 0) packed = p2g_still_packed(c);
    auto [s, e] = span(c, w);
    // Unsigned: spans from a caller's `_encode_sentence` may be far apart.
    size_t n_pos = e >= s ? static_cast<size_t>(e) - static_cast<size_t>(s) + 1 : 0;
    std::vector<std::vector<double>> probs;
    std::vector<double> top1;
    Ref labels = new_list();
    Ref idx2p2g = getattr(self, S.s_idx2p2g);
    size_t n_classes = C;
    if (packed && s >= 0 && (e < s || static_cast<size_t>(e) < c.char_out.n)) {
      probs.resize(n_pos);
      top1.resize(n_pos);
      for (size_t p = 0; p < n_pos; ++p) {
        const double* row = logits.data() + (static_cast<size_t>(s) + p) * C;
        probs[p].resize(C);
        core::softmax_row(row, C, probs[p].data());
      }
      for (size_t p = 0; p < n_pos; ++p) {
        const double* row = logits.data() + (static_cast<size_t>(s) + p) * C;
        size_t id = core::argmax_first(row, C);
        list_append(labels, decode_index(*S.names, idx2p2g, static_cast<long long>(id), S.names->cont));
        top1[p] = probs[p][id];
      }
    } else {
      PyObject* co = c.char_out.python();
      std::vector<Ref> rows;
      for (size_t p = 0; p < n_pos; ++p) {
        Ref x = getitem_obj(co, integer(s + static_cast<Py_ssize_t>(p)));
        Ref pw = getattr(self, S.s_p2g_weight), pb = getattr(self, S.s_p2g_bias);
        rows.push_back(call_linear(self, x, pw, pb));
      }
      probs.resize(n_pos);
      top1.resize(n_pos);
      for (size_t p = 0; p < n_pos; ++p) {
        if (!doubles_of(rows[p], probs[p])) {
          probs[p] = softmax_objects(rows[p]);
          continue;
        }
        if (probs[p].empty()) raise(PyExc_ValueError, "max() arg is an empty sequence");
        std::vector<double> l = probs[p];
        core::softmax_row(l.data(), l.size(), probs[p].data());
      }
      for (size_t p = 0; p < n_pos; ++p) {
        Ref id = call_fn(kArgmax, rows[p]);
        list_append(labels, decode_id(*S.names, idx2p2g, id, S.names->cont));
        top1[p] = prob_at(probs[p], id);
      }
    }
    Ref holder;
    PyObject* rebuild = reconstruct_global(holder);
    Ref ortho_top1 = reconstruct(rebuild, labels);
    list_append(ortho, ortho_top1);
    const double conf = word_confidence(top1);
    list_append(confiance, flt(conf));

    // Rows differ in length only when a caller's own `_linear` makes them so.
    std::vector<const double*> row_ptrs(n_pos);
    std::vector<size_t> row_sizes(n_pos);
    for (size_t p = 0; p < n_pos; ++p) {
      row_ptrs[p] = probs[p].data();
      row_sizes[p] = probs[p].size();
    }
    WordAlternativesInput in;
    in.names = S.names;
    in.n_pos = n_pos;
    in.n_classes = n_classes;
    in.rows_d = row_ptrs.data();
    in.row_sizes = row_sizes.data();
    in.word_labels = labels;
    in.ortho_top1 = ortho_top1;
    in.confiance = conf;
    in.idx2p2g = idx2p2g;
    in.reconstruct = rebuild;
    in.k = k;
    in.top1_prob = top1.data();
    in.order = core::WindowOrder::StableDescending;
    Ref word_alts = word_alternatives(in);
    list_append(alternatives, word_alts);
  }
  Ref pos, morpho;
  word_level(c, pos, morpho);
  return analysis_result(*S.names, ipa_words, ortho, pos, morpho, alternatives, confiance);
}

// ================================================================ surface ==

const FunctionSpec kDotSpec = {
    "_dot", py_dot, {{"a", Type::List}, {"b", Type::List}}, "float",
    "Dot product of `a` and `b` over the entries of `a`: a sum from 0.0 in index\n"
    "order, each product rounded before it is added."};
const FunctionSpec kAddSpec = {"_add", py_add, {{"a", Type::List}, {"b", Type::List}}, "list",
                               "A new list: entry i is a[i] + b[i], for each index of `a`."};
const FunctionSpec kMulSpec = {"_mul", py_mul, {{"a", Type::List}, {"b", Type::List}}, "list",
                               "A new list: entry i is a[i] * b[i], for each index of `a`."};
const FunctionSpec kSigmoidSpec = {
    "_sigmoid", py_sigmoid, {{"x", Type::List}}, "list",
    "The logistic function of each entry, its argument clamped to [-500.0, 500.0]\n"
    "(a NaN becomes 500.0)."};
const FunctionSpec kTanhSpec = {"_tanh", py_tanh_fn, {{"x", Type::List}}, "list",
                                "The hyperbolic tangent of each entry."};
const FunctionSpec kMatvecSpec = {"_matvec", py_matvec, {{"mat", Type::List}, {"vec", Type::List}}, "list",
                                  "One `_dot(row, vec)` per row of `mat`."};
const FunctionSpec kArgmaxSpec = {
    "_argmax", py_argmax, {{"x", Type::List}}, "int",
    "Index of the first largest entry (ties and NaN never take over)."};

const std::vector<FunctionSpec> kCellMethods = {
    {"__init__",
     cell_init,
     {{"self"},
      {"weight_ih", Type::Any, {}, false, "list"},
      {"weight_hh", Type::Any, {}, false, "list"},
      {"bias_ih", Type::Any, {}, false, "list"},
      {"bias_hh", Type::Any, {}, false, "list"},
      {"hidden_size", Type::Any, {}, false, "int"}},
     "None",
     nullptr},
    {"forward",
     cell_forward,
     {{"self"}, {"x", Type::List}, {"h", Type::List}, {"c", Type::List}},
     "tuple[list, list]",
     "One time step: returns (h_new, c_new) from input `x` and state (`h`, `c`)."},
};

const std::vector<FunctionSpec> kBiLstmMethods = {
    {"__init__",
     bilstm_init,
     {{"self"},
      {"cells_fwd", Type::Any, {}, false, "list"},
      {"cells_bwd", Type::Any, {}, false, "list"},
      {"hidden_size", Type::Any, {}, false, "int"}},
     "None",
     nullptr},
    {"forward",
     bilstm_forward,
     {{"self"}, {"x_seq", Type::List}},
     "list",
     "Runs every layer over `x_seq` in both directions; returns the last layer's\n"
     "outputs (forward state then backward state at each step)."},
};

const std::vector<FunctionSpec> kEngineMethods = {
    {"__init__",
     engine_init,
     {{"self"},
      {"weights_path", Type::Any, {}, false, "str | Path"},
      {"vocab_path", Type::Any, {}, false, "str | Path"}},
     "None",
     nullptr},
    {"_get", engine_get, {{"self"}, {"name", Type::Str}}, "Any", "The stored tensor named `name`."},
    {"_build_lstm",
     engine_build_lstm,
     {{"self"},
      {"prefix", Type::Any, {}, false, "str"},
      {"num_layers", Type::Any, {}, false, "int"},
      {"hidden_size", Type::Any, {}, false, "int"}},
     "_BiLSTM",
     "A stacked bidirectional LSTM from the tensors named after `prefix`."},
    {"_build_model", engine_build_model, {{"self"}}, "None",
     "Sets the embedding, the two BiLSTMs and the heads from the stored tensors."},
    {"_linear",
     engine_linear,
     {{"self"}, {"x", Type::List}, {"weight", Type::List}, {"bias", Type::List}},
     "list",
     "One dense layer: `_add(_matvec(weight, x), bias)`."},
    {"_encode_sentence",
     engine_encode,
     {{"self"}, {"ipa_words", Type::List}},
     "tuple[list[int], list[int], list[int]]",
     "Token ids of the sentence's character sequence and each word's first and\n"
     "last token positions."},
    {"analyser",
     engine_analyser,
     {{"self"}, {"ipa_words", Type::List, {}, false, "list[str]"}},
     "dict[str, Any]",
     "Spelling, POS tag and morphology of every word of `ipa_words`."},
    {"analyser_avec_alternatives",
     engine_analyser_alt,
     {{"self"}, {"ipa_words", Type::Any, {}, false, "list[str]"}, {"k", Type::Any, Default::of(5), false, "int"}},
     "dict[str, Any]",
     "As `analyser`, plus per word a confidence and up to `k` spelling\n"
     "alternatives with their scores, best first."},
};

const ClassSpec kCellClass = {"_LSTMCell", "One direction of one LSTM layer over plain lists.", &kCellMethods};
const ClassSpec kBiLstmClass = {"_BiLSTM", "A stack of bidirectional LSTM layers over plain lists.",
                                &kBiLstmMethods};
const ClassSpec kEngineClass = {
    "PureInferenceEngine",
    "The P2G network run with nothing but the interpreter's lists and numbers.\n\n"
    "PureInferenceEngine(weights_path, vocab_path), for example with\n"
    "\"modeles/unifie_p2g_weights.json\" and \"modeles/unifie_p2g_vocab.json\".",
    &kEngineMethods};

void init_state(PyObject* m) {
  S.globals = Ref::borrow(PyModule_GetDict(m)).release();  // kept for the life of the process
  for (int f = 0; f < kFnCount; ++f) S.fn_names[f] = intern(kFnNames[f]);
  S.s_forward = intern("forward");
  S.s_weight_ih = intern("weight_ih");
  S.s_weight_hh = intern("weight_hh");
  S.s_bias_ih = intern("bias_ih");
  S.s_bias_hh = intern("bias_hh");
  S.s_hidden_size = intern("hidden_size");
  S.s_cells_fwd = intern("cells_fwd");
  S.s_cells_bwd = intern("cells_bwd");
  S.s_num_layers = intern("num_layers");
  S.s_linear = intern("_linear");
  S.s_encode = intern("_encode_sentence");
  S.s_reconstruct = intern("reconstruct_ortho");
  S.s_logger = intern("logger");
  S.s_lstm_cell = intern("_LSTMCell");
  S.s_bilstm = intern("_BiLSTM");
  S.s_char_embedding = intern("char_embedding");
  S.s_char_bilstm = intern("char_bilstm");
  S.s_p2g_weight = intern("p2g_weight");
  S.s_p2g_bias = intern("p2g_bias");
  S.s_word_bilstm = intern("word_bilstm");
  S.s_pos_weight = intern("pos_weight");
  S.s_pos_bias = intern("pos_bias");
  S.s_morpho_weights = intern("morpho_weights");
  S.s_morpho_biases = intern("morpho_biases");
  S.s_idx2p2g = intern("idx2p2g");
  S.s_idx2pos = intern("idx2pos");
  S.s_idx2morpho = intern("idx2morpho");
  S.s_config = intern("config");
  S.s_char2idx = intern("char2idx");
  S.s_char_hidden_dim = intern("char_hidden_dim");
  S.s_get = intern("_get");
  S.s_build_lstm = intern("_build_lstm");
  S.s_build_model = intern("_build_model");
  S.s_weights = intern("weights");
  S.f500 = flt(500.0).release();
  S.fm500 = flt(-500.0).release();
  S.zero_list_item = flt(0.0).release();
}

PyObject* own_method(PyObject* type, const char* name) {
  PyObject* f = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), str(name));
  if (!f) raise(PyExc_SystemError, "missing method %s", name);
  return f;
}

void exec(PyObject* m, ModState& st) {
  {
    S.names = &st.names;
    init_state(m);
    add_object(m, "json", import("json"));
    add_object(m, "logging", import("logging"));
    add_object(m, "math", import("math"));
    add_object(m, "Path", getattr(import("pathlib"), "Path"));
    add_object(m, "Any", getattr(import("typing"), "Any"));
    {
      Ref etiquettes = import("talvero_p2g.utils.etiquettes");
      Ref fn = getattr_or_null(etiquettes, "reconstruct_ortho");
      if (!fn) {
        raise(PyExc_ImportError, "cannot import name 'reconstruct_ortho' from 'talvero_p2g.utils.etiquettes'");
      }
      S.own_reconstruct = fn.new_ref();
      add_object(m, "reconstruct_ortho", fn);
    }
    add_object(m, "logger", call(getattr(import("logging"), "getLogger"), {str("talvero_p2g.moteur_natif")}));
    const FunctionSpec* fns[kFnCount] = {&kDotSpec, &kAddSpec, &kMulSpec, &kSigmoidSpec,
                                         &kTanhSpec, &kMatvecSpec, &kArgmaxSpec};
    for (int f = 0; f < kFnCount; ++f) {
      add_function(m, *fns[f]);
      S.own_fn[f] = PyDict_GetItem(S.globals, S.fn_names[f]);
    }
    PyObject* cell = reinterpret_cast<PyObject*>(make_class(m, kCellClass));
    PyObject* bilstm = reinterpret_cast<PyObject*>(make_class(m, kBiLstmClass));
    PyObject* engine = reinterpret_cast<PyObject*>(make_class(m, kEngineClass));
    S.cell_type = Ref::borrow(cell).release();
    S.bilstm_type = Ref::borrow(bilstm).release();
    S.own_cell_forward = own_method(cell, "forward");
    S.own_bilstm_forward = own_method(bilstm, "forward");
    S.own_linear = own_method(engine, "_linear");
    S.own_encode = own_method(engine, "_encode_sentence");
    Py_INCREF(S.own_cell_forward);
    Py_INCREF(S.own_bilstm_forward);
    Py_INCREF(S.own_linear);
    Py_INCREF(S.own_encode);
    for (int f = 0; f < kFnCount; ++f) Py_INCREF(S.own_fn[f]);
  }
}

}  // namespace

PyMODINIT_FUNC PyInit_moteur_natif() {
  return init_module<ModState, exec>(
      "talvero_p2g.moteur_natif",
      "The native inference engine: the whole P2G network on plain lists of\n"
      "numbers, no numeric library.\n\n"
      "Model files, for example: \"modeles/unifie_p2g_weights.json\" (weights) and\n"
      "\"modeles/unifie_p2g_vocab.json\" (vocabulary).");
}
