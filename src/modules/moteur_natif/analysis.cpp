// The analysis of PureInferenceEngine: `analyser` and
// `analyser_avec_alternatives` run one driver (`analyse`, at the bottom) over
// these stages, in the order of their Python definition:
//   1. encoding      `self._encode_sentence(ipa_words)`
//   2. embedding     `[list(self.char_embedding[i]) for i in char_ids]`, then
//                    `self.char_bilstm.forward(emb)`
//   3. spellings     per word and character `self._linear(char_out[i], ...)`,
//                    `_argmax`, `self.idx2p2g.get`, then `reconstruct_ortho`;
//                    with alternatives, the softmax, the confidence and the
//                    candidates of each word
//   4. word vectors  from `char_out` at each word's edges
//   5. word BiLSTM   `self.word_bilstm.forward(word_repr)`
//   6. heads         per word the POS head, then per feature its head
// Each stage makes the look-ups of the Python definition where it makes
// them, and each unit of work chooses its route from its own look-ups
// (py/route.h; natif.h says what is packed here):
//   encoding     `_encode_sentence` found: own, run directly (encode_own), or called
//   embedding    per token, `char_embedding` found: the packed table and an
//                int id within it (a token row), else from there on the
//                definition's copies (embed_literal)
//   stacks       `forward` found on the stack: own, run directly
//                (bilstm_forward, which decides step by step in lstm.cpp), or
//                called with the rows' Python form, made once
//   heads        per position or word, `_argmax`, `_linear`, the row, the
//                weight and the bias found: packed logits (packed_head) while
//                `_linear` and the list functions are own and the tensors
//                packed, else literal_logits; the inverse's `get`, looked up
//                first, only when it is not a dict
//   spellings    `reconstruct_ortho` found, per word and per candidate
//   word vectors packed rows, the module's own spans and a plain int split
//                (packed_word_vectors), else literal_word_vectors
#include "analysis.h"

#include <optional>

#include "core/engine_common.h"
#include "lstm.h"
#include "packs.h"
#include "py/labels.h"

