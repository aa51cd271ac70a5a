// talvero_p2g.moteur_graphe_lex: the graph-runtime engine with lexical
// features. Its graph takes a fourth input, 24 features per word drawn from
// the word's written form and an optional lexicon of possible POS tags, and
// the engine can rank POS tags and morphological values with their
// probabilities. Its analysers run the graph engines' shared driver (encode,
// run, spell; py/graph_engine.h) and then read the word heads, as the best
// classes or as score lists. The class's own `_encode_sentence` finds
// `_build_lex_features` in the namespace for each word with a written form:
// the module's own runs directly, a replaced one is called and its row goes
// to NumPy as it is.
//
// Packed here, besides the graph's float outputs read in place
// (py/graph_engine.h): a candidate tag that is an exact str is matched by its
// text, and the lexical rows, when all are equally wide, are written straight
// into the buffer of the array `np.zeros` gives, once that is checked to be
// float32 of exactly the rows' size. Any other tag, a subclass of str
// included, is compared and joined by its own `==` and `+`; rows of unequal
// widths go to NumPy as lists.
#include <array>
#include <cstring>

#include "py/engine_common.h"
#include "py/graph_engine.h"
#include "py/layer.h"
#include "py/route.h"

using namespace talvero::py;

namespace {

// The lexicon's tag set; its order fixes the tag slots of a feature vector.
constexpr std::array<const char*, 21> kLexPos = {
    "ADJ",     "ADJ:dem", "ADJ:ind", "ADJ:int", "ADJ:num", "ADJ:pos", "ADV",
    "ART:def", "ART:ind", "AUX",     "CON",     "INTJ",    "NOM",     "PRE",
    "PRO:dem", "PRO:ind", "PRO:int", "PRO:per", "PRO:pos", "PRO:rel", "VER"};
constexpr size_t kLexDim = kLexPos.size() + 3;  // LEX_FEATURE_DIM
constexpr size_t kInLexicon = kLexPos.size();    // slot 21
constexpr size_t kCountSlot = kLexPos.size() + 1;
constexpr size_t kSingleSlot = kLexPos.size() + 2;
constexpr double kScoreMinProb = 0.001;  // SCORE_MIN_PROB

using LexRow = std::array<double, kLexDim>;

// The tags as interned strs, in slot order.
Ref lex_tags() {
  Ref tags = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kLexPos.size())));
  for (size_t i = 0; i < kLexPos.size(); ++i) {
    Ref tag = Ref::steal(PyUnicode_InternFromString(kLexPos[i]));
    PyTuple_SET_ITEM(tags.get(), static_cast<Py_ssize_t>(i), tag.release());
  }
  return tags;
}

struct State : graph::GraphState {
  explicit State(PyObject* module) : GraphState(module, 4) {}
  // The class's own `_encode_sentence`: the character inputs and a row of
  // lexical features per word.
  graph::Encoded encode(PyObject* self, PyObject* ipa_words, PyObject* ortho_words) const override;

  Kept tags{this, lex_tags()};
  Kept float_one{this, flt(1.0)};
  Name colon{this, ":"};
  Name lower{this, "lower"};
  Name startswith{this, "startswith"};
  Name lexicon{this, "lexicon"};
  Name lex_feature_dim{this, "lex_feature_dim"};
  Name build_lex_features{this, "_build_lex_features"};
  Kept own_build_lex_features{this};
  Name zeros{this, "zeros"};
  Name float32{this, "float32"};
  Name pos_scores{this, "pos_scores"};
  Name morpho_scores{this, "morpho_scores"};
  Name confiance_pos{this, "confiance_pos"};

  PyObject* tag(size_t i) const { return PyTuple_GET_ITEM(tags.get(), static_cast<Py_ssize_t>(i)); }
};

// ---------------------------------------------------- lexical features ---

