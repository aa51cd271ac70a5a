/*
 * Wraps the CPython C API in C++ for this extension. A failing call sets a Python exception and
 * throws PyErrorSet through fail or raise, and convert_cpp_exception turns whatever C++ exception
 * reaches the boundary back into a Python error. Object helpers hand results to Ref, and calls go
 * through vectorcall. A custom function type binds arguments against a FunctionSpec before running
 * its invoke. Each module stores a heap-allocated ModuleState in its state slot, which owns the
 * function type and every Kept object so the garbage collector can traverse and clear them.
 * make_class adds instance types that carry an owned C++ Payload.
 */
#include "layer.h"

#include <structmember.h>

#include <cstdarg>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>

namespace talvero::py {

// ---------------------------------------------------------------- errors ----

void fail() {
  // The check keeps a rule: a thrown PyErrorSet always has a Python exception behind it, even when
  // a C call reported failure without setting one.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "talvero_p2g: error signalled without an exception set");
  }
  throw PyErrorSet{};
}

// PyErr_FormatV takes the interpreter's format codes, so callers may use %U for an object and %zd
// for a Py_ssize_t; the message is set before the throw.
void raise(PyObject* exc_type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PyErr_FormatV(exc_type, fmt, ap);
  va_end(ap);
  throw PyErrorSet{};
}

// Each %.200s caps an inserted name at 200 bytes, so a long type name cannot swell the message.
void raise_arg_type(const char* param, const char* expected, PyObject* got) {
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
        expected, Py_TYPE(got)->tp_name);
}

// A subclass instance passes PyObject_TypeCheck yet fails the exact checks in ArgParser::convert,
// so it gets the longer message; for example, a str subclass given for a Str parameter. None takes
// the plain message.
void raise_arg_type(const char* param, PyTypeObject* expected, PyObject* got) {
  if (got != Py_None && PyObject_TypeCheck(got, expected)) {
    raise(PyExc_TypeError,
          "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). Subclasses of "
          "built-in types are refused: pass an exact %.200s.",
          param, expected->tp_name, Py_TYPE(got)->tp_name, expected->tp_name);
  }
  raise_arg_type(param, expected->tp_name, got);
}

void check_return(PyObject* value, PyTypeObject* type, const char* type_name) {
  // None is always accepted; any other value must have exactly this type, so an int subclass fails
  // where int is asked for.
  if (value == Py_None || Py_IS_TYPE(value, type)) return;
  raise(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(value)->tp_name);
}

// Must run inside a catch handler: the bare throw rethrows the exception being handled, and with
// none active the program terminates. bad_alloc and length_error derive from std::exception, so
// they are caught before it and become MemoryError; other standard exceptions become RuntimeError
// carrying what().
void convert_cpp_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "talvero_p2g: error signalled without an exception set");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "talvero_p2g: unexpected C++ exception");
  }
}

// --------------------------------------------------------- object helpers ---

Ref str(std::string_view utf8) {
  // Strict decoding makes invalid UTF-8 raise UnicodeDecodeError rather than produce replacement
  // characters.
  return Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

Ref str(const char32_t* text, size_t n) {
  // The widest code point decides the storage kind PyUnicode_New picks. For the text a, é the
  // maximum is 0xE9, giving one byte per character, while one character above 0xFFFF forces four.
  // With n of zero the maximum stays 0 and the result is empty.
  char32_t maxc = 0;
  for (size_t i = 0; i < n; ++i) maxc = text[i] > maxc ? text[i] : maxc;
  // Values above 0x10FFFF are not Unicode code points, so the whole text is refused with
  // ValueError before anything is allocated.
  if (maxc > 0x10FFFF) raise(PyExc_ValueError, "code point out of range");
  Ref s = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), static_cast<Py_UCS4>(maxc)));
  int kind = PyUnicode_KIND(s.get());
  void* data = PyUnicode_DATA(s.get());
  // PyUnicode_WRITE stores each value at the width of kind; every value fits because none exceeds
  // maxc.
  for (size_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, data, static_cast<Py_ssize_t>(i), text[i]);
  return s;
}

Ref str(const std::u32string& text) { return str(text.data(), text.size()); }

Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref flt(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// The view points into the buffer of s and holds no reference, so s must stay alive and unchanged
// while the view is used.
StrView::StrView(PyObject* s) {
  kind = PyUnicode_KIND(s);
  data = PyUnicode_DATA(s);
  len = PyUnicode_GET_LENGTH(s);
}

// Each code point is widened to char32_t whatever the storage kind, so a one-byte str and a
// four-byte str give the same kind of result.
std::u32string to_u32(PyObject* s) {
  StrView v(s);
  std::u32string out(static_cast<size_t>(v.len), U'\0');
  for (Py_ssize_t i = 0; i < v.len; ++i) out[static_cast<size_t>(i)] = v[i];
  return out;
}

Py_ssize_t as_index(PyObject* o) {
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 2.0 raises
  // TypeError.
  Ref i = Ref::steal(PyNumber_Index(o));
  Py_ssize_t v = PyLong_AsSsize_t(i);
  // -1 is both a valid index and the error marker, so only a pending exception, such as
  // OverflowError for a value beyond Py_ssize_t, counts as failure.
  if (v == -1 && PyErr_Occurred()) fail();
  return v;
}

Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

Ref getattr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }
Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

