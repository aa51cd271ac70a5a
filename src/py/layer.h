// The layer between the package's modules and the CPython 3.11 C API.
//
// Module code uses only what this header and route.h offer (plus the raw C
// API where a helper is missing), so that references are owned, argument
// errors read the same in every module and no C++ exception ever reaches the
// interpreter.
//
// Manual in brief:
//  * Ref owns one reference. Ref::steal(p) takes a new reference (throws when p
//    is NULL, i.e. an error is set); Ref::borrow(p) adds one. A Ref converts to
//    PyObject* implicitly (borrowed), .release() hands the reference out.
//  * An error already set in the interpreter travels as the C++ exception
//    PyErrorSet (throw it with fail()); raise(type, fmt, ...) sets and throws.
//    guard() at every entry point turns any C++ exception into a Python error.
//  * Modules: each module file defines `struct State : ModuleState` (its
//    interned names, one `Name` line each, and the objects it keeps, one
//    `Kept` line each) and `void exec(PyObject* module, State&)`, and its
//    PyInit_x returns init_module<State, exec>(name, doc). The interpreter
//    makes the module object, the state is built inside it, then exec runs.
//    A module imported afresh gets a fresh state: nothing lives in statics.
//  * Functions: a body is `Ref body(const Call&, const XArgs&)` where XArgs is
//    a struct of `Arg` members, one per parameter; function<body>(name,
//    {{&XArgs::member, {"name", Type::...}}, ...}, returns, doc) declares it.
//    The shared parser gives the same messages for every function, checks
//    exact types (Type::Str, List, Dict, Tuple), applies the int rule
//    (Type::Int) and the float rule (Type::Float), fills defaults and hands
//    the body its arguments by member, so the body reads them by name.
//    A body that applies a rule itself, where its Python reading does,
//    calls apply_rule (or require_list, require_str, int_rule).
//    call.state<State>() is the state of the module the function was made in.
//  * Classes: make_class(module, ClassSpec) creates a heap type with an instance
//    __dict__ and a C++ payload slot (set_payload / get_payload<T>); its methods
//    (including "__init__") are function objects of this layer with `self` as
//    their first parameter.
//  * make_python_class(name, bases, methods, module) builds a class with the
//    interpreter's type(name, bases, namespace), e.g. subclasses of torch.nn.Module.
//  * Collaborators (a module global, a method found through an instance) are
//    looked up with route.h, which also says whether they are still the
//    library's own, and in what order a call finds its callee and makes its
//    arguments: call, call_method and Found::call take values already held.
//  * Never keep a Ref or a PyObject* in a static or global variable: keep it in
//    the module's state. FunctionSpec and ClassSpec objects must have static
//    storage (they hold no Python object): function objects point at them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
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

// In a catch block: sets the Python error for the C++ exception in flight.
void convert_cpp_exception() noexcept;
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

// An index as range() and list indexing take it: anything with __index__.
Py_ssize_t as_index(PyObject* o);

Ref import(const char* name);
Ref getattr(PyObject* o, const char* name);
Ref getattr(PyObject* o, PyObject* name);
Ref getattr_or_null(PyObject* o, const char* name);  // AttributeError swallowed
// `from module import name`, with the interpreter's ImportError when the
// module has no such attribute.
Ref import_from(const char* module, const char* name);
void setattr(PyObject* o, const char* name, PyObject* v);
void setattr(PyObject* o, PyObject* name, PyObject* v);
Ref getitem(PyObject* o, PyObject* key);
Ref getitem(PyObject* o, const char* key);
Ref getitem(PyObject* o, Py_ssize_t index);
void setitem(PyObject* o, PyObject* key, PyObject* v);
void setitem(PyObject* o, const char* key, PyObject* v);

// An argument of a call made by the functions below: a value already held.
// The interpreter finds what it calls before it makes the arguments, while
// C++ makes every argument of a function before the function runs, in an
// order of the compiler's choosing. So a Ref made in the argument list itself
// (a getattr, a call, anything that may run code of the caller) does not
// compile here: it is made first, in its turn, as a named local (route.h).
// A C integer or string is made here, which runs no code of the caller's.
class Held {
 public:
  Held(PyObject* o) noexcept : p_(o) {}
  Held(const Ref& r) noexcept : p_(r.get()) {}
  Held(Ref&&) = delete;
  // A Name, a Kept, an Arg: anything that holds its object.
  template <class T, std::enable_if_t<std::is_convertible_v<const T&, PyObject*> && !std::is_same_v<T, Ref>, int> = 0>
  Held(const T& o) noexcept : p_(o) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Held(I v) : made_(integer(static_cast<long long>(v))), p_(made_.get()) {}
  Held(const char* text) : made_(str(text)), p_(made_.get()) {}
  PyObject* get() const noexcept { return p_; }

