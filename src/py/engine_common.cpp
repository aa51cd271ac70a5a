/*
 * Implements the shared engine helpers declared in the header. Encoding builds the token list and
 * looks up each token's id. Decoding reads ids through a Decoder and spells labels with spell(),
 * which uses the own_reconstruct that import_reconstruct stored in EngineState, so
 * import_reconstruct must run when the module loads, before any spell call. word_alternatives
 * gathers candidate classes from probability rows, spells each one through a CandidateSteps, then
 * scores, stably sorts, de-duplicates and cuts the list.
 */
#include "py/engine_common.h"

#include "py/labels.h"

#include <climits>

namespace talvero::py {

EngineNames::EngineNames(ModuleState* owner)
    : SentenceMarkers(owner),
      cont(owner, "_CONT"),
      nom(owner, "NOM"),
      absent(owner, "_"),
      empty(owner, ""),
      ipa_words(owner, "ipa_words"),
      ortho(owner, "ortho"),
      pos(owner, "pos"),
      morpho(owner, "morpho"),
      alternatives(owner, "alternatives"),
      confiance(owner, "confiance"),
      get(owner, "get"),
      items(owner, "items"),
      reconstruct_ortho(owner, "reconstruct_ortho") {}

void import_reconstruct(PyObject* module, EngineState& st) {
  Ref etiquettes = import("talvero_p2g.utils.etiquettes");
  Ref reconstruct = import_from("talvero_p2g.utils.etiquettes", "reconstruct_ortho");
  add_object(module, "reconstruct_ortho", reconstruct);
  // A function bound in etiquettes before this module was loaded is the
  // caller's: it is called, never stood in for.
  if (own_function_of(etiquettes, "reconstruct_ortho", reconstruct)) st.own_reconstruct = reconstruct;
}

Ref spell(const EngineState& st, PyObject* labels) {
  // find_global reads the module global as it stands at this call, so rebinding
  // `reconstruct_ortho` after load takes effect at the next spelling. While the global is still
  // etiquettes' own function, reconstruct_ortho_list spells the labels without a Python call.
  Found fn = find_global(st, st.names.reconstruct_ortho, st.own_reconstruct);
  return fn.own() ? reconstruct_ortho_list(labels) : fn.call({labels});
}

// A new Decoder per label means a non-dict idx2p2g has its `get` looked up again for every
// candidate.
Ref SpellingSteps::label(long long cls) const { return Decoder(st_.names, idx2p2g_)(cls, st_.names.cont); }

CharacterSequence build_character_sequence(const EngineNames& names, PyObject* ipa_words) {
  // Unlike the tokeniseur's builder, this one is given no word index to record, so it yields only
  // tokens and spans.
  SequenceBuilder seq(names);
  // The list is walked as the interpreter walks it: its length is read anew
  // at each step, since iterating an odd word may run caller code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ipa_words); ++i) {
    Ref word = Ref::borrow(PyList_GET_ITEM(ipa_words, i));
    seq.begin_word();
    add_word_tokens(seq, word);
    seq.end_word();
  }
  seq.finish();
  // The starts and ends vectors are moved out, which leaves the builder's copies empty.
  return {seq.tokens, std::move(seq.starts), std::move(seq.ends)};
}

Ref lookup_char_ids(const EngineNames& names, PyObject* tokens, PyObject* char2idx) {
  // Default id for a token missing from char2idx.
  Ref one = integer(1);
  const Py_ssize_t n = PyList_GET_SIZE(tokens);
  Ref ids = new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyList_GET_ITEM(tokens, i);
    if (PyDict_CheckExact(char2idx)) {
      PyObject* v = PyDict_GetItemWithError(char2idx, tok);
      // A null result without an error means the key is absent, so the default 1 is used. A null
      // result with an error, such as an unhashable token, propagates.
      if (!v && PyErr_Occurred()) fail();
      list_set(ids, i, v ? Ref::borrow(v) : one);
    } else {
      list_set(ids, i, Ref::steal(PyObject_CallMethodObjArgs(char2idx, names.get, tok, one.get(), nullptr)));
    }
  }
  return ids;
}