namespace talvero::natif {

namespace {

// One analysis call: the engine, its module's state and the engine's packs,
// held for the whole call (caller code it runs may rebuild the engine).
struct Analysis {
  const State& st;
  PyObject* self;
  std::shared_ptr<EngineData> packs;
};

// ---------------------------------------------------- 1. encoding ---

struct Encoded {
  Ref char_ids, starts, ends;  // as the definition unpacks them
  bool own = false;            // made by the module's own `_encode_sentence`
  std::vector<int64_t> s, e;   // the spans, when own
};

// `[self.char2idx.get(c, 1) for c in chars]`
Ref token_ids(const State& st, PyObject* self, PyObject* tokens) {
  const Py_ssize_t n = PyList_GET_SIZE(tokens);
  Ref ids = new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref char2idx = getattr(self, st.char2idx);
    list_set(ids, i, Decoder(st.names, char2idx)(PyList_GET_ITEM(tokens, i), st.int_one));
  }
  return ids;
}

Encoded encode_own(const State& st, PyObject* self, PyObject* ipa_words) {
  CharacterSequence seq = build_character_sequence(st.names, ipa_words);
  Encoded out;
  out.char_ids = token_ids(st, self, seq.tokens);
  out.starts = int_list(seq.starts);
  out.ends = int_list(seq.ends);
  out.own = true;
  out.s = std::move(seq.starts);
  out.e = std::move(seq.ends);
  return out;
}

Encoded encode(const Analysis& an, PyObject* ipa_words) {
  Found f = find_attribute(an.self, an.st.encode_sentence, an.st.own_encode);
  if (f.own()) return encode_own(an.st, an.self, ipa_words);
  std::vector<Ref> v = unpack(f.call({ipa_words}), 3);
  Encoded out;
  out.char_ids = v[0];
  out.starts = v[1];
  out.ends = v[2];
  return out;
}

// A word's positions, first and last included (last < first when empty).
struct Span {
  Py_ssize_t first, last;
};

Span word_span(const Encoded& enc, size_t w) {
  if (enc.own) {
    // Caller code run while encoding (a `char2idx.get`, a token's hash) may
    // have lengthened `ipa_words`: as `word_starts[w]` would, that fails.
    if (w >= enc.s.size()) index_error();
    return {enc.s[w], enc.e[w]};
  }
  Ref index = integer(static_cast<long long>(w));
  const Py_ssize_t first = as_index(getitem(enc.starts, index));
  Ref end = getitem(enc.ends, index);
  Ref stop = Ref::steal(PyNumber_Add(end, integer(1)));  // range(start, end + 1)
  return {first, as_index(stop) - 1};
}

// ---------------------------------------------------- 2. embedding ---

// The definition's own copies, from token `from` on (whose table may have
// been read already), after the rows of `rows` taken from `pack`.
Sequence embed_literal(const Analysis& an, PyObject* char_ids, Py_ssize_t from, const std::vector<size_t>& rows,
                       const EmbeddingPack* pack, Ref table) {
  Ref emb = new_list();
  for (size_t r : rows) {
    PyObject* row = pack->table.row(r);
    list_append(emb, Ref::steal(PyList_GetSlice(row, 0, PyList_GET_SIZE(row))));
  }
  auto append = [&](PyObject* id) {
    if (!table) table = getattr(an.self, an.st.char_embedding);
    list_append(emb, Ref::steal(PySequence_List(getitem(table, id))));
    table = Ref();
  };
  if (PyList_CheckExact(char_ids)) {
    for (Py_ssize_t t = from; t < PyList_GET_SIZE(char_ids); ++t) append(Ref::borrow(PyList_GET_ITEM(char_ids, t)));
  } else {
    Ref it = Ref::steal(PyObject_GetIter(char_ids));
    while (Ref id = Ref::steal_or_null(PyIter_Next(it))) append(id);
    if (PyErr_Occurred()) fail();
  }
  return Sequence::python(emb, true);
}

// The rows of one packed table while each token's look-up finds it and its
// id is an int within it; from the first token that is not, literally.
Sequence embed(const Analysis& an, PyObject* char_ids) {
  std::vector<size_t> rows;
  std::shared_ptr<const EmbeddingPack> pack;
  if (!PyList_CheckExact(char_ids)) return embed_literal(an, char_ids, 0, rows, nullptr, Ref());
  for (Py_ssize_t t = 0; t < PyList_GET_SIZE(char_ids); ++t) {
    Ref id = Ref::borrow(PyList_GET_ITEM(char_ids, t));
    Ref table = getattr(an.self, an.st.char_embedding);
    if (!pack) pack = an.packs->table(table);
    std::optional<size_t> row = pack && pack->table.matches(table) ? pack->row_of(id) : std::nullopt;
    if (!row) return embed_literal(an, char_ids, t, rows, pack.get(), table);
    rows.push_back(*row);
  }
  if (!pack) return Sequence::python(new_list(), true);
  return Sequence::tokens(pack, std::move(rows));
}

// `self.<stack>.forward(rows)`: the module's own `forward` on the rows as
// they are held, or the method found, called with their Python form.
Sequence run_stack(const Analysis& an, PyObject* name, Sequence rows) {
  Ref stack = getattr(an.self, name);
  Found forward = find_attribute(stack, an.st.forward, an.st.own_bilstm_forward);
  if (forward.own()) return bilstm_forward(an.st, stack, std::move(rows));
  return Sequence::python(forward.call({rows.python()}), false);
}

// ------------------------------------------------------------- heads ---

// Where a head's tensors are: `self.<weight>` and `self.<bias>`, or with a
// key, `self.<weight>[key]` and `self.<bias>[key]`.
struct HeadTensors {
  PyObject* weight;
  PyObject* bias;
  PyObject* key = nullptr;
};

Ref tensor_of(const Analysis& an, PyObject* name, PyObject* key) {
  Ref v = getattr(an.self, name);
  return key ? getitem(v, key) : v;
}

// One row of logits: packed doubles (kept alive by `keep`), or the object
// the literal route made; the Python form is made at most once.
struct Logits {
  std::shared_ptr<const core::DoubleBuffer> keep;
  const double* row = nullptr;
  size_t n = 0;
  Ref py;

