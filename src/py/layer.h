// The layer between the package's modules and the CPython 3.11 C API.
//
// Module code uses only what this header offers (plus the raw C API where a
// helper is missing), so that references are owned, argument errors read the
// same in every module and no C++ exception ever reaches the interpreter.
//
// Manual in brief:
//  * Ref owns one reference. Ref::steal(p) takes a new reference (throws when p
//    is NULL, i.e. an error is set); Ref::borrow(p) adds one. A Ref converts to
//    PyObject* implicitly (borrowed), .release() hands the reference out.
//  * An error already set in the interpreter travels as the C++ exception
//    PyErrorSet (throw it with fail()); raise(type, fmt, ...) sets and throws.
//    guard() at every entry point turns any C++ exception into a Python error.
//  * Functions: declare one FunctionSpec per function (name, impl, Params,
//    return annotation, doc). The shared parser gives the same messages for every
//    function, checks exact types (Type::Str, List, Dict, Tuple), applies the int
//    rule (Type::Int) and the float rule (Type::Float), fills defaults, and calls
//    impl(Args&). args[i] is the i-th parameter's value after conversion.
//  * Modules: a static PyModuleDef from module_def(), and PyInit_x returns
//    init_module(def, [](PyObject* m) { ...add_function(m, spec)... }).
//  * Classes: make_class(module, ClassSpec) creates a heap type with an instance
//    __dict__ and a C++ payload slot (set_payload / get_payload<T>); its methods
//    (including "__init__") are function objects of this layer with `self` as
//    their first Param.
//  * make_python_class(name, bases, methods, module) builds a class with the
//    interpreter's type(name, bases, namespace), e.g. subclasses of torch.nn.Module.
//  * Never keep a Ref in a static or global variable: its destructor would run
//    after the interpreter is gone. Keep module-lifetime objects as raw
//    PyObject* filled with .release() in PyInit_ (deliberately never freed).
//  * FunctionSpec and ClassSpec objects must have static storage: function
//    objects point at them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvero::py {

// ---------------------------------------------------------------- errors ----

// Marker: a Python error is set and unwinding carries it to the entry point.
struct PyErrorSet {};

[[noreturn]] void fail();
[[noreturn]] void raise(PyObject* exc_type, const char* fmt, ...);
// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
// with a further sentence when `got` is an instance of a subclass of `expected`.
[[noreturn]] void raise_arg_type(const char* param, PyTypeObject* expected, PyObject* got);
[[noreturn]] void raise_arg_type(const char* param, const char* expected, PyObject* got);
// TypeError "Expected %s, got %.200s" unless `value` is None or exactly of `type`.
void check_return(PyObject* value, PyTypeObject* type, const char* type_name);

// ------------------------------------------------------------ references ----

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // New reference; NULL means an error is set and is thrown as PyErrorSet.
  static Ref steal(PyObject* p) {
    if (!p) fail();
    return Ref(p);
  }
  // New reference or NULL without throwing (caller inspects).
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }

// Turns any C++ exception into a Python error; returns a new reference or NULL.
template <class F>
PyObject* guard(F&& body) noexcept;

// --------------------------------------------------------- object helpers ---

Ref str(std::string_view utf8);
Ref str(const std::u32string& text);
Ref str(const char32_t* text, size_t n);
Ref integer(long long v);
Ref flt(double v);
Ref boolean(bool v);

// Code points of an exact or derived str (caller has checked it is a str).
std::u32string to_u32(PyObject* s);
std::string to_utf8(PyObject* s);
// Fast code-point access without copying.
struct StrView {
  int kind;
  const void* data;
  Py_ssize_t len;
  explicit StrView(PyObject* s);
  char32_t operator[](Py_ssize_t i) const {
    return static_cast<char32_t>(PyUnicode_READ(kind, data, i));
  }
};

// An interned str kept for the life of the process (module statics; never
// freed, see above). The slot form makes it on first use.
PyObject* intern(const char* text);
PyObject* intern(PyObject*& slot, const char* text);
// An index as range() and list indexing take it: anything with __index__.
Py_ssize_t as_index(PyObject* o);

Ref import(const char* name);
Ref getattr(PyObject* o, const char* name);
Ref getattr(PyObject* o, PyObject* name);
Ref getattr_or_null(PyObject* o, const char* name);  // AttributeError swallowed
// A bare name as the module's own code resolves it at the moment of use: the
// module's namespace `globals`, then the builtins, else NameError. Modules
// read their collaborators this way so that a caller may replace them.
Ref lookup_global(PyObject* globals, PyObject* name);
Ref lookup_global(PyObject* globals, const char* name);
void setattr(PyObject* o, const char* name, PyObject* v);
Ref getitem(PyObject* o, PyObject* key);
Ref getitem(PyObject* o, const char* key);
Ref getitem(PyObject* o, Py_ssize_t index);
void setitem(PyObject* o, PyObject* key, PyObject* v);
void setitem(PyObject* o, const char* key, PyObject* v);

using Kw = std::pair<const char*, PyObject*>;
Ref call(PyObject* f, std::initializer_list<PyObject*> args = {},
         std::initializer_list<Kw> kwargs = {});
Ref call_vec(PyObject* f, const std::vector<PyObject*>& args);
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {});