Ref import_from(const char* module, const char* name) {
  // A missing name becomes ImportError naming both the module and the attribute.
  Ref v = getattr_or_null(import(module), name);
  if (!v) raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  return v;
}

Ref getattr_or_null(PyObject* o, const char* name) {
  // Only AttributeError is swallowed and reported as an empty Ref; any other exception from the
  // lookup is rethrown through fail.
  PyObject* r = PyObject_GetAttrString(o, name);
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
  }
  return Ref::steal_or_null(r);
}

void setattr(PyObject* o, const char* name, PyObject* v) {
  if (PyObject_SetAttrString(o, name, v) < 0) fail();
}

void setattr(PyObject* o, PyObject* name, PyObject* v) {
  if (PyObject_SetAttr(o, name, v) < 0) fail();
}

Ref getitem(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }
Ref getitem(PyObject* o, const char* key) { return getitem(o, str(key)); }
Ref getitem(PyObject* o, Py_ssize_t index) { return getitem(o, integer(index)); }

void setitem(PyObject* o, PyObject* key, PyObject* v) {
  if (PyObject_SetItem(o, key, v) < 0) fail();
}
void setitem(PyObject* o, const char* key, PyObject* v) { setitem(o, str(key), v); }

Ref call_bound(PyObject* f, PyObject* self, std::initializer_list<Held> args, std::initializer_list<Kw> kwargs) {
  // One slot in front of the arguments: `self` when there is one, else free
  // for a bound method to use without a copy. A short call, the usual one,
  // keeps its arguments on the C stack.
  const size_t n = 1 + args.size() + kwargs.size();
  PyObject* small[8];
  std::vector<PyObject*> large;
  PyObject** stack = small;
  // Eight slots hold self plus seven arguments and keywords together; a longer call moves the
  // stack to a heap vector.
  if (n > std::size(small)) {
    large.resize(n);
    stack = large.data();
  }
  stack[0] = self;
  size_t i = 1;
  for (const Held& a : args) stack[i++] = a.get();
  Ref kwnames;
  if (kwargs.size()) {
    kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const Kw& kw : kwargs) {
      // PyTuple_SET_ITEM takes over the reference released from the new str, and each keyword's
      // value goes after the positionals, in the same order as its name.
      PyTuple_SET_ITEM(kwnames.get(), k++, str(kw.name).release());
      stack[i++] = kw.value.get();
    }
  }
  PyObject* const* start = self ? stack : stack + 1;
  // The ternary binds looser than |, so the offset flag is added only when there is no self.
  // Example: call(f, {a, b}, {{"x", v}}) gives stack [null, a, b, v], start at a, nargs 2 with the
  // flag, and kwnames ("x",); the flag lets the callee overwrite the null slot.
  const size_t nargs = self ? 1 + args.size() : args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
  return Ref::steal(PyObject_Vectorcall(f, start, nargs, kwnames.get()));
}

Ref call(PyObject* f, std::initializer_list<Held> args, std::initializer_list<Kw> kwargs) {
  return call_bound(f, nullptr, args, kwargs);
}

// The vector is passed as positional arguments only and without the offset flag, so the callee may
// not borrow a slot in front of args[0].
Ref call_vec(PyObject* f, const std::vector<PyObject*>& args) {
  return Ref::steal(PyObject_Vectorcall(f, args.data(), args.size(), nullptr));
}

Ref call_method(PyObject* o, PyObject* name, std::initializer_list<Held> args, std::initializer_list<Kw> kwargs) {
  // The lookup usually yields a bound method, which can then use the free slot call_bound leaves
  // in front of the arguments to insert its object.
  return call(getattr(o, name), args, kwargs);
}

Ref call_method(PyObject* o, const char* name, std::initializer_list<Held> args, std::initializer_list<Kw> kwargs) {
  return call_method(o, str(name), args, kwargs);
}

// PyList_New leaves every slot null, so a list made with a nonzero size must have each slot filled
// through list_set before any Python code sees it.
Ref new_list(Py_ssize_t size) { return Ref::steal(PyList_New(size)); }

Ref int_list(const std::vector<int64_t>& values) {
  Ref out = new_list(static_cast<Py_ssize_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) list_set(out, static_cast<Py_ssize_t>(i), integer(values[i]));
  return out;
}

// PyList_SET_ITEM does not release an item already in the slot, so list_set is for filling empty
// slots; the list takes over the reference that item gives up.
void list_set(PyObject* list, Py_ssize_t i, Ref item) { PyList_SET_ITEM(list, i, item.release()); }

void list_append(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) < 0) fail();
}

Ref new_dict() { return Ref::steal(PyDict_New()); }

