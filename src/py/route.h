// How a unit of work chooses its route.
//
// A function does what its Python reading does: it looks each collaborator up
// when that reading would (a module global by name, a method or attribute
// through an object) and uses what it finds. Code of the caller can run only
// inside those look-ups and inside what they found, so the look-ups of a unit
// of work (a call, a token, a word, one step of an LSTM) are where its route
// is chosen. The choice has two halves, told with the same words everywhere:
//
//  * own or replaced: is each collaborator found still the library's own
//    object? An own one would only run the library's code, so that code runs
//    directly in C++; a replaced one is called, as the reading calls it. The
//    lookups below are the one place that answers "what would the interpreter
//    use now" and "is it still ours"; modules never inspect namespaces, dicts
//    or MROs themselves, their own or another module's, and a function that
//    rebinds a global of its module does it through set_global.
//  * packed or not: are the data still in the form the C++ body reads? That
//    is a packed copy that still stands for them (an engine's weights, while
//    the tensor found is the very list that was packed), or values the body
//    can copy or read in place without running code of the caller (exact str
//    and sets of them, a float array's buffer). Each module's head comment
//    (for a module of several files, its shared header's) says what its
//    packed form is and how it checks that the form still stands, or that it
//    has none: only the module knows what its body reads.
//
// The unit then runs
//  * packed (the packed route), when every collaborator found is own and the
//    data are packed: the C++ body over the packed form, no object of the
//    caller's touched;
//  * literally (the literal route) otherwise: the reading's steps one at a
//    time over the interpreter's objects, each operation made where and as
//    often as the reading makes it, each collaborator run directly while it
//    is own and called once it is replaced.
// Both give the same results and raise the same errors. A unit that learns
// part way that it cannot go on packed (a later look-up finds something else)
// goes on literally from the state it reached.
//
// Every call is made as the interpreter makes it: the callee is looked up
// first (the function found by name, or the method found on its object),
// then the arguments are made from left to right, as named locals or
// through argument() below, then the call is made. C++ makes all of a
// function's arguments before the function runs, in an order of the
// compiler's choosing, so call_method (which looks its method up inside),
// call and Found::call take only values already held: layer.h's Held
// refuses a Ref made in their argument list. `scores.to(x.device)` is
//
//   Ref to = getattr(scores, st.to);
//   Ref device = getattr(x, st.device);
//   Ref moved = call(to, {device});
//
// Example: one position of the native engine's spelling head,
// `self._linear(char_out[i], self.p2g_weight, self.p2g_bias)`, abridged from
// moteur_natif/analysis.cpp. The unit makes its look-ups in the reading's
// order (the method, the row, the weight, the bias), then asks packed_head:
//
//   Found linear = find_attribute(an.self, an.st.linear, an.st.own_linear);
//   Ref x = rows.packed() ? Ref() : rows.python_row(i);
//   ...
//   Ref weight = tensor_of(an, h.weight, h.key);
//   Ref bias = tensor_of(an, h.bias, h.key);
//   if (std::shared_ptr<const HeadPack> head = packed_head(an, linear, weight, bias, rows))
//     return cache.row(head, rows, ...);                         // packed
//   return literal_logits(an, linear, x ? x : rows.python_row(i), weight, bias);
//
// packed_head holds both halves. `_linear` is `_add(_matvec(weight, x), bias)`
// and `_matvec` calls `_dot` for each row, so the method found being own is
// not enough: the packed kernel stands for the whole body only while those
// three module globals are own too. Packed: the tensors found are the very
// lists of a pack, and the rows are numbers at least as wide as the head:
//
//   if (!linear.own() || !own_list_fns(an.st, {ListFn::Add, ListFn::Matvec, ListFn::Dot})) return nullptr;
//   std::shared_ptr<const HeadPack> head = an.packs->head(weight, bias);
//   if (!head || head->m.rows() == 0 || !rows.dense(head->m.cols())) return nullptr;
//
// Literally, literal_logits runs an own `_linear` directly (linear_own, which
// looks up `_add` and `_matvec` and runs or calls each as it finds it) and
// calls a replaced one:
//
//   out.py = linear.own() ? linear_own(an.st, x, weight, bias) : linear.call({x, weight, bias});
#pragma once

#include "py/layer.h"

namespace talvero::py {

// A collaborator as the interpreter would find it now.
class Found {
 public:
  // Still the library's own object: its code runs directly.
  bool own() const noexcept { return own_; }
  // The object found. When an attribute lookup found the own method without
  // a fetch, this is the library's own function, unbound.
  PyObject* object() const noexcept { return object_.get(); }
  // Calls what was found, as the Python reading would call it (a method bound
  // to its object).
  Ref call(std::initializer_list<Held> args = {}, std::initializer_list<Kw> kwargs = {}) const;

 private:
  friend Found find_global(const ModuleState&, PyObject*, PyObject*);
  friend Found find_global_in(PyObject*, PyObject*, PyObject*);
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
// The same lookup, null and no error when neither holds the name.
Ref global_or_null(const ModuleState& state, PyObject* name);
// `name = value` under a `global name` statement in the module's code: binds
// the name in the module's namespace, where the lookups above find it.
void set_global(const ModuleState& state, PyObject* name, PyObject* value);

// A bare name in the code of another module of the library, `module`: its
// namespace, then the builtins. Own when the object found is `own`. When
// neither holds the name nothing is found (a null object, not own) and no
// error is raised: that module's code raises it where it reads the name.
Found find_global_in(PyObject* module, PyObject* name, PyObject* own);

// Whether `fn` is the function that the library's module `module` made under
// `name`. An object imported from a module by name is that module's own only
// then: a caller may have bound another one there before the import.
bool own_function_of(PyObject* module, const char* name, PyObject* fn);

// `obj.name` as the interpreter evaluates it: type(obj)'s __getattribute__
// (and __getattr__), which for ordinary objects means a data descriptor of
// the type, then the instance dict, then the type's MRO. Own when the result
// is `own` (a function of the library) bound to `obj`, or, for an `own` that
// does not bind (a builtin function, say), `own` itself. For
// objects without a custom attribute hook the own answer is reached without
// fetching (no bound method is made); a custom hook is always consulted, once.
Found find_attribute(PyObject* obj, PyObject* name, PyObject* own);

// An argument of a call that a function of the module makes for its caller
// (the call rule above): the function finds what it calls, then evaluates
// here, in its turn, an argument passed as a callable that makes it; a value
// already held is passed as it is.
template <class A>
Ref argument(const A& a) {
  if constexpr (std::is_invocable_v<const A&>) {
    return a();
  } else {
    return Ref::borrow(a);
  }
}

// The function a class of the library defines under `name` (borrowed from the
// class dict; for the state's Kept own-method slots, made at exec time).
Ref class_function(PyTypeObject* type, const char* name);

}  // namespace talvero::py