 private:
  Ref made_;
  PyObject* p_;
};

struct Kw {
  const char* name;
  Held value;
};

Ref call(PyObject* f, std::initializer_list<Held> args = {}, std::initializer_list<Kw> kwargs = {});
// f(self, *args, **kwargs): a function called as the method bound to `self`
// (no self when it is null).
Ref call_bound(PyObject* f, PyObject* self, std::initializer_list<Held> args = {},
               std::initializer_list<Kw> kwargs = {});
Ref call_vec(PyObject* f, const std::vector<PyObject*>& args);
// o.name(*args, **kwargs): the method is looked up here, after every
// argument was made, so it takes only values already held.
Ref call_method(PyObject* o, const char* name, std::initializer_list<Held> args = {},
                std::initializer_list<Kw> kwargs = {});
Ref call_method(PyObject* o, PyObject* name, std::initializer_list<Held> args = {},
                std::initializer_list<Kw> kwargs = {});

Ref new_list(Py_ssize_t size = 0);  // size > 0: items must all be set with list_set
Ref int_list(const std::vector<int64_t>& values);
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
bool contains(PyObject* container, PyObject* item);  // item in container
// slice(start, stop[, step]), for an index such as x[:, start:stop].
Ref slice(PyObject* start, PyObject* stop, PyObject* step = nullptr);
// seq[start:stop] (None for an open end).
Ref get_slice(PyObject* seq, PyObject* start, PyObject* stop);
// `for key, value in mapping.items(): body(key, value)`: `items_name` is
// "items" (a str object or a C string), each pair unpacked as the loop's two
// targets unpack it. The items iterator owns what it hands out, so a table
// that the body (or a collection it triggers) changes raises the
// interpreter's RuntimeError instead of being walked on borrowed entries.
template <class N, class F>
void for_each_item(PyObject* mapping, const N& items_name, F&& body);
// `a == b` and `a != b` where the code tests them (an `if`, `and`, `or`,
// `not`): the interpreter's comparison, then the truth of its result. Two
// exact strs are compared by their code points, running nothing; anything
// else runs its own method as the interpreter picks it (a's first, unless
// b's type is a proper subclass of a's), and no identity shortcut is taken.
// An ASCII literal is made a str only when the other side is no exact str.
bool equals(PyObject* a, PyObject* b);
bool differs(PyObject* a, PyObject* b);
bool differs(PyObject* a, const char* ascii);
// `x` against an item of a sequence as `in`, `index` and `count` compare
// them: the very object counts as equal without a call, else `item == x`.
bool item_equals(PyObject* item, PyObject* x);
Ref type_name(PyObject* o);  // str of the type's __name__

// ----------------------------------------------------------- module state ---

// The state of one module object: built in the module when the interpreter
// executes it, deleted with the module. Each module derives its own State
// from it; its members are the module's interned names and kept objects.
class ModuleState {
 public:
  explicit ModuleState(PyObject* module);
  virtual ~ModuleState();
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // The module object and its namespace (borrowed: the state lives in the
  // module, and a module keeps its namespace for life).
  PyObject* module() const noexcept { return module_; }
  PyObject* globals() const noexcept { return globals_; }
  // The dotted module name.
  const std::string& name() const noexcept { return name_; }
  // The type of this module's function objects.
  PyTypeObject* function_type() const noexcept { return reinterpret_cast<PyTypeObject*>(function_type_); }

  // The state of a module made by init_module; SystemError when it has none
  // or when the collector has already cleared it.
  static ModuleState& of(PyObject* module);

  int traverse(visitproc visit, void* arg) const;
  void clear() noexcept;
  // Set once the module's exec function has returned: a function of a module
  // whose exec failed part way (reachable through the collector) refuses to
  // run on a state with unset members.
  void mark_ready() noexcept { ready_ = true; }

 private:
  friend class Kept;
  PyObject* module_;
  PyObject* globals_;
  std::string name_;
  std::vector<PyObject**> kept_;  // every Kept member, for the collector
  PyObject* function_type_ = nullptr;
  bool ready_ = false;
  bool cleared_ = false;
};

