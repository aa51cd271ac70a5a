// How a call chooses its route.
//
// A function does what its Python reading does: it looks each collaborator up
// when that reading would (a module global by name, a method or attribute
// through an object) and calls what it finds. When the object found is still
// the library's own, that call would only run the library's own code, so the
// function runs that code directly in C++ (the own route); otherwise it calls
// the object found (the literal route). find_global and find_attribute below
// are the one place that answers "what would the interpreter use now" and "is
// it still ours"; modules never inspect namespaces, dicts or MROs themselves.
#pragma once

#include "py/layer.h"

namespace talvero::py {

// A collaborator as the interpreter would find it now.
class Found {
 public:
  // Still the library's own object: take the C++ route.
  bool own() const noexcept { return own_; }
  // The object found. On the own route of an attribute lookup whose answer
  // needed no fetch, this is the library's own function, unbound.
  PyObject* object() const noexcept { return object_.get(); }
  // Calls what was found, as the Python reading would call it (a method bound
  // to its object).
  Ref call(std::initializer_list<PyObject*> args = {}, std::initializer_list<Kw> kwargs = {}) const;

 private:
  friend Found find_global(const ModuleState&, PyObject*, PyObject*);
  friend Found find_attribute(PyObject*, PyObject*, PyObject*);
  Ref object_;
  PyObject* bind_to_ = nullptr;  // set when object_ is an unbound own function
  bool own_ = false;
};

// A bare name in the module's code: the module's namespace, then the
// builtins, else NameError. Own when the object found is `own`.
Found find_global(const ModuleState& state, PyObject* name, PyObject* own);
// The same lookup when no route depends on it.
Ref global(const ModuleState& state, PyObject* name);
// The same lookup in any module's namespace `globals`: null, and no error,
// when neither it nor the builtins hold the name.
Ref global_or_null(PyObject* globals, PyObject* name);

// `obj.name` as the interpreter evaluates it: type(obj)'s __getattribute__
// (and __getattr__), which for ordinary objects means a data descriptor of
// the type, then the instance dict, then the type's MRO. Own when the result
// is `own` (a function of the library) bound to `obj`, or, for an `own` that
// does not bind (a builtin function, say), `own` itself. For
// objects without a custom attribute hook the own answer is reached without
// fetching (no bound method is made); a custom hook is always consulted, once.
Found find_attribute(PyObject* obj, PyObject* name, PyObject* own);

// The function a class of the library defines under `name` (borrowed from the
// class dict; for the state's Kept own-method slots, made at exec time).
Ref class_function(PyTypeObject* type, const char* name);

}  // namespace talvero::py
