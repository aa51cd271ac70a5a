// What the two graph engines (moteur_graphe, moteur_graphe_lex) share: the
// module state they both build on, the ONNX Runtime session, one run of the
// graph with its outputs found by name, and the reading of those outputs
// (arg-max along the last axis, the float softmax, spelling alternatives,
// score lists). The vocabulary file is read by py/model_files.h.
//
// The graph's outputs are NumPy arrays. Their semantics are NumPy's: the
// softmax is computed by NumPy itself in the output's own element type, and
// an arg-max is taken as NumPy takes it (the first maximum, a NaN winning at
// its first occurrence). Float arrays are then read in place through the
// buffer protocol, their packed form in the words of py/route.h; anything
// else is read literally, through NumPy calls.
//
// Everything engine-independent after the logits (sequence building, id
// look-ups, fallbacks, result dicts, alternatives) is py/engine_common.h.
#pragma once

#include <cstdint>
#include <vector>

#include "py/engine_common.h"
#include "py/layer.h"
#include "py/model_files.h"
#include "py/route.h"

namespace talvero::py::graph {

// The encoder's outputs as the analysers use them: the graph inputs in feed
// order and the word spans.
struct Encoded {
  std::vector<Ref> inputs;      // char_ids, word_starts, word_ends[, lex_features]
  Ref chars;                    // the token list
  std::vector<int64_t> starts;  // inclusive spans, one per word
  std::vector<int64_t> ends;
};

// ------------------------------------------------------------- state ---

// What a graph module keeps in its state, and what the shared code reads
// from it: NumPy's objects, the names both engines use and the library's own
// collaborators. Each graph module's State derives from it and supplies what
// its own `_encode_sentence` does, run directly.
struct GraphState : EngineState, VocabularyNames {
  // `graph_inputs`: how many values `_encode_sentence` returns before its
  // token list, all fed to the graph (3, or 4 with the lexical features,
  // whose encoder also takes the written forms).
  GraphState(PyObject* module, size_t graph_inputs)
      : EngineState(module), VocabularyNames(this), graph_inputs(graph_inputs) {}

  const size_t graph_inputs;
  bool takes_written_forms() const { return graph_inputs == 4; }
  // What the class's own `_encode_sentence` does, run directly;
  // `ortho_words` is None or a list for the lexical engine, else unused.
  virtual Encoded encode(PyObject* self, PyObject* ipa_words, PyObject* ortho_words) const = 0;


  // NumPy and the functions the engines call, as they stood when the module
  // loaded (set by add_module_globals).
  Kept np{this};
  Kept np_ndarray{this}, np_array{this}, np_asarray{this}, np_empty{this}, np_exp{this}, np_max{this},
      np_sum{this}, np_argmax{this}, np_argsort{this}, np_int64{this}, np_float64{this};

  // The class's own `_encode_sentence` (set by the module); etiquettes' own
  // `reconstruct_ortho` is the EngineState's, set by add_module_globals.
  Kept own_encode{this};
  Kept minus_one{this, integer(-1)};
  Kept float_zero{this, flt(0.0)};

  // Module globals looked up at call time.
  Name logger{this, "logger"};
  // Engine attributes, and what the engines ask of the session and of NumPy.
  Name encode_sentence{this, "_encode_sentence"};
  Name session{this, "session"};
  Name run{this, "run"};
  Name get_outputs{this, "get_outputs"};
  Name name{this, "name"};
  Name ndim{this, "ndim"};
  Name shape{this, "shape"};
  Name reshape{this, "reshape"};
  Name ascontiguousarray{this, "ascontiguousarray"};
  // The graph's inputs in feed order, and the outputs read by name.
  Name char_ids{this, "char_ids"};
  Name word_starts{this, "word_starts"};
  Name word_ends{this, "word_ends"};
  Name lex_features{this, "lex_features"};
  Name p2g_logits{this, "p2g_logits"};
  Name pos_logits{this, "pos_logits"};
  Name morpho_prefix{this, "morpho_"};
  Name logits_suffix{this, "_logits"};
  Name pad{this, "<PAD>"};
};

// The globals both graph modules define when they load, in this order: json,
// logging, Path, Any, np, reconstruct_ortho (etiquettes' own function, also
// kept as the state's own_reconstruct) and logger (named after the module).
// Fills the state's NumPy objects (NumPy loads with the module).
void add_module_globals(PyObject* module, GraphState& st);

// logger.<method>(fmt, *args) through the module global `logger`.
void log(const GraphState& st, const char* method, const char* fmt, std::initializer_list<Held> args);

// ------------------------------------------------------- construction ---

// import onnxruntime; the interpreter's import error when it is absent.
Ref import_onnxruntime();
// ort.InferenceSession(str(onnx_path)) with the runtime's defaults; a str is
// passed as is.
Ref create_session(PyObject* ort, PyObject* onnx_path);
// list(mapping.items()): an exact dict is read in place; anything else goes
// through its `items` (an AttributeError when it has none).
Ref items_of(const GraphState& st, PyObject* mapping);

// ---------------------------------------------------------- encoding ---

// The character part of an encoding: "<BOS>", the words' tokens with "<SEP>"
// between them, "<EOS>"; ids by char2idx.get(token, 1) as an int64 [1, T]
// array; the spans as int64 [1, W] arrays.
Encoded encode_characters(const GraphState& st, PyObject* char2idx, PyObject* ipa_words);
// An int64 array [1, n] of `values`.
Ref int64_row(const GraphState& st, const std::vector<int64_t>& values);
// np.array([items], dtype=np.<dtype_name>) for a list of Python values.
Ref numpy_array_1row(const GraphState& st, PyObject* items, const char* dtype_name);

// ----------------------------------------------------------- outputs ---

// output_dict.get(name) (borrowed; nullptr when absent).
PyObject* optional_output(PyObject* output_dict, PyObject* name);
// "morpho_" + feature + "_logits".
Ref morpho_output_name(const GraphState& st, PyObject* feature);

// ---------------------------------------------------- reading outputs ---

// np.argmax(output[0], axis=-1), read as `int(ids[i])` reads it. A float
// output of three axes is read in place; any other output, and any index
// outside the ids, goes through NumPy's own arg-max, indexing and int(), so
// that what NumPy refuses fails with NumPy's own error.
class ClassIds {
 public:
  int64_t at(int64_t i) const;