// Sets the slots that one candidate tag lights: its own slot when it is one
// of the tags, else every tag it is the part before the colon of.
void light_tag(const State& st, PyObject* tag, LexRow& row) {
  if (PyUnicode_CheckExact(tag)) {
    if (PyUnicode_READY(tag) < 0) fail();
    // The tags are ASCII: a candidate that is not cannot match any of them.
    if (!PyUnicode_IS_ASCII(tag)) return;
    const char* text = static_cast<const char*>(PyUnicode_DATA(tag));
    const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(tag));
    for (size_t i = 0; i < kLexPos.size(); ++i) {
      if (std::strlen(kLexPos[i]) == len && std::memcmp(kLexPos[i], text, len) == 0) {
        row[i] = 1.0;
        return;
      }
    }
    for (size_t i = 0; i < kLexPos.size(); ++i) {
      if (std::strlen(kLexPos[i]) > len && std::memcmp(kLexPos[i], text, len) == 0 && kLexPos[i][len] == ':') {
        row[i] = 1.0;
      }
    }
    return;
  }
  // Any other object, a subclass of str included, as the reading asks it:
  // `tag in ALL_LEX_POS`, then `ALL_LEX_POS.index(tag)`, each comparing the
  // tags from the first with the candidate's own `==`; else the candidate
  // joined with ":" (which a non-str refuses with its TypeError), and each
  // tag's `startswith` of that.
  if (contains(st.tags, tag)) {
    for (size_t i = 0; i < kLexPos.size(); ++i) {
      if (item_equals(st.tag(i), tag)) {
        row[i] = 1.0;
        return;
      }
    }
    // An `==` that changed its answer between the two.
    raise(PyExc_ValueError, "%R is not in list", tag);
  }
  Ref prefix = Ref::steal(PyNumber_Add(tag, st.colon));
  for (size_t i = 0; i < kLexPos.size(); ++i) {
    if (truthy(Ref::steal(PyObject_CallMethodOneArg(st.tag(i), st.startswith, prefix)))) row[i] = 1.0;
  }
}

// The features of one written word; `lexicon` is an exact dict or None.
LexRow features_of(const State& st, PyObject* word, PyObject* lexicon) {
  LexRow row{};
  if (lexicon == Py_None) return row;
  Ref key = Ref::steal(PyObject_CallMethodNoArgs(word, st.lower));
  PyObject* found = PyDict_GetItemWithError(lexicon, key);
  if (!found) {
    if (PyErr_Occurred()) fail();
    return row;
  }
  if (found == Py_None) return row;
  Ref candidates = Ref::borrow(found);
  const Py_ssize_t n = length(candidates);
  LexRow lit{};
  lit[kInLexicon] = 1.0;
  const double share = static_cast<double>(n) / 5.0;
  lit[kCountSlot] = share > 1.0 ? 1.0 : share;
  lit[kSingleSlot] = n == 1 ? 1.0 : 0.0;
  Ref it = Ref::steal(PyObject_GetIter(candidates));
  while (Ref tag = Ref::steal_or_null(PyIter_Next(it))) light_tag(st, tag, lit);
  if (PyErr_Occurred()) fail();
  return lit;
}

Ref row_to_list(const State& st, const LexRow& row) {
  Ref out = new_list(static_cast<Py_ssize_t>(row.size()));
  for (size_t i = 0; i < row.size(); ++i) {
    PyObject* v = row[i] == 0.0 ? st.float_zero.get() : row[i] == 1.0 ? st.float_one.get() : nullptr;
    list_set(out, static_cast<Py_ssize_t>(i), v ? Ref::borrow(v) : flt(row[i]));
  }
  return out;
}

struct BuildLexFeaturesArgs {
  Arg word, lexicon;
};

Ref py_build_lex_features(const Call& call, const BuildLexFeaturesArgs& a) {
  const State& st = call.state<State>();
  return row_to_list(st, features_of(st, a.word, a.lexicon));
}

// ------------------------------------------------------------ encoding ---

// A word's lexical row: from the lexicon, or all zeros of the engine's width,
// or whatever a replaced `_build_lex_features` returned (`given`).
struct Row {
  bool from_lexicon = false;
  size_t width = 0;
  LexRow values{};
  Ref given;
};

