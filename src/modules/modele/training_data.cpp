// Helpers shared by the datasets and the collate functions.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

Ref lookup_or(PyObject* map, PyObject* key, PyObject* fallback) {
  if (PyDict_CheckExact(map)) {
    PyObject* v = PyDict_GetItemWithError(map, key);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) fail();
    return Ref::borrow(fallback);
  }
  return call_method(map, "get", {key, fallback});
}

Ref long_tensor(PyObject* values) {
  Ref torch = global("torch");
  return call(getattr(torch, "tensor"), {values}, {{"dtype", getattr(torch, "long")}});
}

Ref encode_ids(PyObject* values, PyObject* map, PyObject* fallback) {
  Ref ids = new_list();
  Ref it = Ref::steal(PyObject_GetIter(values));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref v = Ref::steal(raw);
    list_append(ids, lookup_or(map, v, fallback));
  }
  if (PyErr_Occurred()) fail();
  return long_tensor(ids);
}

namespace {

// Pickling copies the attributes only: the instances carry no C++ data.
Ref py_getstate(Args& a) {
  PyObject** dict = _PyObject_GetDictPtr(a[0]);
  if (!dict || !*dict) return new_dict();
  return Ref::steal(PyDict_Copy(*dict));
}

const FunctionSpec kGetState = {"__getstate__", py_getstate, {{"self"}}, "dict",
                                "The instance's attributes, for pickling."};

}  // namespace

PyTypeObject* make_data_class(PyObject* module, const ClassSpec& spec) {
  PyTypeObject* type = make_class(module, spec);
  std::string qual = std::string(spec.qualname ? spec.qualname : spec.name) + ".__getstate__";
  setattr(reinterpret_cast<PyObject*>(type), "__getstate__",
          make_function(kGetState, module, qual.c_str()));
  return type;
}

}  // namespace talvero::modele
