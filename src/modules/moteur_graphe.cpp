// talvero_p2g.moteur_graphe: the graph-runtime engine. An exported ONNX graph
// of the network runs through ONNX Runtime (imported by the constructor, so
// the module loads without it); its outputs are found by name and decoded
// into spellings, POS tags, morphology and spelling alternatives.
//
// Collaborators that Python code would look up at call time (the instance's
// `_encode_sentence`, the module's `reconstruct_ortho` and `logger`) are
// looked up at call time; the C++ route is taken only while the object found
// is still this module's own.
#include "py/engine_common.h"
#include "py/graph_engine.h"
#include "py/layer.h"

using namespace talvero::py;

namespace {

// The module state's names (transitional: read by the old-style bodies).
const EngineNames* g_names = nullptr;

// Module-lifetime objects, filled in PyInit_ and never released.
PyObject* g_module_dict = nullptr;
PyObject* g_own_reconstruct = nullptr;
PyObject* g_own_encode = nullptr;

const char* const kInputNames[] = {"char_ids", "word_starts", "word_ends"};

graph::Encoded direct_encode(PyObject* self, PyObject* ipa_words, PyObject*) {
  Ref char2idx = getattr(self, "char2idx");
  return graph::encode_characters(*g_names, char2idx, ipa_words);
}

graph::EncoderHook encoder_hook() {
  graph::EncoderHook h;
  h.own_function = g_own_encode;
  h.direct = direct_encode;
  h.n_values = 4;
  h.n_inputs = 3;
  h.pass_ortho = false;
  return h;
}

// ------------------------------------------------------------ methods ---

Ref py_init(Args& a) {
  PyObject* self = a[0];
  PyObject* onnx_path = a[1];
  PyObject* vocab_path = a[2];
  Ref ort = graph::import_onnxruntime();
  graph::module_log(g_module_dict, "info", "Loading P2G ONNX model from %s", {onnx_path});
  setattr(self, "session", graph::create_session(ort, onnx_path));
  graph::load_vocabulary(self, vocab_path);
  return none();
}

Ref py_encode_sentence(Args& a) {
  Ref char2idx = getattr(a[0], "char2idx");
  graph::Encoded enc = graph::encode_characters(*g_names, char2idx, a[1]);
  return tuple({enc.inputs[0], enc.inputs[1], enc.inputs[2], enc.chars});
}

// One run of the graph and the decoding shared by both analysers; `k` is
// null for `analyser`.
Ref analyse(PyObject* self, PyObject* ipa_words, PyObject* k) {
  graph::Encoded enc = graph::encode_for_analysis(self, ipa_words, nullptr, encoder_hook());
  Ref output_dict = graph::run_graph(self, enc, kInputNames);
  const size_t n_words = static_cast<size_t>(PyList_GET_SIZE(ipa_words));
  Ref reconstruct = graph::module_reconstruct(g_module_dict);
  graph::Spellings sp =
      graph::decode_spellings(*g_names, self, output_dict, enc, n_words, reconstruct, g_own_reconstruct, k);
  Ref pos, morpho;
  graph::decode_word_heads(*g_names, self, output_dict, n_words, pos, morpho);
  if (!k) return analysis_result(*g_names, ipa_words, sp.ortho, pos, morpho);
  return analysis_result(*g_names, ipa_words, sp.ortho, pos, morpho, sp.alternatives, sp.confiance);
}

Ref py_analyser(Args& a) {
  PyObject* ipa_words = a[1];
  graph::module_log(g_module_dict, "debug", "analyser() called with %s IPA words",
                    {integer(PyList_GET_SIZE(ipa_words))});
  if (PyList_GET_SIZE(ipa_words) == 0) return empty_analysis(*g_names, false);
  return analyse(a[0], ipa_words, nullptr);
}

Ref py_analyser_avec_alternatives(Args& a) {
  // `k` has been converted by the parser before `ipa_words` is examined.
  PyObject* ipa_words = a[1];
  if (!PyList_CheckExact(ipa_words)) raise_arg_type("ipa_words", &PyList_Type, ipa_words);
  if (PyList_GET_SIZE(ipa_words) == 0) return empty_analysis(*g_names, true);
  return analyse(a[0], ipa_words, a[2]);
}

// ------------------------------------------------------------ surface ---

const std::vector<FunctionSpec> kMethods = {
    {"__init__",
     py_init,
     {{"self"}, {"onnx_path", Type::Any, {}, false, "str | Path"}, {"vocab_path", Type::Any, {}, false, "str | Path"}},
     nullptr,
     "Load the ONNX graph into an ONNX Runtime session and read the vocabulary file."},
    {"_encode_sentence",
     py_encode_sentence,
     {{"self"}, {"ipa_words", Type::List, {}, false, "list[str]"}},
     "tuple[np.ndarray, np.ndarray, np.ndarray, list[str]]",
     "The graph inputs of a sentence: (char_ids, word_starts, word_ends, chars).\n\n"
     "chars is \"<BOS>\", each word's code points with \"<SEP>\" between words, \"<EOS>\";\n"
     "char_ids their ids (char2idx.get(token, 1)) as int64 [1, T]; word_starts and\n"
     "word_ends each word's inclusive first and last positions as int64 [1, W]."},
    {"analyser",
     py_analyser,
     {{"self"}, {"ipa_words", Type::List, {}, false, "list[str]"}},
     "dict[str, Any]",
     "Spelling, POS tag and morphology of every word, from one run of the graph.\n\n"
     "Returns {\"ipa_words\", \"ortho\", \"pos\", \"morpho\"}; \"pos\" is empty when the graph\n"
     "has no \"pos_logits\" output, and \"morpho\" holds only the features whose output\n"
     "the graph has."},
    {"analyser_avec_alternatives",
     py_analyser_avec_alternatives,
     {{"self"}, {"ipa_words", Type::Any, {}, false, "list[str]"}, {"k", Type::Int, Default::of(5)}},
     "dict[str, Any]",
     "As analyser, plus \"alternatives\" (per word, up to k (spelling, score) pairs,\n"
     "best first, the top-1 spelling at the head) and \"confiance\" (per word, the\n"
     "geometric mean of its characters' top-1 probabilities)."},
};

const ClassSpec kEngine = {"OnnxInferenceEngine", "Inférence via ONNX Runtime.", &kMethods};


struct ModState : ModuleState {
  using ModuleState::ModuleState;
  EngineNames names{this};
};

void exec(PyObject* m, ModState& st) {
  g_names = &st.names;
    Ref reconstruct = graph::add_module_globals(m);
    PyTypeObject* engine = make_class(m, kEngine);
    g_own_encode = getattr(reinterpret_cast<PyObject*>(engine), "_encode_sentence").release();
    g_own_reconstruct = reconstruct.release();
    g_module_dict = Ref::borrow(PyModule_GetDict(m)).release();
}

}  // namespace

PyMODINIT_FUNC PyInit_moteur_graphe() {
  return init_module<ModState, exec>(
    "talvero_p2g.moteur_graphe",
    "Moteur d'inférence P2G sur un graphe ONNX exporté du réseau unifié.\n\n"
    "Dépendance : onnxruntime (importé à la construction d'un moteur, pas au\n"
    "chargement du module) et numpy.\n\n"
    "Usage :\n"
    "    engine = OnnxInferenceEngine(\"modeles/unifie_p2g.onnx\", \"modeles/unifie_p2g_vocab.json\")\n"
    "    result = engine.analyser([\"le\", \"ʃa\"])\n");
}