// Each item gains a reference before PyTuple_SET_ITEM takes one over, so the caller keeps its own;
// items must not be null, since each is increfed.
Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t;
}

Py_ssize_t length(PyObject* o) {
  // PyObject_Length returns -1 with an exception set when the object has no length or its __len__
  // fails.
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) fail();
  return n;
}

std::vector<Ref> unpack(PyObject* value, Py_ssize_t n) {
  std::vector<Ref> out;
  // Fast path: an exact tuple or list of exactly n items is read in place. Anything else,
  // including a subclass or a length mismatch, goes through the iterator, so unpack((1, 2, 3), 2)
  // takes two items and then fails on the extra one.
  if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == n) {
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(value, i)));
    return out;
  }
  PyObject* it_raw = PyObject_GetIter(value);
  if (!it_raw) {
    // Only when the type offers neither __iter__ nor the sequence protocol is the TypeError
    // replaced with the unpacking message; a TypeError raised inside a custom __iter__ is kept.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    }
    fail();
  }
  Ref it = Ref::steal(it_raw);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref got = Ref::steal_or_null(PyIter_Next(it));
    if (!got) {
      if (PyErr_Occurred()) fail();
      // i counts the items already taken, so an iterator yielding two items when three are asked
      // for reports got 2.
      raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
    }
    out.push_back(got);
  }
  // One extra step after n items tells an exhausted iterator from a longer one; an error raised by
  // that step is rethrown just below.
  Ref extra = Ref::steal_or_null(PyIter_Next(it));
  if (extra) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  if (PyErr_Occurred()) fail();
  return out;
}

bool truthy(PyObject* o) {
  // -1 means __bool__ or __len__ raised, which is rethrown rather than read as false.
  int r = PyObject_IsTrue(o);
  if (r < 0) fail();
  return r != 0;
}

bool contains(PyObject* container, PyObject* item) {
  // PySequence_Contains uses __contains__ when present and otherwise iterates with == comparisons,
  // so it may run arbitrary code.
  const int r = PySequence_Contains(container, item);
  if (r < 0) fail();
  return r != 0;
}

// PySlice_New treats a null start, stop or step as None, so get_slice with a null stop reaches to
// the end.
Ref slice(PyObject* start, PyObject* stop, PyObject* step) { return Ref::steal(PySlice_New(start, stop, step)); }

Ref get_slice(PyObject* seq, PyObject* start, PyObject* stop) { return getitem(seq, slice(start, stop)); }

namespace {

// Two exact strs: a ready str is held in the narrowest kind that fits it,
// so equal texts have equal kinds.
bool same_text(PyObject* a, PyObject* b) {
  // Identity settles interned or shared strings without reading their data.
  if (a == b) return true;
  // Readiness is required before the kind and data macros can be read.
  if (PyUnicode_READY(a) < 0 || PyUnicode_READY(b) < 0) fail();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  const int kind = PyUnicode_KIND(a);
  // Equal texts share a kind, so the byte count n * kind covers all code points: "ab" against "ab"
  // compares 2 bytes at kind 1, and a kind mismatch alone proves the texts differ.
  return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
         std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

// The comparison result goes through truthiness, so an object whose == returns a non-bool is
// judged by its __bool__, and one that raises there fails.
bool compared(PyObject* a, PyObject* b, int op) { return truthy(Ref::steal(PyObject_RichCompare(a, b, op))); }

}  // namespace

bool equals(PyObject* a, PyObject* b) {
  // Two exact strs are compared by text without calling ==; any other pair, even an identical
  // object, runs the rich comparison.
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return same_text(a, b);
  return compared(a, b, Py_EQ);
}

bool differs(PyObject* a, PyObject* b) {
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return !same_text(a, b);
  return compared(a, b, Py_NE);
}

bool differs(PyObject* a, const char* ascii) {
  // An exact str is compared with the ASCII text directly, without building a str; anything else
  // is compared by its own != against a new str.
  if (PyUnicode_CheckExact(a)) return PyUnicode_CompareWithASCIIString(a, ascii) != 0;
  return compared(a, str(ascii), Py_NE);
}

bool item_equals(PyObject* item, PyObject* x) {
  // PyObject_RichCompareBool first treats identical objects as equal, as list membership does, so
  // a float NaN equals itself here but not under equals.
  const int r = PyObject_RichCompareBool(item, x, Py_EQ);
  if (r < 0) fail();
  return r != 0;
}

// PyType_GetName gives the type's __name__, without its module.
Ref type_name(PyObject* o) { return Ref::steal(PyType_GetName(Py_TYPE(o))); }

// -------------------------------------------------------------- functions ---

namespace {

// One instance per exported function. The vectorcall pointer is read through the offset published
// as __vectorcalloffset__, and spec is held only by address, so the FunctionSpec must outlive
// every function made from it.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  PyObject* module_obj;   // the module the function was made in (its state)
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;     // tuple, one entry per parameter (None where required)
  PyObject* annotations;  // dict, built on first access
  PyObject* signature;    // inspect.Signature, built on first access
  PyObject* dict;
};


const char* type_annotation(const Param& p) {
  // An explicit annotation wins; otherwise the parameter type gives one. Any gives none, so such a
  // parameter is left out of __annotations__ and marked empty in the signature.
  if (p.annotation) return p.annotation;
  switch (p.type) {
    case Type::Str: return "str";
    case Type::List: return "list";
    case Type::Dict: return "dict";
    case Type::Tuple: return "tuple";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Any: return nullptr;
  }
  return nullptr;
}

Ref make_default(const Default& d) {
  switch (d.kind) {
    // Required and DefaultsToNone both store None in the defaults tuple; ArgParser tells them
    // apart by the kind in the spec, never by the stored value.
    case Default::Required:
    case Default::DefaultsToNone: return none();
    case Default::Int: return integer(d.i);
    case Default::Float: return flt(d.f);
    case Default::Str: return str(d.s);
    case Default::Bool: return boolean(d.i != 0);
  }
  return none();
}

[[noreturn]] void raise_argtuple(const char* fname, bool exact, Py_ssize_t min, Py_ssize_t max,
                                 Py_ssize_t found) {
  Py_ssize_t expected;
  const char* more_or_less;
  // The bound chosen depends on which side was broken, and exactly replaces the wording when there
  // are no optional positionals. Example: min 1, max 3 and 4 given reads takes at most 3
  // positional arguments (4 given); %.1s adds the s for any count but one.
  if (found < min) {
    expected = min;
    more_or_less = "at least";
  } else {
    expected = max;
    more_or_less = "at most";
  }
  if (exact) more_or_less = "exactly";
  raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
        more_or_less, expected, expected == 1 ? "" : "s", found);
}