Ref invert_ids(PyObject* mapping) {
  Ref out = new_dict();
  for_each_item(mapping, "items", [&](PyObject* name, PyObject* id) {
    // Ids that are not exact ints go through int(): an id of 3.0 becomes key 3. Duplicate ids keep
    // the name seen last, so {"a": 3, "b": 3.0} inverts to {3: "b"}.
    setitem(out, PyLong_CheckExact(id) ? Ref::borrow(id) : Ref::steal(PyNumber_Long(id)), name);
  });
  return out;
}

Decoder::Decoder(const EngineNames& names, PyObject* inverse) : inverse_(Ref::borrow(inverse)) {
  // For a non-dict mapping, `get` is fetched once here and reused by every later call.
  if (!PyDict_CheckExact(inverse)) get_ = getattr(inverse, names.get);
}

Ref Decoder::operator()(PyObject* id, PyObject* fallback) const {
  if (get_) return call(get_, {id, fallback});
  PyObject* v = PyDict_GetItemWithError(inverse_, id);
  if (!v && PyErr_Occurred()) fail();
  // An absent id yields the caller's fallback object itself.
  return Ref::borrow(v ? v : fallback);
}

Ref empty_analysis(const EngineNames& names, bool with_alternatives) {
  Ref d = new_dict();
  setitem(d, names.ipa_words, new_list());
  setitem(d, names.ortho, new_list());
  setitem(d, names.pos, new_list());
  setitem(d, names.morpho, new_dict());
  if (with_alternatives) {
    setitem(d, names.alternatives, new_list());
    setitem(d, names.confiance, new_list());
  }
  return d;
}

Ref analysis_result(const EngineNames& names, PyObject* ipa_words, PyObject* ortho, PyObject* pos,
                    PyObject* morpho, PyObject* alternatives, PyObject* confiance) {
  Ref d = new_dict();
  setitem(d, names.ipa_words, ipa_words);
  setitem(d, names.ortho, ortho);
  setitem(d, names.pos, pos);
  setitem(d, names.morpho, morpho);
  if (alternatives) setitem(d, names.alternatives, alternatives);
  if (confiance) setitem(d, names.confiance, confiance);
  return d;
}

std::vector<size_t> stable_sort_by_key(const std::vector<double>& keys) {
  // Without NaN, every key compares, so the native stable sort gives the same order as the
  // interpreter's.
  if (!core::has_nan(keys.data(), keys.size())) return core::stable_ascending(keys);
  // With NaN keys `<` is no ordering; the interpreter's sort defines the result.
  const Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
  Ref key_list = new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) list_set(key_list, i, flt(keys[static_cast<size_t>(i)]));
  // `sorted(range(n), key=...)` as list.sort of the built-in type, which no
  // caller can replace: the result must be a permutation of 0 .. n - 1.
  Ref sorted = new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) list_set(sorted, i, integer(i));
  Ref sort = getattr(reinterpret_cast<PyObject*>(&PyList_Type), "sort");
  // The key maps each index i to keys[i], so the indices are ordered by their keys.
  Ref key = getattr(key_list, "__getitem__");
  call(sort, {sorted}, {{"key", key}});
  std::vector<size_t> out;
  out.reserve(keys.size());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
    out.push_back(static_cast<size_t>(PyLong_AsSsize_t(PyList_GET_ITEM(sorted.get(), i))));
  }
  return out;
}

// An int outside the long long range saturates at LLONG_MAX / 2, with k's sign: both 2**70 and
// 2**80 give the same value.
long long clamp_k(PyObject* k) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(k, &overflow);
  if (v == -1 && PyErr_Occurred()) fail();
  if (overflow > 0) return LLONG_MAX / 2;
  if (overflow < 0) return -(LLONG_MAX / 2);
  return v;
}