// Width of a zero row: len([0.0] * lex_feature_dim), with the interpreter's
// errors for a value that cannot repeat a list.
size_t zero_row_width(const State& st, PyObject* dim) {
  if (!PyLong_CheckExact(dim)) {
    Ref one = new_list();
    list_append(one, st.float_zero);
    Ref repeated = Ref::steal(PyNumber_Multiply(one, dim));
    return static_cast<size_t>(length(repeated));
  }
  Py_ssize_t n = PyNumber_AsSsize_t(dim, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) fail();
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// The float32 array [1, W, D] of the rows; rows of unequal widths go through
// NumPy's own construction, which refuses them with its ValueError.
Ref lex_array(const State& st, const std::vector<Row>& rows) {
  bool same = !rows.empty();
  for (const Row& r : rows) same = same && !r.given && r.width == rows.front().width;
  if (!same) {
    Ref nested = new_list();
    for (const Row& r : rows) {
      if (r.given) {
        list_append(nested, r.given);
      } else if (r.from_lexicon) {
        list_append(nested, row_to_list(st, r.values));
      } else {
        Ref zeros = new_list(static_cast<Py_ssize_t>(r.width));
        for (size_t i = 0; i < r.width; ++i) {
          list_set(zeros, static_cast<Py_ssize_t>(i), Ref::borrow(st.float_zero));
        }
        list_append(nested, zeros);
      }
    }
    return graph::numpy_array_1row(st, nested, "float32");
  }
  const size_t width = rows.front().width;
  Ref shape = tuple({integer(1), integer(static_cast<long long>(rows.size())), integer(static_cast<long long>(width))});
  // np.zeros(shape, dtype=np.float32)
  Ref zeros = getattr(st.np, st.zeros);
  Ref float32 = getattr(st.np, st.float32);
  Ref arr = call(zeros, {shape}, {{"dtype", float32}});
  Py_buffer view;
  if (PyObject_GetBuffer(arr, &view, PyBUF_CONTIG | PyBUF_FORMAT) < 0) fail();
  // `np.zeros` is looked up now and may have been replaced: write only into
  // a float32 buffer of exactly the rows' size.
  const char* format = view.format ? view.format : "B";
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  size_t bytes = 0;
  if (view.itemsize != sizeof(float) || std::strcmp(format, "f") != 0 ||
      __builtin_mul_overflow(rows.size(), width * sizeof(float), &bytes) || width > SIZE_MAX / sizeof(float) ||
      view.len < 0 || static_cast<size_t>(view.len) != bytes) {
    PyBuffer_Release(&view);
    raise(PyExc_ValueError, "np.zeros((1, %zu, %zu)) did not give a float32 array of that shape", rows.size(),
          width);
  }
  float* out = static_cast<float*>(view.buf);
  for (size_t w = 0; w < rows.size(); ++w) {
    if (!rows[w].from_lexicon) continue;
    for (size_t j = 0; j < width; ++j) out[w * width + j] = static_cast<float>(rows[w].values[j]);
  }
  PyBuffer_Release(&view);
  return arr;
}

graph::Encoded State::encode(PyObject* self, PyObject* ipa_words, PyObject* ortho_words) const {
  graph::Encoded enc = graph::encode_characters(*this, getattr(self, char2idx), ipa_words);
  const size_t n_words = enc.starts.size();
  std::vector<Row> rows(n_words);
  for (size_t w = 0; w < n_words; ++w) {
    Row& row = rows[w];
    // `_build_lex_features(ortho_words[w], self.lexicon)` for a word with a
    // written form, `[0.0] * self.lex_feature_dim` for any other, each
    // looked up for the word. The list is asked its length at each word: a
    // replaced function may change it.
    if (ortho_words != Py_None && static_cast<Py_ssize_t>(w) < PyList_GET_SIZE(ortho_words)) {
      const Found build = find_global(*this, build_lex_features, own_build_lex_features);
      Ref word = Ref::borrow(PyList_GET_ITEM(ortho_words, static_cast<Py_ssize_t>(w)));
      Ref lexicon_obj = getattr(self, lexicon);
      if (!build.own()) {
        row.given = build.call({word, lexicon_obj});
        continue;
      }
      if (!PyUnicode_CheckExact(word.get())) raise_arg_type("word", &PyUnicode_Type, word);
      if (lexicon_obj.get() != Py_None && !PyDict_CheckExact(lexicon_obj.get())) {
        raise_arg_type("lexicon", &PyDict_Type, lexicon_obj);
      }
      row.from_lexicon = true;
      row.width = kLexDim;
      row.values = features_of(*this, word, lexicon_obj);
    } else {
      row.width = zero_row_width(*this, getattr(self, lex_feature_dim));
    }
  }
  if (rows.empty()) {
    enc.inputs.push_back(graph::numpy_array_1row(*this, new_list(), "float32"));
  } else {
    enc.inputs.push_back(lex_array(*this, rows));
  }
  return enc;
}

// ------------------------------------------------------------ methods ---

struct InitArgs {
  Arg self, onnx_path, vocab_path, lexicon_path, lexicon;
};

Ref py_init(const Call& call, const InitArgs& a) {
  const State& st = call.state<State>();
  PyObject* self = a.self;
  PyObject* lexicon = a.lexicon;  // exact dict or None, checked by the parser first
  Ref ort = graph::import_onnxruntime();
  graph::log(st, "info", "Loading P2G V2 ONNX model from %s", {a.onnx_path});
  setattr(self, st.session, graph::create_session(ort, a.onnx_path));
  read_vocabulary(st.names, st, self, a.vocab_path, FeatureStore::IntoNewDict);
  Ref config = getattr(self, st.config);
  Ref dim = call_method(config, "get", {st.lex_feature_dim, kLexDim});
  setattr(self, st.lex_feature_dim, dim);
  if (lexicon != Py_None) {
    setattr(self, st.lexicon, lexicon);
  } else if (a.lexicon_path.get() != Py_None) {
    setattr(self, st.lexicon, json_load_path(a.lexicon_path));
    // logger.info("Loaded lexicon: %d words", len(self.lexicon)): the logger
    // and its method are looked up before the lexicon is read and counted.
    Ref info = getattr(global(st, st.logger), "info");
    Ref count = integer(length(getattr(self, st.lexicon)));
    log_through(info, "Loaded lexicon: %d words", {count});
  } else {
    setattr(self, st.lexicon, Py_None);
  }
  return none();
}

struct EncodeSentenceArgs {
  Arg self, ipa_words, ortho_words;
};

Ref py_encode_sentence(const Call& call, const EncodeSentenceArgs& a) {
  graph::Encoded enc = call.state<State>().encode(a.self, a.ipa_words, a.ortho_words);
  return tuple({enc.inputs[0], enc.inputs[1], enc.inputs[2], enc.inputs[3], enc.chars});
}

// Arguments of the two analysers whose int is converted first.
void check_words(PyObject* ipa_words, PyObject* ortho_words) {
  if (!PyList_CheckExact(ipa_words)) raise_arg_type("ipa_words", &PyList_Type, ipa_words);
  if (ortho_words != Py_None && !PyList_CheckExact(ortho_words)) {
    raise_arg_type("ortho_words", &PyList_Type, ortho_words);
  }
}

// "pos" / "pos_scores" [/ "confiance_pos"] and "morpho" / "morpho_scores"
// from the score lists of every head the graph has.
struct ScoredHeads {
  Ref pos, pos_scores, confiance_pos, morpho, morpho_scores;
};

ScoredHeads scored_heads(const State& st, PyObject* self, const graph::Analysis& an, long long k,
                         bool with_confidence) {
  ScoredHeads h;
  h.pos = new_list();
  h.pos_scores = new_list();
  if (with_confidence) h.confiance_pos = new_list();
  if (PyObject* out = graph::optional_output(an.outputs, st.pos_logits)) {
    Ref idx2pos = getattr(self, st.idx2pos);
    graph::decode_scored_head(st, out, an.n_words, k, idx2pos, st.names.nom, kScoreMinProb, h.pos, h.pos_scores,
                              h.confiance_pos);
  }
  h.morpho = new_dict();
  h.morpho_scores = new_dict();
  Ref features = graph::items_of(st, getattr(self, st.idx2morpho));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(features.get()); ++i) {
    std::vector<Ref> pair = unpack(PyList_GET_ITEM(features.get(), i), 2);
    PyObject* feature = pair[0];
    PyObject* out = graph::optional_output(an.outputs, graph::morpho_output_name(st, feature));
    if (!out) continue;
    Ref values = new_list(), scores = new_list();
    graph::decode_scored_head(st, out, an.n_words, k, pair[1], st.names.absent, kScoreMinProb, values, scores,
                              nullptr);
    setitem(h.morpho, feature, values);
    setitem(h.morpho_scores, feature, scores);
  }
  return h;
}