bool name_matches(PyObject* kwname, const char* name) {
  return PyUnicode_CompareWithASCIIString(kwname, name) == 0;
}

}  // namespace

// Binds vectorcall arguments to a function's declared parameters in three passes, positionals,
// then keywords, then defaults, and checks or converts each bound value last.
struct ArgParser {
  // Fills values[0 .. params.size()) (all empty on entry).
  static void parse(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Ref* values) {
    const FunctionSpec& spec = *fn->spec;
    const auto& params = spec.params;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    Py_ssize_t npos = 0, nmin = 0;
    // npos counts the parameters before the first keyword-only one, and nmin is one past the last
    // required among them. For (a required, b optional, c required, d keyword-only), npos and nmin
    // are both 3.
    for (const Param& p : params) {
      if (p.kw_only) break;
      ++npos;
      if (p.def.kind == Default::Required) nmin = npos;
    }

    // A function without parameters answers as the interpreter's own
    // no-argument functions do: keywords first, then positionals.
    if (params.empty()) {
      if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        raise(PyExc_TypeError, "%.200s() takes no keyword arguments", spec.name);
      }
      if (nargs > 0) raise(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", spec.name, nargs);
      return;
    }

    // Too many positionals fail before any keyword is looked at.
    if (nargs > npos) raise_argtuple(spec.name, nmin == npos, nmin, npos, nargs);
    // Positionals fill the first nargs slots in order; keyword values sit after them in args, in
    // the order of kwnames.
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Ref::borrow(args[i]);

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t matched = 0;
    // Only parameters not already filled are searched for among the keywords, by a linear scan of
    // kwnames. A required one still missing fails at once: for f(a, b) called as f(1), i is 1 and
    // the message is takes exactly 2 positional arguments (1 given).
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
      const Param& p = params[static_cast<size_t>(i)];
      PyObject* value = nullptr;
      for (Py_ssize_t k = 0; k < nkw && !value; ++k) {
        if (name_matches(PyTuple_GET_ITEM(kwnames, k), p.name)) value = args[nargs + k];
      }
      if (value) {
        values[i] = Ref::borrow(value);
        ++matched;
      } else if (p.def.kind == Default::Required) {
        if (p.kw_only) {
          raise(PyExc_TypeError, "%s() needs keyword-only argument %s", spec.name, p.name);
        }
        raise_argtuple(spec.name, nmin == npos, nmin, npos, i);
      }
    }
    // A keyword was left over, so the rescan names the first that matches no parameter, or one
    // naming a parameter already filled positionally, such as f(1, a=2).
    if (matched < nkw) {
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = 0;
        while (j < nparams && !name_matches(kw, params[static_cast<size_t>(j)].name)) ++j;
        if (j == nparams) {
          raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, kw);
        }
        if (j < nargs) {
          raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name, kw);
        }
      }
    }
    // Every required slot is filled by now, so only optional parameters read the defaults tuple,
    // which is indexed like params.
    for (Py_ssize_t i = 0; i < nparams; ++i) {
      if (!values[i]) values[i] = Ref::borrow(PyTuple_GET_ITEM(fn->defaults, i));
    }
    // Conversion runs only after binding succeeds, so a wrong type is reported only for a call
    // whose shape is valid; Int and Float may replace a slot with a new object.
    for (size_t i = 0; i < params.size(); ++i) convert(params[i], values[i]);
  }



  static void convert(const Param& p, Ref& v) {
    // With none_ok set, None skips the type rule entirely.
    if (p.none_ok && v.get() == Py_None) return;
    convert(p.type, p.name, v);
  }

  static void convert(Type type, const char* name, Ref& v) {
    PyObject* o = v.get();
    switch (type) {
      case Type::Any: return;
      case Type::Str:
        if (!PyUnicode_CheckExact(o)) raise_arg_type(name, &PyUnicode_Type, o);
        return;
      case Type::List:
        if (!PyList_CheckExact(o)) raise_arg_type(name, &PyList_Type, o);
        return;
      case Type::Dict:
        if (!PyDict_CheckExact(o)) raise_arg_type(name, &PyDict_Type, o);
        return;
      case Type::Tuple:
        if (!PyTuple_CheckExact(o)) raise_arg_type(name, &PyTuple_Type, o);
        return;
      case Type::Int:
        // Exact ints pass as they are; other numbers go through int(), so True becomes 1 and 2.7
        // becomes 2, while a str, not being a number, is refused.
        if (PyLong_CheckExact(o)) return;
        if (!PyNumber_Check(o)) raise_arg_type(name, "int", o);
        v = Ref::steal(PyNumber_Long(o));
        return;
      case Type::Float:
        // Likewise an int 3 becomes 3.0; a number that float() cannot convert, such as a complex,
        // raises from the conversion itself.
        if (PyFloat_CheckExact(o)) return;
        if (!PyNumber_Check(o)) raise_arg_type(name, "float", o);
        v = Ref::steal(PyNumber_Float(o));
        return;
    }
  }
};