  PyObject* python() {
    if (!py) {
      py = new_list(static_cast<Py_ssize_t>(n));
      for (size_t j = 0; j < n; ++j) list_set(py, static_cast<Py_ssize_t>(j), flt(row[j]));
    }
    return py.get();
  }
};

// A packed head's logits over every row of a sequence, computed at the first
// unit that needs them (and again for a unit that finds another head).
class HeadRows {
 public:
  Logits row(const std::shared_ptr<const HeadPack>& head, Sequence& rows, size_t i) {
    const size_t classes = head->m.rows();
    if (head != head_) {
      auto logits = std::make_shared<core::DoubleBuffer>();
      logits->resize(rows.size() * classes);
      core::linear_rows(head->m, rows.dense(head->m.cols()), rows.size(), rows.width(), logits->data(), classes);
      head_ = head;
      logits_ = std::move(logits);
    }
    return Logits{logits_, logits_->data() + i * classes, classes, Ref()};
  }

 private:
  std::shared_ptr<const HeadPack> head_;
  std::shared_ptr<const core::DoubleBuffer> logits_;
};

// The pack of a head a unit can run packed: its `_linear` and the list
// functions under it are the module's own, the tensors found are packed,
// and the rows are numbers at least as wide as the head's.
std::shared_ptr<const HeadPack> packed_head(const Analysis& an, const Found& linear, PyObject* weight, PyObject* bias,
                                            Sequence& rows) {
  if (!linear.own() || !own_list_fns(an.st, {ListFn::Add, ListFn::Matvec, ListFn::Dot})) return nullptr;
  std::shared_ptr<const HeadPack> head = an.packs->head(weight, bias);
  if (!head || head->m.rows() == 0 || !rows.dense(head->m.cols())) return nullptr;
  return head;
}

Logits literal_logits(const Analysis& an, const Found& linear, PyObject* x, PyObject* weight, PyObject* bias) {
  Logits out;
  out.py = linear.own() ? linear_own(an.st, x, weight, bias) : linear.call({x, weight, bias});
  return out;
}

// `self._linear(rows[i], <weight>, <bias>)`, looked up in the definition's
// order: `_linear`, the row, the weight, the bias.
Logits head_logits(const Analysis& an, const HeadTensors& h, Sequence& rows, Py_ssize_t i, HeadRows& cache) {
  Found linear = find_attribute(an.self, an.st.linear, an.st.own_linear);
  Ref x = rows.packed() ? Ref() : rows.python_row(i);
  const size_t index = rows.packed() ? rows.row_index(i) : 0;
  Ref weight = tensor_of(an, h.weight, h.key);
  Ref bias = tensor_of(an, h.bias, h.key);
  if (std::shared_ptr<const HeadPack> head = packed_head(an, linear, weight, bias, rows))
    return cache.row(head, rows, rows.packed() ? index : rows.row_index(i));
  return literal_logits(an, linear, x ? x : rows.python_row(i), weight, bias);
}

// `_argmax(logits)` through what was found.
Ref argmax_of(const State& st, const Found& argmax, Logits& logits) {
  if (argmax.own() && logits.row) return integer(static_cast<long long>(core::argmax_first(logits.row, logits.n)));
  return call_list_fn(st, ListFn::Argmax, argmax, logits.python());
}

// `inverse.get(_argmax(self._linear(rows[i], <weight>, <bias>)), fallback)`:
// the label, tag or value of one unit.
Ref decide(const Analysis& an, const Decoder& inverse, const HeadTensors& h, Sequence& rows, Py_ssize_t i,
           HeadRows& cache, PyObject* fallback) {
  Found argmax = find_list_fn(an.st, ListFn::Argmax);
  Logits logits = head_logits(an, h, rows, i, cache);
  return inverse(argmax_of(an.st, argmax, logits), fallback);
}

// ---------------------------------------------------- 3. spellings ---

struct Spellings {
  Ref ortho = new_list();
  Ref alternatives, confiance;  // with alternatives only
};

Spellings spellings(const Analysis& an, const Encoded& enc, Sequence& char_out, size_t n_words) {
  const State& st = an.st;
  const HeadTensors p2g{st.p2g_weight, st.p2g_bias};
  HeadRows cache;
  Spellings out;
  for (size_t w = 0; w < n_words; ++w) {
    const Span span = word_span(enc, w);
    Ref labels = new_list();
    for (Py_ssize_t i = span.first; i <= span.last; ++i) {
      const Decoder inverse(st.names, getattr(an.self, st.idx2p2g));
      list_append(labels, decide(an, inverse, p2g, char_out, i, cache, st.names.cont));
    }
    list_append(out.ortho, spell(st, labels));
  }
  return out;
}

// A row of logits as doubles: packed, or a list of exact floats; false when
// the softmax must go through the interpreter's numbers.
bool doubles_of(Logits& logits, std::vector<double>& out) {
  if (logits.row) {
    out.assign(logits.row, logits.row + logits.n);
    return true;
  }
  PyObject* row = logits.py.get();
  if (!PyList_CheckExact(row)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(row);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(row, i);
    if (!PyFloat_CheckExact(v)) return false;
    out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(v);
  }
  return true;
}

// The softmax of a row of logits that are not all floats: max(), then
// math.exp(v - m), the sum from 0 left to right, each divided by it.
std::vector<double> softmax_objects(const State& st, PyObject* row) {
  Ref it = Ref::steal(PyObject_GetIter(row));
  std::vector<Ref> vals;
  while (Ref v = Ref::steal_or_null(PyIter_Next(it))) vals.push_back(v);
  if (PyErr_Occurred()) fail();
  if (vals.empty()) raise(PyExc_ValueError, "max() arg is an empty sequence");
  Ref m = vals[0];
  for (size_t i = 1; i < vals.size(); ++i) {
    int gt = PyObject_RichCompareBool(vals[i], m, Py_GT);
    if (gt < 0) fail();
    if (gt) m = vals[i];
  }
  std::vector<double> e(vals.size());
  for (size_t i = 0; i < vals.size(); ++i) e[i] = py_exp(st, Ref::steal(PyNumber_Subtract(vals[i], m)));
  double s = 0.0;
  for (double v : e) s = s + v;
  if (s == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
  for (double& v : e) v = v / s;
  return e;
}

std::vector<double> softmax(const State& st, Logits& logits) {
  std::vector<double> l;
  if (!doubles_of(logits, l)) return softmax_objects(st, logits.py);
  if (l.empty()) raise(PyExc_ValueError, "max() arg is an empty sequence");
  std::vector<double> p(l.size());
  core::softmax_row(l.data(), l.size(), p.data());
  return p;
}

// `probs[idx]` with list indexing rules, for an index that `_argmax` gave.
double prob_at(const std::vector<double>& probs, PyObject* idx) {
  if (!PyIndex_Check(idx))
    raise(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(idx)->tp_name);
  Py_ssize_t i = PyNumber_AsSsize_t(idx, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) fail();
  const Py_ssize_t n = static_cast<Py_ssize_t>(probs.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) index_error();
  return probs[static_cast<size_t>(i)];
}

// A candidate's label and spelling, each looked up anew as the definition
// does for every candidate.
class Candidates : public CandidateSteps {
 public:
  explicit Candidates(const Analysis& an) : an_(an) {}
  Ref label(long long cls) const override {
    const Decoder inverse(an_.st.names, getattr(an_.self, an_.st.idx2p2g));
    return inverse(integer(cls), an_.st.names.cont);
  }
  Ref spelling(PyObject* labels) const override { return spell(an_.st, labels); }

 private:
  const Analysis& an_;
};

// One word's probabilities and top-1 labels: every row of logits first, then
// their softmax, then per position `_argmax` and its label.
struct WordChoice {
  std::vector<std::vector<double>> probs;
  std::vector<double> top1;
  Ref labels = new_list();
};

WordChoice choose(const Analysis& an, const Span& span, Sequence& char_out, HeadRows& cache) {
  const State& st = an.st;
  const HeadTensors p2g{st.p2g_weight, st.p2g_bias};
  std::vector<Logits> rows;  // grown position by position: a span may be far too long to reserve
  for (Py_ssize_t i = span.first; i <= span.last; ++i) rows.push_back(head_logits(an, p2g, char_out, i, cache));
  WordChoice c;
  for (Logits& l : rows) c.probs.push_back(softmax(st, l));
  for (size_t p = 0; p < rows.size(); ++p) {
    Found argmax = find_list_fn(st, ListFn::Argmax);
    Ref id = argmax_of(st, argmax, rows[p]);
    const Decoder inverse(st.names, getattr(an.self, st.idx2p2g));
    list_append(c.labels, inverse(id, st.names.cont));
    c.top1.push_back(prob_at(c.probs[p], id));
  }
  return c;
}

Spellings spellings_with_alternatives(const Analysis& an, const Encoded& enc, Sequence& char_out, size_t n_words,
                                      PyObject* k) {
  const State& st = an.st;
  HeadRows cache;
  Spellings out;
  out.alternatives = new_list();
  out.confiance = new_list();
  for (size_t w = 0; w < n_words; ++w) {
    WordChoice c = choose(an, word_span(enc, w), char_out, cache);
    Ref ortho_top1 = spell(st, c.labels);
    list_append(out.ortho, ortho_top1);
    const double conf = word_confidence(c.top1);
    list_append(out.confiance, flt(conf));
    std::vector<const double*> rows(c.probs.size());
    std::vector<size_t> sizes(c.probs.size());
    for (size_t p = 0; p < c.probs.size(); ++p) {
      rows[p] = c.probs[p].data();
      sizes[p] = c.probs[p].size();  // rows differ only when a caller's `_linear` makes them
    }
    WordAlternativesInput in;
    in.names = &st.names;
    in.n_pos = c.probs.size();
    in.rows_d = rows.data();
    in.row_sizes = sizes.data();
    in.top1_prob = c.top1.data();
    in.word_labels = c.labels;
    in.ortho_top1 = ortho_top1;
    in.confiance = conf;
    in.k = k;
    in.order = core::WindowOrder::StableDescending;
    list_append(out.alternatives, word_alternatives(in, Candidates(an)));
  }
  return out;
}

// ------------------------------------------------- 4. word vectors ---

// `char_out[word_ends[w]][:char_hidden] + char_out[word_starts[w]][char_hidden:]`
Ref literal_word_vectors(const Encoded& enc, Sequence& char_out, size_t n_words, PyObject* char_hidden) {
  PyObject* rows = char_out.python();
  Ref out = new_list();
  for (size_t w = 0; w < n_words; ++w) {
    Ref index = integer(static_cast<long long>(w));
    Ref last = getitem(rows, getitem(enc.ends, index));
    Ref fwd = get_slice(last, Py_None, char_hidden);
    Ref first = getitem(rows, getitem(enc.starts, index));
    Ref bwd = get_slice(first, char_hidden, Py_None);
    list_append(out, Ref::steal(PyNumber_Add(fwd, bwd)));
  }
  return out;
}

// The same on packed rows, for spans of the module's own encoding that all
// lie inside the sequence and a split point that is a plain int.
std::optional<Sequence> packed_word_vectors(const Encoded& enc, Sequence& char_out, size_t n_words,
                                            PyObject* char_hidden) {
  if (!char_out.packed() || !enc.own || !PyLong_CheckExact(char_hidden) || n_words > enc.s.size())
    return std::nullopt;
  int overflow = 0;
  const long long split = PyLong_AsLongLongAndOverflow(char_hidden, &overflow);
  if (overflow) return std::nullopt;
  const size_t n = char_out.size();
  for (size_t w = 0; w < n_words; ++w)
    if (enc.s[w] < 0 || enc.e[w] < 0 || static_cast<size_t>(enc.s[w]) >= n || static_cast<size_t>(enc.e[w]) >= n)
      return std::nullopt;
  const double* rows = char_out.dense(0);
  const size_t width = char_out.width();
  core::DoubleBuffer out;
  out.resize(n_words * width);
  core::gather_word_vectors(rows, width, width, core::slice_bound(split, width), enc.s.data(), enc.e.data(), n_words,
                            out.data(), width);
  return Sequence::doubles(std::move(out), n_words, width);
}

Sequence word_vectors(const Analysis& an, const Encoded& enc, Sequence& char_out, size_t n_words) {
  Ref char_hidden = getitem(getattr(an.self, an.st.config), an.st.char_hidden_dim);
  if (std::optional<Sequence> packed = packed_word_vectors(enc, char_out, n_words, char_hidden))
    return std::move(*packed);
  return Sequence::python(literal_word_vectors(enc, char_out, n_words, char_hidden), true);
}

// ------------------------------------------------------- 6. heads ---

Ref pos_tags(const Analysis& an, Sequence& word_out, size_t n_words) {
  const State& st = an.st;
  const HeadTensors pos{st.pos_weight, st.pos_bias};
  HeadRows cache;
  Ref tags = new_list();
  for (size_t w = 0; w < n_words; ++w) {
    const Decoder inverse(st.names, getattr(an.self, st.idx2pos));
    list_append(tags, decide(an, inverse, pos, word_out, static_cast<Py_ssize_t>(w), cache, st.names.nom));
  }
  return tags;
}

Ref morphology(const Analysis& an, Sequence& word_out, size_t n_words) {
  const State& st = an.st;
  Ref morpho = new_dict();
  for_each_item(getattr(an.self, st.idx2morpho), st.names.items, [&](PyObject* feat_name, PyObject* idx2label) {
    const HeadTensors head{st.morpho_weights, st.morpho_biases, feat_name};
    HeadRows cache;
    Ref values = new_list();
    for (size_t w = 0; w < n_words; ++w) {
      const Decoder inverse(st.names, idx2label);
      list_append(values, decide(an, inverse, head, word_out, static_cast<Py_ssize_t>(w), cache, st.names.absent));
    }
    setitem(morpho, feat_name, values);
  });
  return morpho;
}

}  // namespace

// ------------------------------------------------------------ driver ---

Ref analyse(const State& st, PyObject* self, PyObject* ipa_words, PyObject* k) {
  const Analysis an{st, self, engine_data(st, self)};
  Encoded enc = encode(an, ipa_words);
  const size_t n_words = static_cast<size_t>(PyList_GET_SIZE(ipa_words));
  Sequence char_out = run_stack(an, st.char_bilstm, embed(an, enc.char_ids));
  Spellings words =
      k ? spellings_with_alternatives(an, enc, char_out, n_words, k) : spellings(an, enc, char_out, n_words);
  Sequence word_out = run_stack(an, st.word_bilstm, word_vectors(an, enc, char_out, n_words));
  Ref pos = pos_tags(an, word_out, n_words);
  Ref morpho = morphology(an, word_out, n_words);
  return analysis_result(st.names, ipa_words, words.ortho, pos, morpho, words.alternatives, words.confiance);
}

Ref encode_sentence(const State& st, PyObject* self, PyObject* ipa_words) {
  Encoded e = encode_own(st, self, ipa_words);
  return tuple({e.char_ids, e.starts, e.ends});
}

}  // namespace talvero::natif
