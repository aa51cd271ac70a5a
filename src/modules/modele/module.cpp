// talvero_p2g.modele: the training side, built on PyTorch. This file is the
// module's table of contents: its documentation, the names it binds from
// PyTorch and the registration of its classes and functions, in order.
#include "modele.h"
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {
// The module's namespace; the module lives as long as the interpreter, and
// the reference is deliberately never released.
PyObject* g_globals = nullptr;
}  // namespace

void set_globals(PyObject* module_dict) { g_globals = Ref::borrow(module_dict).release(); }

Ref global(const char* name) {
  if (!g_globals) raise(PyExc_NameError, "name '%s' is not defined", name);
  return py::lookup_global(g_globals, name);
}

Ref int_arg(const char* param, PyObject* value) {
  if (PyLong_CheckExact(value)) return Ref::borrow(value);
  if (!PyNumber_Check(value)) raise_arg_type(param, "int", value);
  return Ref::steal(PyNumber_Long(value));
}

Ref float_arg(PyObject* value) {
  if (PyFloat_CheckExact(value)) return Ref::borrow(value);
  double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) fail();
  return flt(d);
}

}  // namespace talvero::modele

namespace {

PyModuleDef module = module_def(
    "talvero_p2g.modele",
    "Modèle unifié P2G+POS+Morpho pour le français.\n"
    "\n"
    "Architecture :\n"
    "    IPA Char Embedding → Shared BiLSTM (char-level, phrase entière)\n"
    "    ├── P2G Head (per-char classification : graphème par car. IPA)\n"
    "    └── Word representations (fwd[last_ipa_char] || bwd[first_ipa_char])\n"
    "        → Word BiLSTM\n"
    "        ├── POS Head\n"
    "        └── Morpho Heads (Number, Gender, VerbForm, Mood, Tense, Person)\n"
    "\n"
    "Pas de tête Liaison (la liaison est dans l'input IPA, pas une sortie).\n");

}  // namespace

PyMODINIT_FUNC PyInit_modele() {
  return init_module(module, [](PyObject* m) {
    using namespace talvero::modele;
    set_globals(PyModule_GetDict(m));
    add_object(m, "torch", import("torch"));
    add_object(m, "nn", import("torch.nn"));
    Ref rnn = import("torch.nn.utils.rnn");
    add_object(m, "pack_padded_sequence", getattr(rnn, "pack_padded_sequence"));
    add_object(m, "pad_packed_sequence", getattr(rnn, "pad_packed_sequence"));

    register_unified_p2g(m);
    // The sentence and word datasets and the two collate functions come here,
    // between the network and the loss.
    register_unified_dataset(m);
    register_lexique_dataset(m);
    register_collate(m);
    register_multitask_loss(m);
  });
}