// Runs one parameter rule on a value outside a call, returning either the same object or its
// converted replacement.
Ref apply_rule(PyObject* value, Type type, const char* param) {
  Ref v = Ref::borrow(value);
  ArgParser::convert(type, param, v);
  return v;
}

long long Arg::as_long() const {
  // -1 doubles as the error marker, so only a pending exception, such as OverflowError for a value
  // beyond long long, means failure.
  long long r = PyLong_AsLongLong(obj_);
  if (r == -1 && PyErr_Occurred()) fail();
  return r;
}

double Arg::as_double() const {
  // The same pattern for -1.0: a value without a float conversion fails, while a genuine -1.0 does
  // not.
  double r = PyFloat_AsDouble(obj_);
  if (r == -1.0 && PyErr_Occurred()) fail();
  return r;
}

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  // Up to eight bound values live in an array on the C stack; the Refs release them when the
  // lambda returns, after invoke has run.
  return guard([&]() -> Ref {
    const FunctionSpec& spec = *fn->spec;
    // Most functions take a handful of arguments: no allocation for those.
    constexpr size_t kInline = 8;
    Ref inline_values[kInline];
    std::vector<Ref> more;
    Ref* values = inline_values;
    if (spec.params.size() > kInline) {
      more.resize(spec.params.size());
      values = more.data();
    }
    ArgParser::parse(fn, args, PyVectorcall_NARGS(nargsf), kwnames, values);
    // invoke receives a Call built from the function object and the module it was made in,
    // together with the spec and the bound values.
    return spec.invoke(Call(self, fn->module_obj), spec, values);
  });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  // Heap-type instances hold a reference to their type, so the type is visited too. name, qualname
  // and module are exact strs, which cannot take part in a cycle, so they are not visited.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->module_obj);
  Py_VISIT(fn->defaults);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->signature);
  Py_VISIT(fn->dict);
  Py_VISIT(fn->doc);
  return 0;
}

int function_clear(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  // Clears every visited field except the type and module_obj; qualname stays, so repr still works
  // on a cleared function, and dealloc releases the rest.
  Py_CLEAR(fn->defaults);
  Py_CLEAR(fn->annotations);
  Py_CLEAR(fn->signature);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->doc);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // Untracking comes first, so a collection cannot reach the object while its fields are being
  // released; the type reference is dropped last, after tp_free has been read from it.
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(fn->module_obj);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->module);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Like a plain Python function: read from the class, it returns itself; read from an instance,
  // it returns a method bound to that instance.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  // %U inserts the qualname object, so a method shows as Class.method.
  return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Maps each parameter name to its annotation as a string, plus return when the spec declares one;
// Any parameters without an explicit annotation are left out.
Ref build_annotations(FunctionObject* fn) {
  Ref d = new_dict();
  for (const Param& p : fn->spec->params) {
    if (const char* a = type_annotation(p)) setitem(d, p.name, str(a));
  }
  if (fn->spec->returns) setitem(d, "return", str(fn->spec->returns));
  return d;
}

PyObject* get_annotations(PyObject* self, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  return guard([&]() -> Ref {
    // Built on first read and cached. Deleting __annotations__ sets the field to null, so the next
    // read builds a fresh dict from the spec.
    if (!fn->annotations) fn->annotations = build_annotations(fn).release();
    return Ref::borrow(fn->annotations);
  });
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  // PyDict_Check admits dict subclasses; a null value is a deletion.
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(fn->annotations, value);
  return 0;
}