 private:
  friend ClassIds argmax_last_axis(const GraphState& st, PyObject* output);
  const GraphState* st_ = nullptr;
  std::vector<int64_t> ids_;  // every id, when read in place
  bool in_place_ = false;
  Ref output_;
  mutable Ref array_;  // the arg-max as NumPy gives it, made when first needed
};
ClassIds argmax_last_axis(const GraphState& st, PyObject* output);

// softmax(output[0]) over the last axis, computed by NumPy in the output's
// element type: (e = exp(x - max)) / sum(e). Rows are read in place as float
// or double; any other element type is widened to double. Probabilities that
// are not two-dimensional are read through NumPy's indexing and float(), and
// so is any index outside, so that NumPy decides what it refuses.
class Probabilities {
 public:
  Probabilities(const GraphState& st, PyObject* output);
  ~Probabilities();
  Probabilities(const Probabilities&) = delete;
  Probabilities& operator=(const Probabilities&) = delete;

  // For probabilities of more than two axes, 0 until a row has been read.
  size_t cols() const { return cols_; }
  bool is_float() const { return is_float_; }
  // Two-dimensional probabilities: what score_list reads row by row.
  bool two_dimensional() const { return !through_numpy_; }
  PyObject* array() const { return array_; }
  // Row r with NumPy's indexing (negative counts from the end, NumPy's
  // IndexError outside). Exactly one of the two is valid, as is_float() says.
  const float* row_f(int64_t r) const;
  const double* row_d(int64_t r) const;
  double at(int64_t r, int64_t c) const;  // float(probs[r, c]), widened

 private:
  const char* row(int64_t r) const;
  const GraphState& st_;
  Ref array_;
  bool through_numpy_ = false;
  // The rows read in place: the array itself, or a C-ordered float64 copy
  // (of the rows flattened, for probabilities of more than two axes).
  mutable Ref copy_;
  mutable Py_buffer view_{};
  mutable bool held_ = false;
  mutable bool is_float_ = false;
  mutable size_t rows_ = 0, cols_ = 0;
};

// ------------------------------------------------------- the analysis ---
//
// Every analyser of both engines runs the same driver, `analyse`, then reads
// the word heads its own way. The driver's stages, in the order of the
// Python reading, with the collaborators from which each one chooses its
// route (py/route.h):
//
//   encoding   `self._encode_sentence` as the interpreter finds it when the
//              stage starts: while it is the class's own method, the state's
//              encoder runs directly; else the method found is called, its
//              values unpacked and its spans read through NumPy.
//   graph run  session.run once; the outputs paired with their names.
//   spellings  the module's `reconstruct_ortho` as the namespace holds it
//              at each word (and each candidate of the alternatives): while
//              it is etiquettes' own, its body runs directly; else
//              the function found is called. With k, each word's confidence
//              and alternatives follow its spelling, from the softmax taken
//              before any word.
//
// The heads ("pos" and "morpho": best_heads, or the lexical engine's score
// lists) take no route.

// The sentence of one analysis call.
struct Sentence {
  PyObject* self;
  PyObject* ipa_words;    // an exact, non-empty list
  PyObject* ortho_words;  // the lexical engine's written forms (None or a list); nullptr for the plain engine
};

struct Analysis {
  Encoded enc;
  Ref outputs;                  // output name -> array
  size_t n_words = 0;           // len(ipa_words) once the graph has run
  Ref ortho;                    // one spelling per word
  Ref alternatives, confiance;  // with k (an exact int) only
};

Analysis analyse(const GraphState& st, const Sentence& sentence, PyObject* k);

// "pos" and "morpho" as the highest-scoring classes ("NOM" and "_" for ids
// absent from the maps); a missing output leaves "pos" empty or the feature
// out of "morpho".
struct Heads {
  Ref pos, morpho;
};
Heads best_heads(const GraphState& st, PyObject* self, const Analysis& analysis);

// ------------------------------------------------------- score lists ---

// The score list of one word from one head: the classes of
// argsort(row)[-k:][::-1] whose name (inverse.get(id, "<PAD>")) is not
// "<PAD>" and whose probability exceeds `min_prob`, as (name, prob) tuples.
Ref score_list(const GraphState& st, const Probabilities& probs, int64_t row, long long k, PyObject* inverse,
               double min_prob);

// The per-word score lists of one head, with the chosen label (the first
// entry's name, else `fallback`) and, when `confidences` is given, the first
// entry's probability (else 0.0) per word.
void decode_scored_head(const GraphState& st, PyObject* output, size_t n_words, long long k, PyObject* inverse,
                        PyObject* fallback, double min_prob, PyObject* labels, PyObject* scores,
                        PyObject* confidences);

}  // namespace talvero::py::graph