struct AnalyserArgs {
  Arg self, ipa_words, ortho_words;
};

Ref py_analyser(const Call& call, const AnalyserArgs& a) {
  const State& st = call.state<State>();
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) return empty_analysis(st.names, false);
  graph::Analysis an = graph::analyse(st, {a.self, a.ipa_words, a.ortho_words}, nullptr);
  graph::Heads heads = graph::best_heads(st, a.self, an);
  return analysis_result(st.names, a.ipa_words, an.ortho, heads.pos, heads.morpho);
}

// The heads of an empty sentence: every list and dict new and empty.
ScoredHeads no_heads() {
  return {new_list(), new_list(), new_list(), new_dict(), new_dict()};
}

// The result of analyser_v2, keys in their order.
Ref v2_result(const State& st, PyObject* ipa_words, PyObject* ortho, const ScoredHeads& h) {
  Ref result = new_dict();
  setitem(result, st.names.ipa_words, ipa_words);
  setitem(result, st.names.ortho, ortho);
  setitem(result, st.names.pos, h.pos);
  setitem(result, st.names.morpho, h.morpho);
  setitem(result, st.pos_scores, h.pos_scores);
  setitem(result, st.morpho_scores, h.morpho_scores);
  setitem(result, st.confiance_pos, h.confiance_pos);
  return result;
}