PyObject* get_signature(PyObject* self, void*) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  return guard([&]() -> Ref {
    // The signature is built once and cached for good; there is no setter to replace it.
    if (fn->signature) return Ref::borrow(fn->signature);
    Ref inspect = import("inspect");
    Ref parameter = getattr(inspect, "Parameter");
    Ref positional = getattr(parameter, "POSITIONAL_OR_KEYWORD");
    Ref kw_only = getattr(parameter, "KEYWORD_ONLY");
    Ref empty = getattr(parameter, "empty");
    Ref params = new_list();
    // i walks the defaults tuple in step with params, so the default shown is the object a call
    // would receive.
    Py_ssize_t i = 0;
    for (const Param& p : fn->spec->params) {
      const char* ann = type_annotation(p);
      Ref ann_obj = ann ? str(ann) : empty;
      // Required parameters get Parameter.empty as their default, so inspect shows them without
      // one; DefaultsToNone shows None.
      Ref def = p.def.kind == Default::Required ? empty : Ref::borrow(PyTuple_GET_ITEM(fn->defaults, i));
      Ref param = call(parameter, {p.name, p.kw_only ? kw_only : positional},
                       {{"default", def}, {"annotation", ann_obj}});
      list_append(params, param);
      ++i;
    }
    Ref ret = fn->spec->returns ? str(fn->spec->returns) : empty;
    Ref sig = call(getattr(inspect, "Signature"), {params}, {{"return_annotation", ret}});
    // new_ref gives the cache its own reference while sig is returned to the caller.
    fn->signature = sig.new_ref();
    return sig;
  });
}

PyObject* function_reduce(PyObject* self, PyObject*) {
  // A string result from __reduce__ tells pickle to save the function as a global, found again by
  // looking up its qualname in its __module__.
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(fn->qualname);
  return fn->qualname;
}

// Only __doc__ is writable. The two offset entries are how a type made from a spec learns where
// the instance dict and the vectorcall pointer sit.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The function type of one module (its state holds it).
Ref new_function_type(PyObject* module) {
  // tp_call goes through PyVectorcall_Call, so a call by tuple and dict reaches
  // function_vectorcall too. The method-descriptor flag lets the interpreter call a method with
  // its object as first argument without building a bound method.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_members, function_members},
      {Py_tp_getset, function_getset},
      {Py_tp_methods, function_methods},
      {0, nullptr}};
  // Not instantiable from Python: an instance made by type(f)() would have
  // no declaration and no name.
  PyType_Spec spec = {"talvero_p2g.function", static_cast<int>(sizeof(FunctionObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                          Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      slots};
  return Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

ModuleState* state_or_null(PyObject* module) {
  if (!PyModule_Check(module)) return nullptr;
  // Only a module made by init_module holds a ModuleState pointer.
  PyModuleDef* def = PyModule_GetDef(module);
  // Matching m_traverse against traverse_module is the test; a foreign module, or one with no
  // definition, gives null.
  if (!def || def->m_traverse != detail::traverse_module) return nullptr;
  auto** slot = static_cast<ModuleState**>(PyModule_GetState(module));
  return slot ? *slot : nullptr;
}

}  // namespace

Ref make_function(const FunctionSpec& spec, PyObject* module, const char* qualname) {
  // A spec whose members_distinct flag is false is refused with SystemError before anything is
  // allocated.
  if (!spec.members_distinct) {
    raise(PyExc_SystemError, "%s(): two parameters are bound to one member of its argument struct", spec.name);
  }
  // Made while the module executes, before its state is ready for calls.
  ModuleState* st = state_or_null(module);
  if (!st) raise(PyExc_SystemError, "talvero_p2g: %s is not a module of this library", spec.name);
  PyTypeObject* tp = st->function_type();
  if (!tp) raise(PyExc_SystemError, "talvero_p2g: the state of module %s is gone", st->name().c_str());
  // One default object per parameter, made once here and shared by every call.
  Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
  for (size_t i = 0; i < spec.params.size(); ++i) {
    PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i), make_default(spec.params[i].def).release());
  }
  Ref name = str(spec.name);
  Ref qual = str(qualname ? qualname : spec.name);
  Ref mod = str(module_name(module));
  Ref doc = spec.doc ? str(spec.doc) : none();
  // PyObject_GC_New leaves the fields unset, so each is assigned before PyObject_GC_Track exposes
  // the object to the collector.
  auto* fn = PyObject_GC_New(FunctionObject, tp);
  if (!fn) fail();
  fn->vectorcall = function_vectorcall;
  fn->spec = &spec;
  // The function keeps its module alive through a strong reference, released only in dealloc.
  fn->module_obj = Ref::borrow(module).release();
  fn->name = name.release();
  fn->qualname = qual.release();
  fn->module = mod.release();
  fn->doc = doc.release();
  fn->defaults = defaults.release();
  fn->annotations = nullptr;
  fn->signature = nullptr;
  fn->dict = nullptr;
  PyObject_GC_Track(fn);
  return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