// An interned name of the module, made with the state and released with it:
//   Name forward{this, "forward"};
class Name {
 public:
  Name(ModuleState* owner, const char* text);
  Name(ModuleState* owner, char32_t code_point);  // a str of that one code point
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  PyObject* get() const noexcept { return obj_.get(); }
  operator PyObject*() const noexcept { return obj_.get(); }

 private:
  Ref obj_;
};

// An object the module keeps for its life (its own functions and classes,
// imported collaborators, constants), seen by the collector:
//   Kept own_forward{this};            (set in exec)
//   Kept five_hundred{this, flt(500)};
class Kept {
 public:
  explicit Kept(ModuleState* owner, Ref value = nullptr);
  ~Kept() { Py_XDECREF(obj_); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  Kept& operator=(Ref value) {
    Py_XSETREF(obj_, value.release());
    return *this;
  }
  PyObject* get() const noexcept { return obj_; }
  operator PyObject*() const noexcept { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// -------------------------------------------------------------- functions ---

enum class Type { Any, Str, List, Dict, Tuple, Int, Float };

// The parser's rule for a parameter declared with `type`, for a body that
// applies it where its Python reading tests or converts a value, later than
// the call: the exact-type test of Str, List, Dict and Tuple, the int rule
// and the float rule, with the parser's errors naming `param`. Returns the
// value, converted by the int and float rules.
Ref apply_rule(PyObject* value, Type type, const char* param);
inline void require_list(PyObject* value, const char* param) { apply_rule(value, Type::List, param); }
inline void require_str(PyObject* value, const char* param) { apply_rule(value, Type::Str, param); }
inline Ref int_rule(PyObject* value, const char* param) { return apply_rule(value, Type::Int, param); }

// A parameter's default value, made when the function object is made.
struct Default {
  enum Kind { Required, DefaultsToNone, Int, Float, Str, Bool } kind = Required;
  long long i = 0;
  double f = 0;
  const char* s = nullptr;
  static Default required() { return {Required}; }
  static Default none() { return {DefaultsToNone}; }
  static Default of(long long v) { return {Int, v}; }
  static Default of(int v) { return {Int, v}; }
  static Default of_float(double v) { return {Float, 0, v}; }
  static Default of(const char* v) { return {Str, 0, 0, v}; }
  static Default of_bool(bool v) { return {Bool, v ? 1 : 0}; }
};

struct Param {
  const char* name;
  Type type = Type::Any;
  Default def = {};                  // Default::required() unless given
  bool none_ok = false;              // None passes the type test
  const char* annotation = nullptr;  // overrides the annotation derived from type
  bool kw_only = false;
  size_t offset = 0;                 // where the body's argument struct holds it
};

// One argument as the body receives it: a borrowed reference, valid for the
// whole call (the parser holds it).
class Arg {
 public:
  Arg() noexcept = default;
  explicit Arg(PyObject* o) noexcept : obj_(o) {}
  PyObject* get() const noexcept { return obj_; }
  operator PyObject*() const noexcept { return obj_; }
  // After Type::Int conversion the value is an exact int; this reads it
  // (OverflowError when it does not fit).
  long long as_long() const;
  // After Type::Float conversion the value is an exact float.
  double as_double() const;

 private:
  PyObject* obj_ = nullptr;
};

// What a body knows of its call besides its arguments.
class Call {
 public:
  Call(PyObject* function, PyObject* module) noexcept : function_(function), module_(module) {}
  PyObject* function() const noexcept { return function_; }
  PyObject* module() const noexcept { return module_; }
  // The state of the module the function was made in.
  template <class S>
  S& state() const {
    return static_cast<S&>(ModuleState::of(module_));
  }

 private:
  PyObject* function_;
  PyObject* module_;
};

struct FunctionSpec;
using Invoke = Ref (*)(const Call&, const FunctionSpec&, const Ref* values);

struct FunctionSpec {
  const char* name;
  std::vector<Param> params;
  const char* returns = nullptr;  // return annotation; nullptr: none
  const char* doc = nullptr;
  Invoke invoke = nullptr;
  // False when the declaration binds some member of the argument struct
  // twice: make_function then refuses it (SystemError) rather than leave a
  // member unset.
  bool members_distinct = true;
};

// One declared parameter and the member of the body's argument struct that
// receives it.
template <class A>
struct ArgDecl {
  Arg A::*member;
  Param param;
};

namespace detail {

template <class F>
struct body_traits;
template <class A>
struct body_traits<Ref (*)(const Call&, const A&)> {
  using args = A;
};

template <auto Body>
using args_of = typename body_traits<decltype(Body)>::args;

template <auto Body>
Ref invoke_body(const Call& call, const FunctionSpec& spec, const Ref* values) {
  args_of<Body> a{};
  char* base = reinterpret_cast<char*>(&a);
  for (size_t i = 0; i < spec.params.size(); ++i) {
    *reinterpret_cast<Arg*>(base + spec.params[i].offset) = Arg(values[i].get());
  }
  return Body(call, a);
}

template <Ref (*Body)(const Call&)>
Ref invoke_plain(const Call& call, const FunctionSpec&, const Ref*) {
  return Body(call);
}

}  // namespace detail

// A function whose body reads its arguments by name: `Body` is
// `Ref body(const Call&, const A&)` and `params` binds every member of A,
// in the order of the Python signature.
template <auto Body, size_t N>
FunctionSpec function(const char* name, const ArgDecl<detail::args_of<Body>> (&params)[N],
                      const char* returns, const char* doc) {
  using A = detail::args_of<Body>;
  static_assert(std::is_standard_layout_v<A> && sizeof(A) == N * sizeof(Arg),
                "the argument struct must hold one Arg per declared parameter, and nothing else");
  FunctionSpec spec{name, {}, returns, doc, &detail::invoke_body<Body>};
  const A probe{};
  const char* base = reinterpret_cast<const char*>(&probe);
  std::vector<size_t> seen;
  for (const ArgDecl<A>& d : params) {
    Param p = d.param;
    p.offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*d.member)) - base);
    for (size_t o : seen) spec.members_distinct = spec.members_distinct && o != p.offset;
    seen.push_back(p.offset);
    spec.params.push_back(p);
  }
  return spec;
}

