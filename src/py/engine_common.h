// The Python-facing half of what the four inference engines share: the
// character sequence of a sentence, id look-ups with their defaults and
// fallbacks, the analysis result dicts and the spelling alternatives of a
// word. The plain numeric half (spans, word vectors, arg-max, softmax,
// confidence, candidate windows) is core/engine_common.h.
//
// How an engine uses it, once it has logits:
//   1. encode: build_character_sequence(ipa_words) gives the tokens and the
//      inclusive word spans; lookup_char_ids(tokens, char2idx) gives the ids
//      (char2idx.get(token, 1)).
//   2. decode: Decoder(inverse)(id, fallback), the decoder made before the
//      id is computed, for each character of a word (fallback names.cont,
//      "_CONT"), then spell(labels); per word for the tag (names.nom, "NOM")
//      and each feature (names.absent, "_").
//   3. alternatives: word_alternatives(in, steps) with the word's probability
//      rows (double or float), top-1 classes, labels and spelling; it
//      computes the confidence, walks the candidates, scores, sorts,
//      de-duplicates and cuts to k, asking `steps` for each candidate's label
//      and spelling.
//   4. result: analysis_result(...) / empty_analysis(...), keys in the order
//      "ipa_words", "ortho", "pos", "morpho"[, "alternatives", "confiance"].
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_common.h"
#include "py/layer.h"
#include "py/route.h"
#include "py/sentence.h"

namespace talvero::py {

// ----------------------------------------------------------- names ---

// The strings the shared code writes into sequences and results; each engine
// module's state holds one set (`EngineNames names{this};`).
struct EngineNames : SentenceMarkers {
  explicit EngineNames(ModuleState* owner);
  Name cont, nom, absent;            // fallbacks "_CONT", "NOM", "_"
  Name empty;                        // ""
  Name ipa_words, ortho, pos, morpho, alternatives, confiance;  // result keys
  Name get, items;                   // method names
  Name reconstruct_ortho;            // the module global that spells labels
};

// What every engine module's state holds: the shared names and etiquettes'
// own `reconstruct_ortho`, as the module imported it.
struct EngineState : ModuleState {
  using ModuleState::ModuleState;
  EngineNames names{this};
  Kept own_reconstruct{this};
};

// `from talvero_p2g.utils.etiquettes import reconstruct_ortho` into the
// engine's module, kept as the state's own when it is etiquettes' own
// function.
void import_reconstruct(PyObject* module, EngineState& st);

// `reconstruct_ortho(labels)` as the engine's module global stands now: the
// labels' own rebuilding while it is etiquettes' own function, else a call.
Ref spell(const EngineState& st, PyObject* labels);

// ----------------------------------------------------------- sentence ---

struct CharacterSequence {
  Ref tokens;                    // list: "<BOS>", code points, "<SEP>", ..., "<EOS>"
  std::vector<int64_t> starts;   // inclusive first token of each word
  std::vector<int64_t> ends;     // inclusive last token (start - 1 for an empty word)
};

// Walks each word as the interpreter iterates it (a str code point by code
// point); an item that cannot be iterated raises the interpreter's TypeError.
CharacterSequence build_character_sequence(const EngineNames& names, PyObject* ipa_words);

// A new list: for each token, char2idx.get(token, 1). An exact dict is read
// in place; any other mapping through its `get`.
Ref lookup_char_ids(const EngineNames& names, PyObject* tokens, PyObject* char2idx);

// ------------------------------------------------------------ decoding ---

// {int(id): name for name, id in mapping.items()}: a vocabulary's map from
// class id to name, ids read as the interpreter's int() reads them.
Ref invert_ids(PyObject* mapping);

// `inverse.get(id, fallback)` as the interpreter evaluates it: `get` is
// looked up where the decoder is made, then the id is computed (by the
// caller, as the call's argument), then the call is made. Make the decoder
// before computing an id that may run caller code. An exact dict has no
// `get` to look up and is read in place.
class Decoder {
 public:
  Decoder(const EngineNames& names, PyObject* inverse);
  Ref operator()(PyObject* id, PyObject* fallback) const;
  Ref operator()(long long id, PyObject* fallback) const { return (*this)(integer(id).get(), fallback); }

 private:
  Ref inverse_, get_;
};

// -------------------------------------------------------------- results ---

// {"ipa_words": [], "ortho": [], "pos": [], "morpho": {}} and, with
// alternatives, "alternatives": [], "confiance": [] — all new objects.
Ref empty_analysis(const EngineNames& names, bool with_alternatives);
// A new dict with the given values, keys in the order of the analysis result.
Ref analysis_result(const EngineNames& names, PyObject* ipa_words, PyObject* ortho, PyObject* pos,
                    PyObject* morpho, PyObject* alternatives = nullptr, PyObject* confiance = nullptr);

// --------------------------------------------------------- alternatives ---

// Indices that sort `keys` ascending with a stable sort under `<`: std's
// stable sort when no key is NaN, else the interpreter's own list sort, whose
// result with NaN keys is the one the Python-level definition of the engines
// gives (`<` is no ordering there, so only that sort can say).
std::vector<size_t> stable_sort_by_key(const std::vector<double>& keys);

struct WordAlternativesInput {
  const EngineNames* names = nullptr;
  size_t n_pos = 0;            // characters of the word
  size_t n_classes = 0;        // probabilities per row
  const double* const* rows_d = nullptr;  // one row per character (double) ...
  const float* const* rows_f = nullptr;   // ... or (float); exactly one is set
  const size_t* row_sizes = nullptr;      // per row, when rows differ (else n_classes)
  const double* top1_prob = nullptr;      // per character, widened
  PyObject* word_labels = nullptr;        // list of the top-1 labels
  PyObject* ortho_top1 = nullptr;         // spelling of the top-1 labels
  double confiance = 1.0;                 // geometric mean of top1_prob
  PyObject* k = nullptr;                  // exact int
  core::WindowOrder order = core::WindowOrder::StableDescending;
};

// What word_alternatives does for each candidate: name the substituted class
// and spell the candidate's labels, each with the look-ups its engine's
// definition makes there.
class CandidateSteps {
 public:
  virtual ~CandidateSteps() = default;
  virtual Ref label(long long cls) const = 0;
  virtual Ref spelling(PyObject* labels) const = 0;
};

// The word's list of (spelling, score) tuples: the top-1 pair and every
// candidate that survives (non-empty, different from the top-1 spelling),
// stably sorted by descending score, each spelling once (its first, best
// pair), cut to `k` as a list slice. The cut converts k to a signed 64-bit
// integer, so a larger k raises OverflowError there.
Ref word_alternatives(const WordAlternativesInput& in, const CandidateSteps& steps);

// The steps of an engine that reads its inverse once per call and spells
// every candidate with spell(), so with `reconstruct_ortho` as the module's
// namespace holds it at that moment.
class SpellingSteps : public CandidateSteps {
 public:
  SpellingSteps(const EngineState& st, PyObject* idx2p2g) : st_(st), idx2p2g_(idx2p2g) {}
  Ref label(long long cls) const override;
  Ref spelling(PyObject* labels) const override { return spell(st_, labels); }

 private:
  const EngineState& st_;
  PyObject* idx2p2g_;
};

// The confidence of a word from its top-1 probabilities.
inline double word_confidence(const std::vector<double>& top1) {
  return core::geometric_mean(top1.data(), top1.size());
}

// k clamped into a long long for window cuts (a list slice accepts any int).
long long clamp_k(PyObject* k);

}  // namespace talvero::py
