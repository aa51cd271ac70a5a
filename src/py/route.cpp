#include "py/route.h"

#include <vector>

namespace talvero::py {

Ref Found::call(std::initializer_list<Held> args, std::initializer_list<Kw> kwargs) const {
  // The own function found through the type is called bound, as the method
  // object the interpreter would have made.
  return call_bound(object_, bind_to_, args, kwargs);
}

namespace {

// A bare name in code whose globals are `globals`: that namespace, then the
// builtins; null, and no error, when neither holds it.
Ref name_in(PyObject* globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals, name);
  if (!v && !PyErr_Occurred()) {
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
  }
  if (!v && PyErr_Occurred()) fail();
  return Ref::borrow(v);
}

}  // namespace

Ref global_or_null(const ModuleState& state, PyObject* name) { return name_in(state.globals(), name); }

Ref global(const ModuleState& state, PyObject* name) {
  Ref v = global_or_null(state, name);
  if (!v) raise(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

void set_global(const ModuleState& state, PyObject* name, PyObject* value) {
  if (PyDict_SetItem(state.globals(), name, value) < 0) fail();
}

Found find_global(const ModuleState& state, PyObject* name, PyObject* own) {
  Found f;
  f.object_ = global(state, name);
  f.own_ = own && f.object_.get() == own;
  return f;
}

Found find_global_in(PyObject* module, PyObject* name, PyObject* own) {
  Found f;
  // A module keeps its namespace for life: the one its code was given.
  PyObject* globals = PyModule_GetDict(module);
  if (!globals) fail();
  f.object_ = name_in(globals, name);
  f.own_ = own && f.object_ && f.object_.get() == own;
  return f;
}

bool own_function_of(PyObject* module, const char* name, PyObject* fn) {
  if (!PyModule_Check(module)) return false;
  // The library's functions are of their module's own function type, and
  // their names cannot be changed.
  PyTypeObject* tp = Py_TYPE(fn);
  if (!PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return false;
  PyObject* owner = PyType_GetModule(tp);
  if (!owner) {
    PyErr_Clear();
    return false;
  }
  Ref fn_name = getattr_or_null(fn, "__name__");
  return owner == module && fn_name && PyUnicode_Check(fn_name.get()) &&
         PyUnicode_CompareWithASCIIString(fn_name, name) == 0;
}

Found find_attribute(PyObject* obj, PyObject* name, PyObject* own) {
  Found f;
  PyTypeObject* tp = Py_TYPE(obj);
  // With the interpreter's generic attribute lookup and a dict at a fixed
  // offset, the answer can be read without running anything: a function of
  // the type (a non-data descriptor) is what the lookup binds unless the
  // instance dict holds the name.
  if (own && tp->tp_getattro == PyObject_GenericGetAttr && !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
      _PyType_Lookup(tp, name) == own && Py_TYPE(own)->tp_descr_set == nullptr) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    PyObject* shadow = nullptr;
    if (dictptr && *dictptr) {
      shadow = PyDict_GetItemWithError(*dictptr, name);
      if (!shadow && PyErr_Occurred()) fail();
    }
    if (!shadow) {
      f.object_ = Ref::borrow(own);
      f.bind_to_ = obj;
      f.own_ = true;
      return f;
    }
  }
  f.object_ = getattr(obj, name);
  PyObject* o = f.object_.get();
  if (!own) return f;
  // A function that binds (ours do) is the own method only bound to `obj`;
  // found unbound (put in the instance dict, say), calling it would not pass
  // `obj`, so it is the caller's object to call.
  if (Py_TYPE(own)->tp_descr_get) {
    f.own_ = PyMethod_Check(o) && PyMethod_GET_FUNCTION(o) == own && PyMethod_GET_SELF(o) == obj;
  } else {
    f.own_ = o == own;
  }
  return f;
}

Ref class_function(PyTypeObject* type, const char* name) {
  PyObject* f = _PyType_Lookup(type, str(name));
  if (!f) raise(PyExc_SystemError, "talvero_p2g: class %s defines no %s", type->tp_name, name);
  return Ref::borrow(f);
}

}  // namespace talvero::py