// A function without parameters: `Body` is `Ref body(const Call&)`.
template <Ref (*Body)(const Call&)>
FunctionSpec function(const char* name, const char* returns, const char* doc) {
  return FunctionSpec{name, {}, returns, doc, &detail::invoke_plain<Body>};
}

// A new function object of `module` (its state's function type; __module__
// is the module's name). `qualname` defaults to spec.name.
Ref make_function(const FunctionSpec& spec, PyObject* module, const char* qualname = nullptr);
// Adds a module-level function and returns it; the FunctionSpec must have
// static storage.
Ref add_function(PyObject* module, const FunctionSpec& spec);
void add_object(PyObject* module, const char* name, Ref value);

// ---------------------------------------------------------------- modules ---

namespace detail {
int traverse_module(PyObject* module, visitproc visit, void* arg);
int clear_module(PyObject* module);
void free_module(void* module);
void set_state(PyObject* module, ModuleState* state);

template <class S, void (*Exec)(PyObject*, S&)>
int exec_module(PyObject* module) noexcept {
  try {
    S* state = new S(module);
    set_state(module, state);
    Exec(module, *state);
    state->mark_ready();
    return 0;
  } catch (...) {
    convert_cpp_exception();
    return -1;
  }
}
}  // namespace detail

// The module definition of a module with state S (a ModuleState) whose exec
// function fills it: PyInit_x returns this.
template <class S, void (*Exec)(PyObject*, S&)>
PyObject* init_module(const char* name, const char* doc) noexcept {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(&detail::exec_module<S, Exec>)}, {0, nullptr}};
  static PyModuleDef def = {PyModuleDef_HEAD_INIT,   name, doc, sizeof(ModuleState*), nullptr, slots,
                            detail::traverse_module, detail::clear_module, detail::free_module};
  return PyModuleDef_Init(&def);
}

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
// logger is whatever object the caller's module holds now. The method is
// looked up here, after every argument was made: they are values held.
void log_message(PyObject* logger, const char* method, const char* fmt, std::initializer_list<Held> args);
// method(fmt, *args) with the logger's method already looked up, for an
// argument that runs caller code: the interpreter makes it after that lookup.
void log_through(PyObject* method, const char* fmt, std::initializer_list<Held> args);

// ------------------------------------------------------------------- json ---

// json.loads of a file read whole as UTF-8: open(path, encoding="utf-8").read().
Ref json_load_path(PyObject* path);

// ============================================================ definitions ===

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

template <class N, class F>
void for_each_item(PyObject* mapping, const N& items_name, F&& body) {
  Ref it = Ref::steal(PyObject_GetIter(call_method(mapping, items_name)));
  while (Ref pair = Ref::steal_or_null(PyIter_Next(it))) {
    std::vector<Ref> kv = unpack(pair, 2);
    body(kv[0].get(), kv[1].get());
  }
  if (PyErr_Occurred()) fail();
}

}  // namespace talvero::py
