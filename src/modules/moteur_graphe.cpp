// talvero_p2g.moteur_graphe: the graph-runtime engine. An exported ONNX graph
// of the network runs through ONNX Runtime (imported by the constructor, so
// the module loads without it); its outputs are found by name and decoded
// into spellings, POS tags, morphology and spelling alternatives.
//
// Both analysers are the graph engines' shared driver (py/graph_engine.h):
// the instance's `_encode_sentence` and the module's `reconstruct_ortho` are
// looked up when the Python reading would look them up, and the library's
// code runs directly only while the object found is still its own. What runs
// packed is the graph's float outputs, read in place (py/graph_engine.h).
#include "py/engine_common.h"
#include "py/graph_engine.h"
#include "py/layer.h"
#include "py/route.h"

using namespace talvero::py;

namespace {

struct State : graph::GraphState {
  explicit State(PyObject* module) : GraphState(module, 3) {}
  // The class's own `_encode_sentence`: the character inputs alone.
  graph::Encoded encode(PyObject* self, PyObject* ipa_words, PyObject*) const override {
    return graph::encode_characters(*this, getattr(self, char2idx), ipa_words);
  }
};

// ------------------------------------------------------------ methods ---

struct InitArgs {
  Arg self, onnx_path, vocab_path;
};

Ref py_init(const Call& call, const InitArgs& a) {
  const State& st = call.state<State>();
  Ref ort = graph::import_onnxruntime();
  graph::log(st, "info", "Loading P2G ONNX model from %s", {a.onnx_path});
  setattr(a.self, st.session, graph::create_session(ort, a.onnx_path));
  read_vocabulary(st.names, st, a.self, a.vocab_path, FeatureStore::IntoNewDict);
  return none();
}

struct EncodeSentenceArgs {
  Arg self, ipa_words;
};

Ref py_encode_sentence(const Call& call, const EncodeSentenceArgs& a) {
  graph::Encoded enc = call.state<State>().encode(a.self, a.ipa_words, nullptr);
  return tuple({enc.inputs[0], enc.inputs[1], enc.inputs[2], enc.chars});
}

struct AnalyserArgs {
  Arg self, ipa_words;
};

Ref py_analyser(const Call& call, const AnalyserArgs& a) {
  const State& st = call.state<State>();
  graph::log(st, "debug", "analyser() called with %s IPA words", {PyList_GET_SIZE(a.ipa_words.get())});
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) return empty_analysis(st.names, false);
  graph::Analysis an = graph::analyse(st, {a.self, a.ipa_words, nullptr}, nullptr);
  graph::Heads heads = graph::best_heads(st, a.self, an);
  return analysis_result(st.names, a.ipa_words, an.ortho, heads.pos, heads.morpho);
}

struct AlternativesArgs {
  Arg self, ipa_words, k;
};

Ref py_analyser_avec_alternatives(const Call& call, const AlternativesArgs& a) {
  const State& st = call.state<State>();
  // `k` has been converted by the parser before `ipa_words` is examined.
  if (!PyList_CheckExact(a.ipa_words.get())) raise_arg_type("ipa_words", &PyList_Type, a.ipa_words);
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) return empty_analysis(st.names, true);
  graph::Analysis an = graph::analyse(st, {a.self, a.ipa_words, nullptr}, a.k);
  graph::Heads heads = graph::best_heads(st, a.self, an);
  return analysis_result(st.names, a.ipa_words, an.ortho, heads.pos, heads.morpho, an.alternatives, an.confiance);
}

// ------------------------------------------------------------ surface ---

const std::vector<FunctionSpec> kMethods = {
    function<py_init>(
        "__init__",
        {{&InitArgs::self, {"self"}},
         {&InitArgs::onnx_path, {.name = "onnx_path", .annotation = "str | Path"}},
         {&InitArgs::vocab_path, {.name = "vocab_path", .annotation = "str | Path"}}},
        nullptr, "Load the ONNX graph into an ONNX Runtime session and read the vocabulary file."),
    function<py_encode_sentence>(
        "_encode_sentence",
        {{&EncodeSentenceArgs::self, {"self"}},
         {&EncodeSentenceArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}}},
        "tuple[np.ndarray, np.ndarray, np.ndarray, list[str]]",
        "The graph inputs of a sentence: (char_ids, word_starts, word_ends, chars).\n\n"
        "chars is \"<BOS>\", each word's code points with \"<SEP>\" between words, \"<EOS>\";\n"
        "char_ids their ids (char2idx.get(token, 1)) as int64 [1, T]; word_starts and\n"
        "word_ends each word's inclusive first and last positions as int64 [1, W]."),
    function<py_analyser>(
        "analyser",
        {{&AnalyserArgs::self, {"self"}},
         {&AnalyserArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}}},
        "dict[str, Any]",
        "Spelling, POS tag and morphology of every word, from one run of the graph.\n\n"
        "Returns {\"ipa_words\", \"ortho\", \"pos\", \"morpho\"}; \"pos\" is empty when the graph\n"
        "has no \"pos_logits\" output, and \"morpho\" holds only the features whose output\n"
        "the graph has."),
    function<py_analyser_avec_alternatives>(
        "analyser_avec_alternatives",
        {{&AlternativesArgs::self, {"self"}},
         {&AlternativesArgs::ipa_words, {.name = "ipa_words", .annotation = "list[str]"}},
         {&AlternativesArgs::k, {.name = "k", .type = Type::Int, .def = Default::of(5)}}},
        "dict[str, Any]",
        "As analyser, plus \"alternatives\" (per word, up to k (spelling, score) pairs,\n"
        "best first, the top-1 spelling at the head) and \"confiance\" (per word, the\n"
        "geometric mean of its characters' top-1 probabilities)."),
};

const ClassSpec kEngine = {"OnnxInferenceEngine", "Inférence via ONNX Runtime.", &kMethods};

void exec(PyObject* m, State& st) {
  graph::add_module_globals(m, st);
  PyTypeObject* engine = make_class(m, kEngine);
  st.own_encode = class_function(engine, "_encode_sentence");
}

}  // namespace

PyMODINIT_FUNC PyInit_moteur_graphe() {
  return init_module<State, exec>(
      "talvero_p2g.moteur_graphe",
      "Moteur d'inférence P2G sur un graphe ONNX exporté du réseau unifié.\n\n"
      "Dépendance : onnxruntime (importé à la construction d'un moteur, pas au\n"
      "chargement du module) et numpy.\n\n"
      "Usage :\n"
      "    engine = OnnxInferenceEngine(\"modeles/unifie_p2g.onnx\", \"modeles/unifie_p2g_vocab.json\")\n"
      "    result = engine.analyser([\"le\", \"ʃa\"])\n");
}
