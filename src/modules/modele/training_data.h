// The training data of talvero_p2g.modele: the sentence and word datasets and
// the collate functions that pad their examples into batches, with the few
// helpers they share.
#pragma once

#include "modele.h"

namespace talvero::modele {

// map.get(key, fallback): a direct lookup for an exact dict, the object's own
// `get` for anything else.
py::Ref lookup_or(const State& st, PyObject* map, PyObject* key, PyObject* fallback);

// torch.tensor(values, dtype=torch.long), through the module's `torch` now.
py::Ref long_tensor(const State& st, PyObject* values);

// The ids of `values` (any iterable) in `map`, `fallback` for a value it
// lacks, as a long tensor.
py::Ref encode_ids(const State& st, PyObject* values, PyObject* map, PyObject* fallback);

// A class of make_class whose instances also pickle: their state is their
// attributes (they carry no C++ data).
PyTypeObject* make_data_class(PyObject* module, const py::ClassSpec& spec);

}  // namespace talvero::modele