std::string module_name(PyObject* module) {
  // Copied into std::string, since PyModule_GetName returns a pointer into the module's name
  // object.
  const char* n = PyModule_GetName(module);
  if (!n) fail();
  return n;
}

void add_object(PyObject* module, const char* name, Ref value) {
  // PyModule_AddObjectRef does not take over the reference, so value still releases its own when
  // it goes out of scope.
  if (PyModule_AddObjectRef(module, name, value) < 0) fail();
}

Ref add_function(PyObject* module, const FunctionSpec& spec) {
  // The function is both stored in the module under its spec name and returned.
  Ref fn = make_function(spec, module);
  add_object(module, spec.name, fn);
  return fn;
}

// ----------------------------------------------------------- module state ---

ModuleState::ModuleState(PyObject* module) : module_(module), globals_(PyModule_GetDict(module)) {
  // PyModule_GetDict gives a borrowed dict, held without a reference.
  if (!globals_) fail();
  name_ = module_name(module);
  // The slot's address is registered before the slot is filled, so traverse and clear reach
  // whatever is later stored there, including the function type.
  kept_.push_back(&function_type_);
  function_type_ = new_function_type(module).release();
}

ModuleState::~ModuleState() { Py_CLEAR(function_type_); }

ModuleState& ModuleState::of(PyObject* module) {
  // There are three distinct failures: a module that is null or not from this library, a state
  // already cleared, and a state not yet marked ready. Each raises SystemError instead of
  // returning.
  ModuleState* st = module ? state_or_null(module) : nullptr;
  if (!st) raise(PyExc_SystemError, "talvero_p2g: a function outlived the state of its module");
  if (st->cleared_) raise(PyExc_SystemError, "talvero_p2g: the state of module %s is gone", st->name_.c_str());
  if (!st->ready_) raise(PyExc_SystemError, "talvero_p2g: module %s did not finish loading", st->name_.c_str());
  return *st;
}

int ModuleState::traverse(visitproc visit, void* arg) const {
  // Each registered slot may hold null, which Py_VISIT skips.
  for (PyObject** slot : kept_) Py_VISIT(*slot);
  return 0;
}

void ModuleState::clear() noexcept {
  // cleared_ is set first, so any later ModuleState::of on this module reports the state as gone
  // instead of handing out emptied slots.
  cleared_ = true;
  for (PyObject** slot : kept_) Py_CLEAR(*slot);
}

// Interned, so dict lookups with this name can match stored keys of the same text by identity.
Name::Name(ModuleState*, const char* text) : obj_(Ref::steal(PyUnicode_InternFromString(text))) {}

Name::Name(ModuleState*, char32_t code_point) : obj_(str(&code_point, 1)) {
  // PyUnicode_InternInPlace may swap p for an existing interned str and drop the original, so
  // ownership leaves obj_ for the call and is taken back after.
  PyObject* p = obj_.release();
  PyUnicode_InternInPlace(&p);
  obj_ = Ref::steal(p);
}

// The address of obj_ is registered with the owner, so a Kept must stay where it was constructed
// for as long as the state lives.
Kept::Kept(ModuleState* owner, Ref value) : obj_(value.release()) { owner->kept_.push_back(&obj_); }

namespace detail {

ModuleState* stored_state(PyObject* module) {
  // The module state area holds one ModuleState pointer; it is null before set_state and after
  // free_module.
  auto** slot = static_cast<ModuleState**>(PyModule_GetState(module));
  return slot ? *slot : nullptr;
}

void set_state(PyObject* module, ModuleState* state) {
  *static_cast<ModuleState**>(PyModule_GetState(module)) = state;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = stored_state(module);
  // A module whose state was never set, or was already freed, has nothing to traverse.
  return st ? st->traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) {
  if (ModuleState* st = stored_state(module)) st->clear();
  return 0;
}

void free_module(void* module) {
  // Nulling the slot after the delete makes later traverse or clear calls find no state.
  auto** slot = static_cast<ModuleState**>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (!slot) return;
  delete *slot;
  *slot = nullptr;
}

}  // namespace detail


// ---------------------------------------------------------------- classes ---

namespace {

// Layout of every make_class instance: dict and weaklist are located through the published
// offsets, and payload is a C++ object owned by the instance.
struct Instance {
  PyObject_HEAD
  PyObject* dict;
  PyObject* weaklist;
  Payload* payload;
};

int instance_traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the type and the dict are visited; the payload is not seen by the collector.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<Instance*>(self)->dict);
  return 0;
}

int instance_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Instance*>(self)->dict);
  return 0;
}

void instance_dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<Instance*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Weak references are cleared first, so their callbacks run while the instance is still whole.
  if (inst->weaklist) PyObject_ClearWeakRefs(self);
  instance_clear(self);
  // The payload is deleted after the dict is cleared and before the memory is freed.
  delete inst->payload;
  inst->payload = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Every class made by make_class has this dealloc somewhere in its chain; the
