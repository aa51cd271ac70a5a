// The seven list functions of talvero_p2g.moteur_natif (`_dot`, `_add`,
// `_mul`, `_sigmoid`, `_tanh`, `_matvec`, `_argmax`) and the engine's dense
// layer over them. Each applies the interpreter's arithmetic to each pair of
// entries; two exact floats go straight to double operations (no caller code
// can run then, so the lists cannot change under the loop).
#include <cmath>

#include "core/lstm_kernels.h"
#include "natif.h"

namespace talvero::natif {

// Raises the interpreter's own IndexError message, and never returns, so callers such as `at` need
// no path after it.
[[noreturn]] void index_error() { raise(PyExc_IndexError, "list index out of range"); }

namespace {
// 2**53: up to this magnitude every integer has an exact double, so converting an int within it
// loses nothing.
constexpr double kTwo53 = 9007199254740992.0;
}  // namespace

// Products of such numbers round the same whether the interpreter forms them
// on ints or on doubles.
bool exact_double(PyObject* o, double* out) {
  // An exact float is already a double, so it is taken as it stands.
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // A bool is an int to the interpreter, so it is read through the same long long conversion.
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A result of -1 with an error set means the conversion failed; the error is cleared so the
    // caller can take the slow route instead.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    // Too large for a long long, so it cannot be exact either.
    if (overflow) return false;
    double d = static_cast<double>(v);
    if (d > kTwo53 || d < -kTwo53) return false;
    *out = d;
    return true;
  }
  return false;
}

// Gives exp(x) as a double. std::exp runs first; only when it turns a non-NaN input into NaN, or a
// finite input into infinity (1000.0 gives inf), is `math.exp` called through the module global,
// so the interpreter's function decides that case.
double py_exp(const State& st, PyObject* x) {
  double d = PyFloat_AsDouble(x);
  if (d == -1.0 && PyErr_Occurred()) fail();
  double r = std::exp(d);
  if ((std::isnan(r) && !std::isnan(d)) || (std::isinf(r) && std::isfinite(d))) {
    Ref value = call(getattr(global(st, st.math), st.exp), {x});
    r = PyFloat_AsDouble(value);
    if (r == -1.0 && PyErr_Occurred()) fail();
  }
  return r;
}

namespace {

// Only the upper bound is checked, since every index here counts up from 0. So if `b` is shorter
// than `a`, an IndexError is raised, and any extra entries of `b` are ignored.
inline PyObject* at(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(list)) index_error();
  return PyList_GET_ITEM(list, i);
}

// `s` holds the running sum while it is an exact float. `acc` holds it as an object only while
// some sum is not one. For [2, 3]·[3, 4], 2*3 gives the int 6, then 0.0 + 6 gives 6.0, so `s`
// becomes 6.0 and `acc` is cleared again.
Ref list_dot(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyList_GET_SIZE(a);
  double s = 0.0;
  Ref acc;  // set while the running sum is not a float
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = at(a, i);
    PyObject* y = at(b, i);
    // With two floats and a float sum, doubles round exactly as the interpreter's float operations
    // would, and no caller code can run.
    if (!acc && PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
      double p = PyFloat_AS_DOUBLE(x) * PyFloat_AS_DOUBLE(y);
      s = s + p;
      continue;
    }
    Ref xr = Ref::borrow(x), yr = Ref::borrow(y);
    Ref prod = Ref::steal(PyNumber_Multiply(xr, yr));
    // A float product, such as int times float, folds straight into the double sum.
    if (!acc && PyFloat_CheckExact(prod.get())) {
      s = s + PyFloat_AS_DOUBLE(prod.get());
      continue;
    }
    // The sum so far becomes a float object, so `PyNumber_Add` sees the same left operand the
    // interpreter would.
    if (!acc) acc = flt(s);
    acc = Ref::steal(PyNumber_Add(acc, prod));
    if (PyFloat_CheckExact(acc.get())) {
      s = PyFloat_AS_DOUBLE(acc.get());
      acc = Ref();
    }
  }
  return acc ? acc : flt(s);
}

// `kAddOp` picks + or * at compile time. The length comes from `a`, and `at` raises if `b` runs
// out first.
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

