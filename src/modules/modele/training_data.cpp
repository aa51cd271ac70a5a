// Helpers shared by the datasets and the collate functions.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

Ref lookup_or(const State& st, PyObject* map, PyObject* key, PyObject* fallback) {
  if (PyDict_CheckExact(map)) {
    PyObject* v = PyDict_GetItemWithError(map, key);
    if (v) return Ref::borrow(v);
    // A null result with no error set means the key is absent, so the fallback is returned; with
    // an error set, hashing or comparing the key raised, and that error propagates.
    if (PyErr_Occurred()) fail();
    return Ref::borrow(fallback);
  }
  // A dict subclass or any other mapping goes through its own `get`, so an overridden `get` is
  // still honoured.
  return call_method(map, st.get, {key, fallback});
}

Ref long_tensor(const State& st, PyObject* values) {
  Ref make = torch_attr(st, st.tensor);
  Ref dtype = torch_attr(st, st.long_);
  return call(make, {values}, {{"dtype", dtype}});
}

Ref encode_ids(const State& st, PyObject* values, PyObject* map, PyObject* fallback) {
  Ref ids = new_list();
  Ref it = Ref::steal(PyObject_GetIter(values));
  while (Ref v = Ref::steal_or_null(PyIter_Next(it))) list_append(ids, lookup_or(st, map, v, fallback));
  // PyIter_Next returns null both at the end and on failure, so the error check tells the two
  // apart before any tensor is built.
  if (PyErr_Occurred()) fail();
  return long_tensor(st, ids);
}

namespace {

struct GetStateArgs {
  Arg self;
};

// Pickling copies the attributes only: the instances carry no C++ data.
Ref getstate(const Call&, const GetStateArgs& a) {
  // A shallow copy: the pickled state is a new dict, but its values are the instance's own
  // objects.
  Ref dict = Ref::steal(PyObject_GenericGetDict(a.self, nullptr));
  return Ref::steal(PyDict_Copy(dict));
}

const FunctionSpec kGetState = function<getstate>("__getstate__", {{&GetStateArgs::self, {"self"}}}, "dict",
                                                  "The instance's attributes, for pickling.");

}  // namespace

PyTypeObject* make_data_class(PyObject* module, const ClassSpec& spec) {
  PyTypeObject* type = make_class(module, spec);
  // The method's qualified name follows the class's qualname when the spec gives one, else its
  // plain name.
  std::string qual = std::string(spec.qualname ? spec.qualname : spec.name) + ".__getstate__";
  setattr(reinterpret_cast<PyObject*>(type), "__getstate__", make_function(kGetState, module, qual.c_str()));
  return type;
}

}  // namespace talvero::modele