struct AnalyserV2Args {
  Arg self, ipa_words, ortho_words, top_k;
};

Ref py_analyser_v2(const Call& call, const AnalyserV2Args& a) {
  const State& st = call.state<State>();
  check_words(a.ipa_words, a.ortho_words);
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) return v2_result(st, new_list(), new_list(), no_heads());
  const long long top_k = clamp_k(a.top_k);
  graph::Analysis an = graph::analyse(st, {a.self, a.ipa_words, a.ortho_words}, nullptr);
  return v2_result(st, a.ipa_words, an.ortho, scored_heads(st, a.self, an, top_k, true));
}

struct AlternativesArgs {
  Arg self, ipa_words, ortho_words, k;
};

Ref py_analyser_avec_alternatives(const Call& call, const AlternativesArgs& a) {
  const State& st = call.state<State>();
  check_words(a.ipa_words, a.ortho_words);
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) {
    Ref result = empty_analysis(st.names, true);
    setitem(result, st.pos_scores, new_list());
    setitem(result, st.morpho_scores, new_dict());
    return result;
  }
  graph::Analysis an = graph::analyse(st, {a.self, a.ipa_words, a.ortho_words}, a.k);
  ScoredHeads heads = scored_heads(st, a.self, an, clamp_k(a.k), false);
  Ref result = analysis_result(st.names, a.ipa_words, an.ortho, heads.pos, heads.morpho, an.alternatives,
                               an.confiance);
  setitem(result, st.pos_scores, heads.pos_scores);
  setitem(result, st.morpho_scores, heads.morpho_scores);
  return result;
}

// ------------------------------------------------------------ surface ---

const char* const kOrthoAnnotation = "list[str] | None";

const FunctionSpec kBuildLexFeatures = function<py_build_lex_features>(
    "_build_lex_features",
    {{&BuildLexFeaturesArgs::word, {"word", Type::Str}},
     {&BuildLexFeaturesArgs::lexicon,
      {.name = "lexicon", .type = Type::Dict, .none_ok = true, .annotation = "dict[str, list[str]] | None"}}},
    "list[float]",
    "The 24 lexical features of a written word.\n\n"
    "Slots 0-20: the word's candidate tags among ALL_LEX_POS (a coarse tag such as\n"
    "\"PRO\" lights every \"PRO:\" slot); 21: the word is in the lexicon; 22: number of\n"
    "candidates / 5, at most 1; 23: exactly one candidate. All zeros without a\n"
    "lexicon or an entry (the word is looked up in lower case).");