Ref new_list(Py_ssize_t size = 0);  // size > 0: items must all be set with list_set
void list_set(PyObject* list, Py_ssize_t i, Ref item);
void list_append(PyObject* list, PyObject* item);
Ref new_dict();
Ref tuple(std::initializer_list<PyObject*> items);
Py_ssize_t length(PyObject* o);
// `a, b, ... = value` for n targets, with the interpreter's own errors (the
// non-iterable message only where the interpreter gives it, "not enough" /
// "too many values to unpack").
std::vector<Ref> unpack(PyObject* value, Py_ssize_t n);
bool truthy(PyObject* o);
bool equal(PyObject* a, PyObject* b);  // a == b by the interpreter's rules
Ref type_name(PyObject* o);           // str of the type's __name__

// -------------------------------------------------------------- functions ---

enum class Type { Any, Str, List, Dict, Tuple, Int, Float };

// A parameter's default, created when the function object is made.
struct Default {
  enum Kind { None_, NoneValue, Int, Float, Str, Bool, Empty } kind = None_;
  long long i = 0;
  double f = 0;
  const char* s = nullptr;
  static Default none() { return {NoneValue}; }
  static Default of(long long v) { return {Int, v}; }
  static Default of(int v) { return {Int, v}; }
  static Default of_float(double v) { return {Float, 0, v}; }
  static Default of(const char* v) { return {Str, 0, 0, v}; }
  static Default of_bool(bool v) { return {Bool, v ? 1 : 0}; }
};

struct Param {
  const char* name;
  Type type = Type::Any;
  Default def = {};              // kind None_: required
  bool none_ok = false;          // None passes the type test
  const char* annotation = nullptr;  // overrides the annotation derived from type
  bool kw_only = false;
};

class Args {
 public:
  PyObject* operator[](size_t i) const { return values_[i].get(); }
  size_t size() const { return values_.size(); }
  // After Type::Int conversion the value is an exact int; this reads it.
  long long as_long(size_t i) const;  // OverflowError if it does not fit
  double as_double(size_t i) const;   // after Type::Float conversion
  PyObject* function() const { return function_; }

 private:
  friend struct ArgParser;
  std::vector<Ref> values_;
  PyObject* function_ = nullptr;
};

using Impl = Ref (*)(Args& args);

struct FunctionSpec {
  const char* name;
  Impl impl;
  std::vector<Param> params;
  const char* returns = nullptr;  // return annotation; nullptr: none
  const char* doc = nullptr;
};

// A new function object. `qualname` defaults to spec.name; `module` is the
// dotted module name reported by __module__.
Ref make_function(const FunctionSpec& spec, const char* module, const char* qualname = nullptr);
// The function object's spec, or nullptr when `o` is not one of ours (identity
// checks for fast paths compare the very object instead).
const FunctionSpec* function_spec(PyObject* o);
// Adds a module-level function; the FunctionSpec must have static storage.
void add_function(PyObject* module, const FunctionSpec& spec);
void add_object(PyObject* module, const char* name, Ref value);

// ---------------------------------------------------------------- modules ---

PyModuleDef module_def(const char* name, const char* doc);
template <class F>
PyObject* init_module(PyModuleDef& def, F&& body) noexcept;
// The module's dotted name (from its __name__).
std::string module_name(PyObject* module);

// ---------------------------------------------------------------- classes ---

struct Payload {
  virtual ~Payload() = default;
};

struct ClassSpec {
  const char* name;
  const char* doc;
  const std::vector<FunctionSpec>* methods;  // static storage; may include __init__
  const char* qualname = nullptr;            // defaults to name
};

// Heap type with instance __dict__, weak references, GC and a payload slot.
PyTypeObject* make_class(PyObject* module, const ClassSpec& spec);
// The payload of an instance of a class made by make_class (nullptr if none
// is set or `self` is not such an instance).
Payload* payload_of(PyObject* self);
template <class T>
T* get_payload(PyObject* self) {
  return dynamic_cast<T*>(payload_of(self));
}
// Replaces the payload (the old one is deleted); `self` must be an instance
// of a make_class type, else TypeError.
void set_payload(PyObject* self, Payload* payload);

// type(name, bases, namespace) with the methods as function objects, and
// __module__ / __qualname__ set so that pickling finds the class.
Ref make_python_class(PyObject* module, const char* name, PyObject* bases,
                      const std::vector<FunctionSpec>& methods, const char* doc = nullptr);

// ---------------------------------------------------------------- logging ---

// logger.<method>(fmt, *args): the logging facility formats lazily, and the
// logger is whatever object the caller's module holds now.
void log_message(PyObject* logger, const char* method, const char* fmt, std::initializer_list<PyObject*> args);

// ------------------------------------------------------------------- json ---

// json.loads of a file read whole as UTF-8: open(path, encoding="utf-8").read().
Ref json_load_path(PyObject* path);

// ============================================================ definitions ===

void convert_cpp_exception() noexcept;  // in a catch block: sets the Python error

template <class F>
PyObject* guard(F&& body) noexcept {
  try {
    Ref r = body();
    return r.release();
  } catch (...) {
    convert_cpp_exception();
    return nullptr;
  }
}

template <class F>
PyObject* init_module(PyModuleDef& def, F&& body) noexcept {
  try {
    Ref m = Ref::steal(PyModule_Create(&def));
    body(m.get());
    return m.release();
  } catch (...) {
    convert_cpp_exception();
    return nullptr;
  }
}

}  // namespace talvero::py
