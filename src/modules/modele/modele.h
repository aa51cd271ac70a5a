// Shared pieces of the module talvero_p2g.modele: the module's globals (names
// such as `torch` or `pack_padded_sequence` are looked up there at call time,
// so that a replaced global is the one used) and the argument conversions.
#pragma once

#include "py/layer.h"

namespace talvero::modele {

// Remembers the module's namespace; called once from PyInit_modele.
void set_globals(PyObject* module_dict);
// The module global `name` at this moment (NameError when it is gone).
py::Ref global(const char* name);

// The int rule of the constructors: an exact int as it is, any other number
// through int(), anything else the type error naming `param`.
py::Ref int_arg(const char* param, PyObject* value);
// The interpreter's float conversion of a real number (its own TypeError for
// a str or None).
py::Ref float_arg(PyObject* value);

// Each registers its class in the module, in the module's order of names.
void register_unified_p2g(PyObject* module);
void register_multitask_loss(PyObject* module);

}  // namespace talvero::modele
