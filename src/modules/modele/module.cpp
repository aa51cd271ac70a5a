// talvero_p2g.modele: the training side, built on PyTorch. This file is the
// module's table of contents: its documentation, the names it binds from
// PyTorch and the registration of its classes and functions, in order.
#include "modele.h"

using namespace talvero::py;

namespace talvero::modele {

Ref float_arg(PyObject* value) {
  if (PyFloat_CheckExact(value)) return Ref::borrow(value);
  double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) fail();
  return flt(d);
}

Ref torch_attr(const State& st, PyObject* name) { return getattr(global(st, st.torch), name); }
Ref nn_attr(const State& st, PyObject* name) { return getattr(global(st, st.nn), name); }

namespace {

void exec(PyObject* m, State& st) {
  add_object(m, "torch", import("torch"));
  add_object(m, "nn", import("torch.nn"));
  Ref rnn = import("torch.nn.utils.rnn");
  add_object(m, "pack_padded_sequence", getattr(rnn, "pack_padded_sequence"));
  add_object(m, "pad_packed_sequence", getattr(rnn, "pad_packed_sequence"));

  register_unified_p2g(m, st);
  // The sentence and word datasets and the two collate functions come here,
  // between the network and the loss.
  register_unified_dataset(m, st);
  register_lexique_dataset(m, st);
  register_collate(m, st);
  register_multitask_loss(m, st);
}

}  // namespace
}  // namespace talvero::modele

PyMODINIT_FUNC PyInit_modele() {
  return init_module<talvero::modele::State, talvero::modele::exec>(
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
}