const std::vector<FunctionSpec> kMethods = {
    function<py_init>(
        "__init__",
        {{&InitArgs::self, {"self"}},
         {&InitArgs::onnx_path, {.name = "onnx_path", .annotation = "str | Path"}},
         {&InitArgs::vocab_path, {.name = "vocab_path", .annotation = "str | Path"}},
         {&InitArgs::lexicon_path, {.name = "lexicon_path", .def = Default::none(), .annotation = "str | Path | None"}},
         {&InitArgs::lexicon,
          {.name = "lexicon", .type = Type::Dict, .def = Default::none(), .none_ok = true,
           .annotation = "dict[str, list[str]] | None"}}},
        nullptr,
        "Load the ONNX graph into an ONNX Runtime session, read the vocabulary file and\n"
        "take the lexicon (the dict itself) or read it from lexicon_path."),
    function<py_encode_sentence>(
        "_encode_sentence",
        {{&EncodeSentenceArgs::self, {"self"}},
         {&EncodeSentenceArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}},
         {&EncodeSentenceArgs::ortho_words,
          {.name = "ortho_words", .type = Type::List, .def = Default::none(), .none_ok = true,
           .annotation = kOrthoAnnotation}}},
        "tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, list[str]]",
        "The graph inputs of a sentence: (char_ids, word_starts, word_ends, lex_features,\n"
        "chars). lex_features is float32 [1, W, D]: the lexical features of ortho_words[i]\n"
        "for the words that have a written form, lex_feature_dim zeros for the others."),
    function<py_analyser>(
        "analyser",
        {{&AnalyserArgs::self, {"self"}},
         {&AnalyserArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}},
         {&AnalyserArgs::ortho_words,
          {.name = "ortho_words", .type = Type::List, .def = Default::none(), .none_ok = true,
           .annotation = kOrthoAnnotation}}},
        "dict[str, Any]",
        "Spelling, POS tag and morphology of every word (the highest-scoring classes),\n"
        "from one run of the graph."),
    function<py_analyser_v2>(
        "analyser_v2",
        {{&AnalyserV2Args::self, {"self"}},
         {&AnalyserV2Args::ipa_words, {.name = "ipa_words", .annotation = "list[str]"}},
         {&AnalyserV2Args::ortho_words,
          {.name = "ortho_words", .def = Default::none(), .annotation = kOrthoAnnotation}},
         {&AnalyserV2Args::top_k, {.name = "top_k", .type = Type::Int, .def = Default::of(3)}}},
        "dict[str, Any]",
        "As analyser, plus the top_k POS tags and morphological values of every word\n"
        "with their probabilities (\"pos_scores\", \"morpho_scores\"; \"<PAD>\" and\n"
        "probabilities at or below 0.001 left out) and \"confiance_pos\"; \"pos\" and\n"
        "\"morpho\" are the first entries of those lists (\"NOM\" / \"_\" when empty)."),
    function<py_analyser_avec_alternatives>(
        "analyser_avec_alternatives",
        {{&AlternativesArgs::self, {"self"}},
         {&AlternativesArgs::ipa_words, {.name = "ipa_words", .annotation = "list[str]"}},
         {&AlternativesArgs::ortho_words,
          {.name = "ortho_words", .def = Default::none(), .annotation = kOrthoAnnotation}},
         {&AlternativesArgs::k, {.name = "k", .type = Type::Int, .def = Default::of(5)}}},
        "dict[str, Any]",
        "Spellings with their confidence and up to k spelling alternatives per word,\n"
        "and the k best POS tags and morphological values with their probabilities."),
};

const ClassSpec kEngine = {"OnnxInferenceEngineV2",
                           "Inférence via ONNX Runtime avec features lexicales (24 par mot).", &kMethods};

void exec(PyObject* m, State& st) {
  graph::add_module_globals(m, st);
  Ref all = new_list();
  for (size_t i = 0; i < kLexPos.size(); ++i) list_append(all, st.tag(i));
  add_object(m, "ALL_LEX_POS", all);
  add_object(m, "LEX_FEATURE_DIM", integer(kLexDim));
  st.own_build_lex_features = add_function(m, kBuildLexFeatures);
  PyTypeObject* engine = make_class(m, kEngine);
  st.own_encode = class_function(engine, "_encode_sentence");
}

}  // namespace

PyMODINIT_FUNC PyInit_moteur_graphe_lex() {
  return init_module<State, exec>(
      "talvero_p2g.moteur_graphe_lex",
      "Moteur d'inférence P2G sur un graphe ONNX à quatre entrées : les caractères IPA\n"
      "de la phrase et 24 features lexicales par mot, tirées d'un lexique optionnel des\n"
      "POS possibles de chaque forme écrite.\n\n"
      "Dépendance : onnxruntime (importé à la construction d'un moteur) et numpy.\n\n"
      "Usage :\n"
      "    engine = OnnxInferenceEngineV2(\"modeles/unifie_p2g_v2.onnx\", \"modeles/unifie_p2g_vocab.json\",\n"
      "                                   lexicon_path=\"lexique_pos_candidates.json\")\n"
      "    result = engine.analyser_v2([\"le\", \"ʃa\"], [\"le\", \"chat\"], top_k=3)\n");
}
