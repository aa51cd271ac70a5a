// What the two graph engines (moteur_graphe, moteur_graphe_lex) share: the
// ONNX Runtime session and the vocabulary file, one run of the graph with its
// outputs found by name, and the reading of those outputs (arg-max along the
// last axis, the float softmax, spelling alternatives, score lists).
//
// The graph's outputs are NumPy arrays. Their semantics are NumPy's: the
// softmax is computed by NumPy itself in the output's own element type, and
// an arg-max is taken as NumPy takes it (the first maximum, a NaN winning at
// its first occurrence). Float arrays are then read in place through the
// buffer protocol; anything else goes through NumPy calls.
//
// Everything engine-independent after the logits (sequence building, id
// look-ups, fallbacks, result dicts, alternatives) is py/engine_common.h.
#pragma once

#include <cstdint>
#include <vector>

#include "py/engine_common.h"
#include "py/layer.h"

namespace talvero::py::graph {

// Imports NumPy and keeps the handful of its objects the engines call. Called
// once from each graph module's PyInit_ (NumPy loads with the module).
void init_numpy();
PyObject* numpy_module();  // borrowed

// The globals both graph modules define when they load, in this order: json,
// logging, Path, Any, np, reconstruct_ortho (etiquettes' own function, returned
// for the modules' identity checks) and logger (named after the module).
Ref add_module_globals(PyObject* module);

// ------------------------------------------------------- construction ---

// import onnxruntime; the interpreter's import error when it is absent.
Ref import_onnxruntime();
// ort.InferenceSession(str(onnx_path)) with the runtime's defaults; a str is
// passed as is.
Ref create_session(PyObject* ort, PyObject* onnx_path);
// Reads the vocabulary file and sets, in order, self.config, self.char2idx,
// self.idx2p2g, self.idx2pos and self.idx2morpho.
void load_vocabulary(PyObject* self, PyObject* vocab_path);

// list(mapping.items()): an exact dict is read directly; anything else goes
// through its `items` (an AttributeError when it has none).
Ref items_of(PyObject* mapping);

// ---------------------------------------------------------- encoding ---

// The encoder's outputs as the analysers use them: the graph inputs in feed
// order and the word spans.
struct Encoded {
  std::vector<Ref> inputs;      // char_ids, word_starts, word_ends[, lex_features]
  Ref chars;                    // the token list
  std::vector<int64_t> starts;  // inclusive spans, one per word
  std::vector<int64_t> ends;
};

// The character part of an encoding: "<BOS>", the words' tokens with "<SEP>"
// between them, "<EOS>"; ids by char2idx.get(token, 1) as an int64 [1, T]
// array; the spans as int64 [1, W] arrays.
Encoded encode_characters(const EngineNames& names, PyObject* char2idx, PyObject* ipa_words);
// An int64 array [1, n] of `values`.
Ref int64_row(const std::vector<int64_t>& values);
// np.array([items], dtype=dtype) for a list of Python values.
Ref numpy_array_1row(PyObject* items, const char* dtype_name);

// How an analyser obtains its encoding: through the engine's own
// `_encode_sentence` when that is still the module's function (`direct`),
// else by calling the method found on the instance and unpacking its
// `n_values` results.
using DirectEncoder = Encoded (*)(PyObject* self, PyObject* ipa_words, PyObject* ortho_words);
struct EncoderHook {
  PyObject* own_function = nullptr;  // the class's own _encode_sentence (module lifetime)
  DirectEncoder direct = nullptr;
  size_t n_values = 4;               // values the method returns
  size_t n_inputs = 3;               // of which the first n_inputs feed the graph
  bool pass_ortho = false;           // call it with (ipa_words, ortho_words)
};
Encoded encode_for_analysis(PyObject* self, PyObject* ipa_words, PyObject* ortho_words,
                            const EncoderHook& hook);

// --------------------------------------------------------------- run ---

// One run: session.run(None, feed) with the inputs under `names` in order,
// then the outputs paired by position with the names of
// session.get_outputs() into a new dict.
Ref run_graph(PyObject* self, const Encoded& enc, const char* const* names);

// output_dict["p2g_logits"]: the interpreter's KeyError when it is absent.
Ref required_output(PyObject* output_dict, const char* name);
// output_dict.get(name) (borrowed; nullptr when absent).
PyObject* optional_output(PyObject* output_dict, PyObject* name);
// "morpho_" + feature + "_logits".
Ref morpho_output_name(PyObject* feature);

// ---------------------------------------------------- reading outputs ---

// np.argmax(output[0], axis=-1), read as `int(ids[i])` reads it. A float
// output of three axes is read in place; any other output, and any index
// outside the ids, goes through NumPy's own arg-max, indexing and int(), so
// that what NumPy refuses fails with NumPy's own error.
class ClassIds {
 public:
  int64_t at(int64_t i) const;

 private:
  friend ClassIds argmax_last_axis(PyObject* output);
  std::vector<int64_t> ids_;  // every id, when read in place
  bool in_place_ = false;
  Ref output_;
  mutable Ref array_;  // the arg-max as NumPy gives it, made when first needed
};
ClassIds argmax_last_axis(PyObject* output);

// softmax(output[0]) over the last axis, computed by NumPy in the output's
// element type: (e = exp(x - max)) / sum(e). Rows are read in place as float
// or double; any other element type is widened to double. Probabilities that
// are not two-dimensional are read through NumPy's indexing and float(), and
// so is any index outside, so that NumPy decides what it refuses.
class Probabilities {
 public:
  explicit Probabilities(PyObject* output);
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

// ------------------------------------------------------------ decoding ---

// The engine's reconstruct_ortho: the module global as it stands now.
Ref module_reconstruct(PyObject* module_dict);
// logger.<method>(fmt, *args) through the module global `logger`.
void module_log(PyObject* module_dict, const char* method, const char* fmt, std::initializer_list<PyObject*> args);

// The spelling of every word from the arg-max of "p2g_logits" (required),
// and with `k` (an exact int) the confidence and spelling alternatives of
// every word, with the softmax taken before any word is decoded.
struct Spellings {
  Ref ortho, alternatives, confiance;
};
Spellings decode_spellings(const EngineNames& names, PyObject* self, PyObject* output_dict, const Encoded& enc, size_t n_words,
                           PyObject* reconstruct, PyObject* own_reconstruct, PyObject* k);

// "pos" and "morpho" as the highest-scoring classes ("NOM" and "_" for ids
// absent from the maps); a missing output leaves "pos" empty or the feature
// out of "morpho".
void decode_word_heads(const EngineNames& names, PyObject* self, PyObject* output_dict, size_t n_words, Ref& pos, Ref& morpho);

// The score list of one word from one head: the classes of
// argsort(row)[-k:][::-1] whose name (inverse.get(id, "<PAD>")) is not
// "<PAD>" and whose probability exceeds `min_prob`, as (name, prob) tuples.
Ref score_list(const EngineNames& names, const Probabilities& probs, int64_t row, long long k, PyObject* inverse, double min_prob);

// The per-word score lists of one head, with the chosen label (the first
// entry's name, else `fallback`) and, when `confidences` is given, the first
// entry's probability (else 0.0) per word.
void decode_scored_head(const EngineNames& names, PyObject* output, size_t n_words, long long k, PyObject* inverse, PyObject* fallback,
                        double min_prob, PyObject* labels, PyObject* scores, PyObject* confidences);

}  // namespace talvero::py::graph