// Exact floats go through `core::clamped_sigmoid`. Any other entry is clamped by the interpreter's
// own comparisons: a value not below 500 becomes 500, so a NaN lands there too, and a value not
// above -500 becomes -500. The result is then 1/(1+exp(-v)).
Ref list_sigmoid(const State& st, PyObject* x) {
  Ref out = new_list();
  // The size is read on every pass, because the comparisons may run caller code that changes the
  // list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
    PyObject* v = PyList_GET_ITEM(x, i);
    if (PyFloat_CheckExact(v)) {
      list_append(out, flt(core::clamped_sigmoid(PyFloat_AS_DOUBLE(v))));
      continue;
    }
    // Holding a reference keeps the entry alive even if comparison code removes it from the list.
    Ref val = Ref::borrow(v);
    int lt = PyObject_RichCompareBool(val, st.five_hundred, Py_LT);
    if (lt < 0) fail();
    if (!lt) val = Ref::borrow(st.five_hundred);
    int gt = PyObject_RichCompareBool(val, st.minus_five_hundred, Py_GT);
    if (gt < 0) fail();
    if (!gt) val = Ref::borrow(st.minus_five_hundred);
    Ref neg = Ref::steal(PyNumber_Negative(val));
    double e = py_exp(st, neg);
    list_append(out, flt(1.0 / (1.0 + e)));
  }
  return out;
}

Ref list_tanh(PyObject* x) {
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
    Ref v = Ref::borrow(PyList_GET_ITEM(x, i));
    // Non-floats convert through `PyFloat_AsDouble`. A return of -1.0 with an error set is a
    // failure, and fail() passes it on.
    double d = PyFloat_CheckExact(v.get()) ? PyFloat_AS_DOUBLE(v.get()) : PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) fail();
    list_append(out, flt(core::tanh_of(d)));
  }
  return out;
}

// `_dot` is looked up for every row, as the name in the loop would be: a
// row's numbers may run code that replaces it.
Ref list_matvec(const State& st, PyObject* mat, PyObject* vec) {
  Ref out = new_list();
  // The row is borrowed into a Ref so it survives any change `_dot` makes to `mat`.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mat); ++i) {
    Ref row = Ref::borrow(PyList_GET_ITEM(mat, i));
    list_append(out, call_list_fn(st, ListFn::Dot, find_list_fn(st, ListFn::Dot), row, vec));
  }
  return out;
}

// A list function's module global and the module's own function.
std::pair<PyObject*, PyObject*> name_and_own(const State& st, ListFn f) {
  // Each case pairs the module global's name with the function registered at import.
  switch (f) {
    case ListFn::Dot: return {st.dot, st.own_dot};
    case ListFn::Add: return {st.add, st.own_add};
    case ListFn::Mul: return {st.mul, st.own_mul};
    case ListFn::Sigmoid: return {st.sigmoid, st.own_sigmoid};
    case ListFn::Tanh: return {st.tanh, st.own_tanh};
    case ListFn::Matvec: return {st.matvec, st.own_matvec};
    case ListFn::Argmax: return {st.argmax, st.own_argmax};
  }
  // Reached only for a value outside the seven enumerators.
  return {nullptr, nullptr};
}

// A list function's own body, behind the argument tests of its declaration.
Ref run_own(const State& st, ListFn f, PyObject* a, PyObject* b) {
  // The checks name the parameters as the declarations do, so error messages match a call through
  // the interpreter.
  const bool pair = f == ListFn::Dot || f == ListFn::Add || f == ListFn::Mul;
  if (pair) {
    require_list(a, "a");
    require_list(b, "b");
  } else if (f == ListFn::Matvec) {
    require_list(a, "mat");
    require_list(b, "vec");
  } else {
    require_list(a, "x");
  }
  switch (f) {
    case ListFn::Dot: return list_dot(a, b);
    case ListFn::Add: return list_pairwise<true>(a, b);
    case ListFn::Mul: return list_pairwise<false>(a, b);
    case ListFn::Sigmoid: return list_sigmoid(st, a);
    case ListFn::Tanh: return list_tanh(a);
    case ListFn::Matvec: return list_matvec(st, a, b);
    case ListFn::Argmax: return list_argmax(a);
  }
  return none();
}

}  // namespace

// An empty list raises IndexError at `at(x, 0)`. Because the comparison is strictly >, [1.0, 3.0,
// 3.0] gives 1, and a NaN never replaces the best so far. A NaN at index 0 therefore stays.
Ref list_argmax(PyObject* x) {
  Ref best = Ref::borrow(at(x, 0));
  Py_ssize_t best_i = 0;
  const Py_ssize_t n = PyList_GET_SIZE(x);
  // `n` is read once. If comparison code shrinks the list, `at` raises.
  for (Py_ssize_t i = 1; i < n; ++i) {
    Ref v = Ref::borrow(at(x, i));
    int gt;
    if (PyFloat_CheckExact(v.get()) && PyFloat_CheckExact(best.get())) {
      gt = PyFloat_AS_DOUBLE(v.get()) > PyFloat_AS_DOUBLE(best.get());
    } else {
      gt = PyObject_RichCompareBool(v, best, Py_GT);
      if (gt < 0) fail();
    }
    if (gt) {
      best = v;
      best_i = i;
    }
  }
  return integer(best_i);
}

// `find_global` marks whether the global still resolves to the module's own function.
Found find_list_fn(const State& st, ListFn f) {
  const auto [name, own] = name_and_own(st, f);
  return find_global(st, name, own);
}