namespace {

template <class T>
void window_of(const T* row, size_t n, long long k, core::WindowOrder order, std::vector<uint32_t>& out) {
  // Negating each value turns a descending order into an ascending sort, and stability keeps the
  // lower index first among ties. For row [0.1, 0.7, 0.7] the keys are [-0.1, -0.7, -0.7] and the
  // order is [1, 2, 0].
  if (order == core::WindowOrder::StableDescending && core::has_nan(row, n)) {
    std::vector<double> keys(n);
    for (size_t j = 0; j < n; ++j) keys[j] = -static_cast<double>(row[j]);
    std::vector<size_t> idx = stable_sort_by_key(keys);
    idx.resize(core::slice_count(k, n));
    for (size_t i : idx) out.push_back(static_cast<uint32_t>(i));
    return;
  }
  core::candidate_window(row, n, k, order, out);
}

}  // namespace

Ref word_alternatives(const WordAlternativesInput& in, const CandidateSteps& steps) {
  // The clamped k only bounds the candidate windows. The final cut below converts in.k again
  // without clamping.
  const long long k_window = clamp_k(in.k);
  std::vector<core::Candidate> cands;
  if (in.rows_d) {
    core::collect_candidates(
        in.rows_d, in.top1_prob, in.n_pos,
        [&](size_t p, const double* row, std::vector<uint32_t>& ids) {
          // When row_sizes is set, each position's row has its own width. Otherwise every row has
          // n_classes entries.
          window_of(row, in.row_sizes ? in.row_sizes[p] : in.n_classes, k_window, in.order, ids);
        },
        cands);
  } else {
    core::collect_candidates(
        in.rows_f, in.top1_prob, in.n_pos,
        [&](size_t p, const float* row, std::vector<uint32_t>& ids) {
          window_of(row, in.row_sizes ? in.row_sizes[p] : in.n_classes, k_window, in.order, ids);
        },
        cands);
  }

  std::vector<Ref> spellings;
  std::vector<double> scores;
  // The top-1 pair goes in first, so after the stable sort it wins any tie in score.
  spellings.push_back(Ref::borrow(in.ortho_top1));
  scores.push_back(in.confiance);
  const Py_ssize_t n_labels = PyList_GET_SIZE(in.word_labels);
  for (const core::Candidate& c : cands) {
    // Each candidate gets a fresh copy of the top-1 labels, so it changes only its own position.
    // PyList_SetItem steals the label, which is why it is released.
    Ref labels = Ref::steal(PyList_GetSlice(in.word_labels, 0, n_labels));
    Ref label = steps.label(static_cast<long long>(c.cls));
    if (PyList_SetItem(labels, static_cast<Py_ssize_t>(c.position), label.release()) < 0) fail();
    Ref alt = steps.spelling(labels);
    if (equals(alt, in.names->empty) || equals(alt, in.ortho_top1)) continue;
    spellings.push_back(alt);
    scores.push_back(core::geometric_mean_replacing(in.top1_prob, in.n_pos, c.position, c.prob));
  }

  std::vector<double> keys(scores.size());
  // Negated scores sort ascending into descending order. For scores [0.8, 0.9, 0.8] the order is
  // [1, 0, 2].
  for (size_t i = 0; i < scores.size(); ++i) keys[i] = -scores[i];
  std::vector<size_t> order = stable_sort_by_key(keys);
  Ref seen = Ref::steal(PySet_New(nullptr));
  Ref unique = new_list();
  // Walking in sorted order, the first time a spelling appears is its best-scored pair, and later
  // duplicates are dropped.
  for (size_t i : order) {
    int has = PySet_Contains(seen, spellings[i]);
    if (has < 0) fail();
    if (has) continue;
    if (PySet_Add(seen, spellings[i]) < 0) fail();
    list_append(unique, tuple({spellings[i], flt(scores[i])}));
  }
  long long k = PyLong_AsLongLong(in.k);
  if (k == -1 && PyErr_Occurred()) fail();
  const size_t keep = core::slice_count(k, static_cast<size_t>(PyList_GET_SIZE(unique.get())));
  return Ref::steal(PyList_GetSlice(unique, 0, static_cast<Py_ssize_t>(keep)));
}

}  // namespace talvero::py
