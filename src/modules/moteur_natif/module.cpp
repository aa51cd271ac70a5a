// talvero_p2g.moteur_natif: the native inference engine, the whole P2G
// network on the interpreter's lists and numbers. This file is the module's
// table of contents: what it imports and defines, in the order of its names.
//   list_arithmetic.cpp  the seven list functions
//   lstm.cpp             `_LSTMCell` and `_BiLSTM`
//   engine.cpp           `PureInferenceEngine`: construction and methods
//   analysis.cpp         `analyser` and `analyser_avec_alternatives`
//   packs.cpp            the packed copies of the weights they run on
#include "natif.h"

namespace talvero::natif {

namespace {

void exec(PyObject* m, State& st) {
  add_object(m, "json", import("json"));
  add_object(m, "logging", import("logging"));
  add_object(m, "math", import("math"));
  add_object(m, "Path", getattr(import("pathlib"), "Path"));
  add_object(m, "Any", getattr(import("typing"), "Any"));
  import_reconstruct(m, st);
  add_object(m, "logger", call(getattr(import("logging"), "getLogger"), {st.name().c_str()}));
  register_list_functions(m, st);
  register_lstm_classes(m, st);
  register_engine(m, st);
}

}  // namespace

}  // namespace talvero::natif

PyMODINIT_FUNC PyInit_moteur_natif() {
  return talvero::py::init_module<talvero::natif::State, talvero::natif::exec>(
      "talvero_p2g.moteur_natif",
      "The native inference engine: the whole P2G network on plain lists of\n"
      "numbers, no numeric library.\n\n"
      "Model files, for example: \"modeles/unifie_p2g_weights.json\" (weights) and\n"
      "\"modeles/unifie_p2g_vocab.json\" (vocabulary).");
}