// payload is read only from such instances.
bool is_instance_layout(PyObject* self) {
  // A Python subclass of a make_class type has a different dealloc, but its base chain still
  // reaches instance_dealloc, so it is accepted; for any other object payload_of gives null.
  for (PyTypeObject* t = Py_TYPE(self); t; t = t->tp_base) {
    if (t->tp_dealloc == instance_dealloc) return true;
  }
  return false;
}

}  // namespace

Payload* payload_of(PyObject* self) {
  if (!is_instance_layout(self)) return nullptr;
  return reinterpret_cast<Instance*>(self)->payload;
}

void set_payload(PyObject* self, Payload* payload) {
  // The payload is owned from entry, so it is deleted even when the object cannot hold it; an
  // existing payload is replaced first and deleted afterwards.
  if (!is_instance_layout(self)) {
    delete payload;
    raise(PyExc_TypeError, "object of type '%.200s' cannot hold this class's data", Py_TYPE(self)->tp_name);
  }
  auto* inst = reinterpret_cast<Instance*>(self);
  Payload* old = inst->payload;
  inst->payload = payload;
  delete old;
}

PyTypeObject* make_class(PyObject* module, const ClassSpec& spec) {
  std::string modname = module_name(module);
  std::string full = modname + "." + spec.name;
  // Static tables shared by every class made here; the offsets describe Instance, which all of
  // them use.
  static PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, offsetof(Instance, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(Instance, weaklist), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  // vars(instance) and instance.__dict__ need the descriptor as well as the offset.
  static PyGetSetDef getset[] = {
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(instance_clear)},
      {Py_tp_members, members},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(spec.doc ? spec.doc : "")},
      {0, nullptr}};
  // The type's name must outlive the type: keep it with static storage.
  auto* name_copy = new std::string(full);
  PyType_Spec tspec = {name_copy->c_str(), static_cast<int>(sizeof(Instance)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  // Made with module, so the type records that module; its dealloc slot is what is_instance_layout
  // looks for.
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &tspec, nullptr));
  // Methods get qualnames prefixed by the class qualname, so Outer.Inner gives Outer.Inner.method.
  std::string qual_prefix = std::string(spec.qualname ? spec.qualname : spec.name) + ".";
  if (spec.methods) {
    for (const FunctionSpec& m : *spec.methods) {
      std::string q = qual_prefix + m.name;
      setattr(type, m.name, make_function(m, module, q.c_str()));
    }
  }
  // Set after the methods, overriding the plain name the spec gave the type.
  if (spec.qualname) setattr(type, "__qualname__", str(spec.qualname));
  add_object(module, spec.name, type);
  // The pointer is borrowed; the module attribute added just above keeps the type alive once type
  // is released.
  return reinterpret_cast<PyTypeObject*>(type.get());
}

Ref make_python_class(PyObject* module, const char* name, PyObject* bases,
                      const std::vector<FunctionSpec>& methods, const char* doc) {
  std::string modname = module_name(module);
  Ref ns = new_dict();
  setitem(ns, "__module__", str(modname));
  setitem(ns, "__qualname__", str(name));
  if (doc) setitem(ns, "__doc__", str(doc));
  for (const FunctionSpec& m : methods) {
    std::string q = std::string(name) + "." + m.name;
    setitem(ns, m.name, make_function(m, module, q.c_str()));
  }
  Ref type_obj = Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  // The class is built by calling type(name, bases, ns), so bases must be a tuple; the methods are
  // this library's functions, which bind to instances like plain Python functions.
  return call(type_obj, {name, bases, ns});
}

// ---------------------------------------------------------------- logging ---

void log_message(PyObject* logger, const char* method, const char* fmt, std::initializer_list<Held> args) {
  // Calls the logger method with fmt and args as separate arguments, leaving the formatting to
  // logging, which does it only for a record that is emitted.
  log_through(getattr(logger, method), fmt, args);
}

void log_through(PyObject* method, const char* fmt, std::initializer_list<Held> args) {
  std::vector<PyObject*> stack;
  Ref f = str(fmt);
  stack.push_back(f);
  for (const Held& a : args) stack.push_back(a.get());
  // The return value of the logging call is dropped.
  call_vec(method, stack);
}

// ------------------------------------------------------------------- json ---

Ref json_load_path(PyObject* path) {
  Ref builtins = import("builtins");
  // Opens in text mode with UTF-8 decoding, independent of the locale's default encoding.
  Ref f = call(getattr(builtins, "open"), {path}, {{"encoding", "utf-8"}});
  Ref text;
  try {
    text = call_method(f, "read");
  } catch (...) {
    // If read fails, the pending exception is set aside while close runs, any error from close is
    // discarded, and the read error is restored before rethrowing.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(f, "close", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    throw;
  }
  // On success close is called normally, so an error from it propagates; json.loads then parses
  // the whole text.
  call_method(f, "close");
  return call(getattr(import("json"), "loads"), {text});
}

}  // namespace talvero::py