Ref call_list_fn(const State& st, ListFn f, const Found& found, PyObject* a, PyObject* b) {
  // An own function runs its body directly, with no interpreter call. Otherwise one or two
  // arguments are passed, depending on whether `b` is null.
  if (found.own()) return run_own(st, f, a, b);
  return b ? found.call({a, b}) : found.call({a});
}

// An empty set of functions gives true.
bool own_list_fns(const State& st, std::initializer_list<ListFn> fns) {
  for (ListFn f : fns)
    if (!find_list_fn(st, f).own()) return false;
  return true;
}

Ref linear_own(const State& st, PyObject* x, PyObject* weight, PyObject* bias) {
  require_list(x, "x");
  require_list(weight, "weight");
  require_list(bias, "bias");
  // `_add` is read before `_matvec`, as the expression reads them.
  Found add = find_list_fn(st, ListFn::Add);
  Found matvec = find_list_fn(st, ListFn::Matvec);
  // Computes the product before the sum, weight·x + bias, reusing the `Found` results taken above.
  Ref product = call_list_fn(st, ListFn::Matvec, matvec, weight, x);
  return call_list_fn(st, ListFn::Add, add, product, bias);
}

// --------------------------------------------------------------- surface ---

namespace {

// Argument bundles that `function<>` fills from the parameter specs below.
struct PairArgs {
  Arg a, b;
};
struct VectorArgs {
  Arg x;
};
struct MatvecArgs {
  Arg mat, vec;
};

Ref py_dot(const Call&, const PairArgs& a) { return list_dot(a.a, a.b); }
Ref py_add(const Call&, const PairArgs& a) { return list_pairwise<true>(a.a, a.b); }
Ref py_mul(const Call&, const PairArgs& a) { return list_pairwise<false>(a.a, a.b); }
Ref py_sigmoid(const Call& call, const VectorArgs& a) { return list_sigmoid(call.state<State>(), a.x); }
Ref py_tanh(const Call&, const VectorArgs& a) { return list_tanh(a.x); }
Ref py_matvec(const Call& call, const MatvecArgs& a) { return list_matvec(call.state<State>(), a.mat, a.vec); }
Ref py_argmax(const Call&, const VectorArgs& a) { return list_argmax(a.x); }

// Each spec gives the Python name, list-typed parameters, the return annotation and the docstring.
const FunctionSpec kDot = function<py_dot>(
    "_dot", {{&PairArgs::a, {"a", Type::List}}, {&PairArgs::b, {"b", Type::List}}}, "float",
    "Dot product of `a` and `b` over the entries of `a`: a sum from 0.0 in index\n"
    "order, each product rounded before it is added.");
const FunctionSpec kAdd =
    function<py_add>("_add", {{&PairArgs::a, {"a", Type::List}}, {&PairArgs::b, {"b", Type::List}}}, "list",
                     "A new list: entry i is a[i] + b[i], for each index of `a`.");
const FunctionSpec kMul =
    function<py_mul>("_mul", {{&PairArgs::a, {"a", Type::List}}, {&PairArgs::b, {"b", Type::List}}}, "list",
                     "A new list: entry i is a[i] * b[i], for each index of `a`.");
const FunctionSpec kSigmoid = function<py_sigmoid>(
    "_sigmoid", {{&VectorArgs::x, {"x", Type::List}}}, "list",
    "The logistic function of each entry, its argument clamped to [-500.0, 500.0]\n"
    "(a NaN becomes 500.0).");
const FunctionSpec kTanh = function<py_tanh>("_tanh", {{&VectorArgs::x, {"x", Type::List}}}, "list",
                                             "The hyperbolic tangent of each entry.");
const FunctionSpec kMatvec = function<py_matvec>(
    "_matvec", {{&MatvecArgs::mat, {"mat", Type::List}}, {&MatvecArgs::vec, {"vec", Type::List}}}, "list",
    "One `_dot(row, vec)` per row of `mat`.");
const FunctionSpec kArgmax =
    function<py_argmax>("_argmax", {{&VectorArgs::x, {"x", Type::List}}}, "int",
                        "Index of the first largest entry (ties and NaN never take over).");

}  // namespace

void register_list_functions(PyObject* m, State& st) {
  // The registered objects are kept in `State` so that `find_list_fn` can tell whether a global
  // still refers to them.
  st.own_dot = add_function(m, kDot);
  st.own_add = add_function(m, kAdd);
  st.own_mul = add_function(m, kMul);
  st.own_sigmoid = add_function(m, kSigmoid);
  st.own_tanh = add_function(m, kTanh);
  st.own_matvec = add_function(m, kMatvec);
  st.own_argmax = add_function(m, kArgmax);
}

}  // namespace talvero::natif
