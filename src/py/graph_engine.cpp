#include "py/graph_engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "py/labels.h"

namespace talvero::py::graph {

namespace {

// ------------------------------------------------------------ buffers ---

// A held Py_buffer, released on every path.
struct Buffer {
  Py_buffer view{};
  bool held = false;
  // False (and no error set) when `o` offers no such buffer.
  bool acquire(PyObject* o, int flags) {
    if (PyObject_GetBuffer(o, &view, flags) < 0) {
      PyErr_Clear();
      return false;
    }
    held = true;
    return true;
  }
  void acquire_or_raise(PyObject* o, int flags) {
    if (PyObject_GetBuffer(o, &view, flags) < 0) fail();
    held = true;
  }
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
};

// The element kind of a native-order buffer format: 'f', 'd', 'e', 'q'
// (int64) or 0 for anything else.
char element_kind(const Py_buffer& v) {
  const char* f = v.format ? v.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  if (f[0] == 0 || f[1] != 0) return 0;
  switch (f[0]) {
    case 'f': return v.itemsize == 4 ? 'f' : 0;
    case 'd': return v.itemsize == 8 ? 'd' : 0;
    case 'e': return v.itemsize == 2 ? 'e' : 0;
    case 'q':
    case 'l': return v.itemsize == 8 ? 'q' : 0;
    default: return 0;
  }
}

// One element of a float buffer, widened (exactly) to a double.
template <class T>
double load(const char* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
double load_half(const char* p) { return PyFloat_Unpack2(p, 1); }

bool is_ndarray(const GraphState& st, PyObject* o) {
  return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(st.np_ndarray.get()));
}

// Index i of an axis of `size` entries by NumPy's rule (a negative index
// counts from the end); false when it lies outside.
bool in_axis(long long i, size_t size, size_t& j) {
  const long long k = i < 0 ? i + static_cast<long long>(size) : i;
  if (k < 0 || k >= static_cast<long long>(size)) return false;
  j = static_cast<size_t>(k);
  return true;
}

// int(x) of a NumPy value: NumPy's own conversion, and its error.
int64_t int_of(PyObject* x) {
  Ref i = Ref::steal(PyNumber_Long(x));
  const long long v = PyLong_AsLongLong(i);
  if (v == -1 && PyErr_Occurred()) fail();
  return v;
}

// float(x) of a NumPy value: NumPy's own conversion, and its error.
double float_of(PyObject* x) {
  Ref f = Ref::steal(PyNumber_Float(x));
  return PyFloat_AS_DOUBLE(f.get());
}

// NumPy's arg-max of a float row: the first maximum; a NaN wins at once.
template <class Read>
int64_t numpy_argmax(size_t n, Read&& read) {
  double best = read(0);
  int64_t at = 0;
  if (std::isnan(best)) return 0;
  for (size_t i = 1; i < n; ++i) {
    double v = read(i);
    if (!(v <= best)) {
      best = v;
      at = static_cast<int64_t>(i);
      if (std::isnan(v)) break;
    }
  }
  return at;
}

// NumPy's arg-max of a contiguous, aligned row of T, compared in T itself:
// widening to a double changes no order and no NaN test.
template <class T>
int64_t argmax_typed(const T* row, size_t n) {
  T best = row[0];
  if (best != best) return 0;
  int64_t at = 0;
  for (size_t i = 1; i < n; ++i) {
    const T v = row[i];
    if (!(v <= best)) {
      best = v;
      at = static_cast<int64_t>(i);
      if (v != v) break;
    }
  }
  return at;
}

// The arg-max of every row of a three-axis buffer's first entry, its element
// type fixed once for the whole buffer: `T` when it is the element type
// itself (float, double), else void, every element then read by `Load`.
template <class T, double (*Load)(const char*)>
void argmax_rows(const Py_buffer& v, std::vector<int64_t>& ids) {
  const size_t rows = static_cast<size_t>(v.shape[1]), cols = static_cast<size_t>(v.shape[2]);
  const Py_ssize_t rs = v.strides[1], cs = v.strides[2];
  const char* base = static_cast<const char*>(v.buf);
  bool typed = false;
  if constexpr (std::is_floating_point_v<T>) {
    typed = cs == static_cast<Py_ssize_t>(sizeof(T)) && rs % static_cast<Py_ssize_t>(alignof(T)) == 0 &&
            reinterpret_cast<uintptr_t>(base) % alignof(T) == 0;
  }
  ids.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<Py_ssize_t>(r) * rs;
    if constexpr (std::is_floating_point_v<T>) {
      if (typed) {
        ids[r] = argmax_typed(reinterpret_cast<const T*>(row), cols);
        continue;
      }
    }
    ids[r] = numpy_argmax(cols, [&](size_t c) { return Load(row + static_cast<Py_ssize_t>(c) * cs); });
  }
}

Ref reduce_keepdims(const GraphState& st, PyObject* array, PyObject* function, const char* method) {
  if (Py_TYPE(array) == reinterpret_cast<PyTypeObject*>(st.np_ndarray.get())) {
    return call_method(array, method, {}, {{"axis", st.minus_one}, {"keepdims", Py_True}});
  }
  return call(function, {array}, {{"axis", st.minus_one}, {"keepdims", Py_True}});
}

}  // namespace

Ref items_of(const GraphState& st, PyObject* mapping) {
  if (PyDict_CheckExact(mapping)) return Ref::steal(PyDict_Items(mapping));
  return Ref::steal(PySequence_List(Ref::steal(PyObject_CallMethodNoArgs(mapping, st.names.items))));
}

namespace {

// arr[0, w] as a range bound.
int64_t span_entry(PyObject* arr, size_t w) {
  Ref v = getitem(arr, tuple({integer(0), integer(static_cast<long long>(w))}));
  Ref i = Ref::steal(PyNumber_Index(v));
  long long x = PyLong_AsLongLong(i);
  if (x == -1 && PyErr_Occurred()) fail();
  return x;
}

// arr[0, w] as an integer for w < n_words, for spans that come from an
// overriding encoder.
std::vector<int64_t> read_span_row(PyObject* arr, size_t n_words) {
  std::vector<int64_t> out;
  out.reserve(n_words);
  for (size_t w = 0; w < n_words; ++w) out.push_back(span_entry(arr, w));
  return out;
}

}  // namespace

// ========================================================= the module ===

void add_module_globals(PyObject* m, GraphState& st) {
  add_object(m, "json", import("json"));
  Ref logging = import("logging");
  add_object(m, "logging", logging);
  add_object(m, "Path", getattr(import("pathlib"), "Path"));
  add_object(m, "Any", getattr(import("typing"), "Any"));
  Ref np = import("numpy");
  st.np_ndarray = getattr(np, "ndarray");
  st.np_array = getattr(np, "array");
  st.np_asarray = getattr(np, "asarray");
  st.np_empty = getattr(np, "empty");
  st.np_exp = getattr(np, "exp");
  st.np_max = getattr(np, "max");
  st.np_sum = getattr(np, "sum");
  st.np_argmax = getattr(np, "argmax");
  st.np_argsort = getattr(np, "argsort");
  st.np_int64 = getattr(np, "int64");
  st.np_float64 = getattr(np, "float64");
  st.np = np;
  add_object(m, "np", np);
  import_reconstruct(m, st);
  add_object(m, "logger", call(getattr(logging, "getLogger"), {module_name(m).c_str()}));
}

void log(const GraphState& st, const char* method, const char* fmt, std::initializer_list<Held> args) {
  log_message(global(st, st.logger), method, fmt, args);
}

// ======================================================= construction ===

Ref import_onnxruntime() { return import("onnxruntime"); }

// ort.InferenceSession(str(onnx_path)): the class is looked up before a path
// object is asked for its text.
Ref create_session(PyObject* ort, PyObject* onnx_path) {
  Ref session_class = getattr(ort, "InferenceSession");
  Ref path = PyUnicode_CheckExact(onnx_path) ? Ref::borrow(onnx_path) : Ref::steal(PyObject_Str(onnx_path));
  return call(session_class, {path});
}

// =========================================================== encoding ===

Ref int64_row(const GraphState& st, const std::vector<int64_t>& values) {
  Ref shape = tuple({integer(1), integer(static_cast<long long>(values.size()))});
  Ref arr = call(st.np_empty, {shape}, {{"dtype", st.np_int64}});
  Buffer b;
  b.acquire_or_raise(arr, PyBUF_CONTIG);
  // np.empty as found when the module loaded, which a caller may have replaced.
  if (b.view.len < 0 || static_cast<size_t>(b.view.len) != values.size() * sizeof(int64_t)) {
    raise(PyExc_ValueError, "np.empty((1, %zu)) did not give an int64 array of that shape", values.size());
  }
  if (!values.empty()) std::memcpy(b.view.buf, values.data(), values.size() * sizeof(int64_t));
  return arr;
}

Ref numpy_array_1row(const GraphState& st, PyObject* items, const char* dtype_name) {
  Ref nested = new_list();
  list_append(nested, items);
  Ref dtype = getattr(st.np, dtype_name);
  return call(st.np_array, {nested}, {{"dtype", dtype}});
}

Encoded encode_characters(const GraphState& st, PyObject* char2idx, PyObject* ipa_words) {
  CharacterSequence seq = build_character_sequence(st.names, ipa_words);
  Ref ids = lookup_char_ids(st.names, seq.tokens, char2idx);
  Encoded enc;
  // Exact ints that fit go straight into the array; any other id goes
  // through NumPy's own conversion (and its errors).
  std::vector<int64_t> values;
  values.reserve(static_cast<size_t>(PyList_GET_SIZE(ids.get())));
  bool plain = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()) && plain; ++i) {
    PyObject* id = PyList_GET_ITEM(ids.get(), i);
    if (!PyLong_CheckExact(id)) {
      plain = false;
      break;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (overflow) plain = false;
    values.push_back(v);
  }
  enc.inputs.push_back(plain ? int64_row(st, values) : numpy_array_1row(st, ids, "int64"));
  enc.inputs.push_back(int64_row(st, seq.starts));
  enc.inputs.push_back(int64_row(st, seq.ends));
  enc.chars = seq.tokens;
  enc.starts = std::move(seq.starts);
  enc.ends = std::move(seq.ends);
  return enc;
}

// ============================================================ outputs ===

PyObject* optional_output(PyObject* output_dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(output_dict, name);
  if (!v && PyErr_Occurred()) fail();
  return v;
}

Ref morpho_output_name(const GraphState& st, PyObject* feature) {
  Ref a = Ref::steal(PyNumber_Add(st.morpho_prefix, feature));
  return Ref::steal(PyNumber_Add(a, st.logits_suffix));
}

// ==================================================== reading outputs ===

int64_t ClassIds::at(int64_t i) const {
  size_t j;
  if (in_place_ && in_axis(i, ids_.size(), j)) return ids_[j];
  if (!array_) {
    Ref first = getitem(output_, static_cast<Py_ssize_t>(0));
    array_ = call(st_->np_argmax, {first}, {{"axis", st_->minus_one}});
  }
  return int_of(getitem(array_, integer(i)));
}

ClassIds argmax_last_axis(const GraphState& st, PyObject* output) {
  ClassIds out;
  out.st_ = &st;
  out.output_ = Ref::borrow(output);
  if (is_ndarray(st, output)) {
    Buffer b;
    if (b.acquire(output, PyBUF_RECORDS_RO) && b.view.ndim == 3 && b.view.shape[0] > 0 && b.view.shape[2] > 0) {
      const char kind = element_kind(b.view);
      if (kind == 'f' || kind == 'd' || kind == 'e') {
        if (kind == 'f') argmax_rows<float, load<float>>(b.view, out.ids_);
        if (kind == 'd') argmax_rows<double, load<double>>(b.view, out.ids_);
        if (kind == 'e') argmax_rows<void, load_half>(b.view, out.ids_);
        out.in_place_ = true;
        return out;
      }
    }
  }
  // Any other output: NumPy itself, as the arrays would be read in Python;
  // a one-dimensional int64 arg-max is then read as plain numbers.
  Ref first = getitem(output, static_cast<Py_ssize_t>(0));
  out.array_ = call(st.np_argmax, {first}, {{"axis", st.minus_one}});
  if (is_ndarray(st, out.array_)) {
    Buffer b;
    if (b.acquire(out.array_, PyBUF_RECORDS_RO) && b.view.ndim == 1 && element_kind(b.view) == 'q') {
      const char* base = static_cast<const char*>(b.view.buf);
      for (Py_ssize_t i = 0; i < b.view.shape[0]; ++i) {
        int64_t v;
        std::memcpy(&v, base + i * b.view.strides[0], sizeof v);
        out.ids_.push_back(v);
      }
      out.in_place_ = true;
    }
  }
  return out;
}

Probabilities::Probabilities(const GraphState& st, PyObject* output) : st_(st) {
  Ref logits = getitem(output, static_cast<Py_ssize_t>(0));
  Ref m = reduce_keepdims(st, logits, st.np_max, "max");
  Ref shifted = Ref::steal(PyNumber_Subtract(logits, m));
  Ref e = call(st.np_exp, {shifted});
  Ref s = reduce_keepdims(st, e, st.np_sum, "sum");
  array_ = Ref::steal(PyNumber_TrueDivide(e, s));
  Buffer probe;
  if (probe.acquire(array_, PyBUF_RECORDS_RO)) {
    const char kind = element_kind(probe.view);
    if (probe.view.ndim == 2 && (kind == 'f' || kind == 'd') && probe.view.strides[1] == probe.view.itemsize) {
      view_ = probe.view;
      probe.held = false;
      held_ = true;
      is_float_ = kind == 'f';
    }
  }
  if (!held_) {
    // Another element type, or a layout the rows cannot be read from in
    // place: a contiguous float64 copy (widening is exact for float16).
    Ref nd = call(st.np_asarray, {array_});
    const long ndim = PyLong_AsLong(getattr(nd, st.ndim));
    if (ndim == -1 && PyErr_Occurred()) fail();
    if (ndim != 2) {
      through_numpy_ = true;
      return;
    }
    copy_ = call(getattr(st.np, st.ascontiguousarray), {nd}, {{"dtype", st.np_float64}});
    if (PyObject_GetBuffer(copy_, &view_, PyBUF_RECORDS_RO) < 0) fail();
    held_ = true;
    is_float_ = false;
  }
  rows_ = static_cast<size_t>(view_.shape[0]);
  cols_ = static_cast<size_t>(view_.shape[1]);
}

Probabilities::~Probabilities() {
  if (held_) PyBuffer_Release(&view_);
}

const char* Probabilities::row(int64_t r) const {
  if (through_numpy_ && !held_) {
    // Rows of probabilities with more than two axes, read only once NumPy
    // has accepted an entry of them: the entries of each row, flattened.
    Ref rows = call(st_.np_asarray, {array_}, {{"dtype", st_.np_float64}});
    Ref shape = tuple({getitem(getattr(rows, st_.shape), static_cast<Py_ssize_t>(0)), st_.minus_one});
    Ref contiguous = getattr(st_.np, st_.ascontiguousarray);
    Ref flat = call_method(rows, st_.reshape, {shape});
    copy_ = call(contiguous, {flat});
    if (PyObject_GetBuffer(copy_, &view_, PyBUF_RECORDS_RO) < 0) fail();
    held_ = true;
    rows_ = static_cast<size_t>(view_.shape[0]);
    cols_ = static_cast<size_t>(view_.shape[1]);
  }
  size_t j;
  if (!in_axis(r, rows_, j)) {
    Ref probe = getitem(array_, integer(r));  // NumPy's IndexError
    raise(PyExc_SystemError, "probabilities: row %lld has no values to read", static_cast<long long>(r));
  }
  return static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(j) * view_.strides[0];
}

const float* Probabilities::row_f(int64_t r) const { return reinterpret_cast<const float*>(row(r)); }

const double* Probabilities::row_d(int64_t r) const { return reinterpret_cast<const double*>(row(r)); }

double Probabilities::at(int64_t r, int64_t c) const {
  size_t i, j;
  if (!through_numpy_ && in_axis(r, rows_, i) && in_axis(c, cols_, j)) {
    const char* p = static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0];
    return is_float_ ? static_cast<double>(reinterpret_cast<const float*>(p)[j])
                     : reinterpret_cast<const double*>(p)[j];
  }
  return float_of(getitem(array_, tuple({integer(r), integer(c)})));
}

// ======================================================= the analysis ===

namespace {

// ------------------------------------------------------------ stages ---

// Encoding by the `_encode_sentence` found: its values, the first ones fed to
// the graph and the token list last, and the spans as NumPy gives them.
Encoded encode_literal(const GraphState& st, const Found& encoder, const Sentence& s) {
  Ref result = st.takes_written_forms() ? encoder.call({s.ipa_words, s.ortho_words}) : encoder.call({s.ipa_words});
  std::vector<Ref> values = unpack(result, st.graph_inputs + 1);
  Encoded enc;
  for (size_t i = 0; i < st.graph_inputs; ++i) enc.inputs.push_back(values[i]);
  enc.chars = values.back();
  const size_t n_words = static_cast<size_t>(PyList_GET_SIZE(s.ipa_words));
  enc.starts = read_span_row(values[1], n_words);
  enc.ends = read_span_row(values[2], n_words);
  return enc;
}

Ref run_graph(const GraphState& st, PyObject* self, const Encoded& enc) {
  PyObject* const names[] = {st.char_ids, st.word_starts, st.word_ends, st.lex_features};
  Ref feed = new_dict();
  for (size_t i = 0; i < enc.inputs.size(); ++i) setitem(feed, names[i], enc.inputs[i]);
  Ref session = getattr(self, st.session);
  Ref outputs = call(getattr(session, st.run), {Py_None, feed});
  Ref descriptions = call(getattr(session, st.get_outputs));
  Ref output_names = new_list();
  {
    Ref it = Ref::steal(PyObject_GetIter(descriptions));
    while (Ref d = Ref::steal_or_null(PyIter_Next(it))) list_append(output_names, getattr(d, st.name));
    if (PyErr_Occurred()) fail();
  }
  Ref output_dict = new_dict();
  Ref it = Ref::steal(PyObject_GetIter(outputs));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(output_names.get()); ++i) {
    Ref value = Ref::steal_or_null(PyIter_Next(it));
    if (!value) {
      if (PyErr_Occurred()) fail();
      break;
    }
    setitem(output_dict, PyList_GET_ITEM(output_names.get(), i), value);
  }
  return output_dict;
}

// What the spelling of every word reads from the outputs, once per call:
// the softmax first (with k), then the top-1 classes, then `idx2p2g`.
struct P2gReading {
  std::unique_ptr<Probabilities> probs;
  ClassIds preds;
  Ref idx2p2g;
};

P2gReading read_p2g(const GraphState& st, PyObject* self, PyObject* outputs, PyObject* k) {
  P2gReading r;
  Ref logits = getitem(outputs, st.p2g_logits);
  if (k) r.probs = std::make_unique<Probabilities>(st, logits);
  r.preds = argmax_last_axis(st, logits);
  r.idx2p2g = getattr(self, st.idx2p2g);
  return r;
}

// One word's top-1 labels and, with probabilities, each character's top-1
// probability and probability row.
struct WordReading {
  Ref labels;
  std::vector<double> top1;
  std::vector<const float*> rows_f;
  std::vector<const double*> rows_d;
};

void read_word(const GraphState& st, const P2gReading& r, const Encoded& enc, size_t w, WordReading& word) {
  // A word beyond the encoded spans (the sentence grew meanwhile) is read
  // from the span arrays themselves, whose indexing then decides.
  const int64_t start = w < enc.starts.size() ? enc.starts[w] : span_entry(enc.inputs[1], w);
  const int64_t end = w < enc.ends.size() ? enc.ends[w] : span_entry(enc.inputs[2], w);
  word.labels = new_list();
  word.top1.clear();
  word.rows_f.clear();
  word.rows_d.clear();
  for (int64_t p = start; p <= end; ++p) {
    const Decoder get(st.names, r.idx2p2g);  // `idx2p2g.get`, before the id is read
    const int64_t id = r.preds.at(p);
    list_append(word.labels, get(id, st.names.cont));
    if (!r.probs) continue;
    word.top1.push_back(r.probs->at(p, id));
    if (r.probs->is_float()) {
      word.rows_f.push_back(r.probs->row_f(p));
    } else {
      word.rows_d.push_back(r.probs->row_d(p));
    }
  }
}

// The word's confidence and its spelling alternatives.
void add_alternatives(const GraphState& st, const P2gReading& r, const WordReading& word, PyObject* ortho_top1,
                      PyObject* k, Analysis& a) {
  const double confiance = word_confidence(word.top1);
  list_append(a.confiance, flt(confiance));
  WordAlternativesInput in;
  in.names = &st.names;
  in.n_pos = word.top1.size();
  in.n_classes = r.probs->cols();
  if (r.probs->is_float()) {
    in.rows_f = word.rows_f.data();
  } else {
    in.rows_d = word.rows_d.data();
  }
  in.top1_prob = word.top1.data();
  in.word_labels = word.labels;
  in.ortho_top1 = ortho_top1;
  in.confiance = confiance;
  in.k = k;
  in.order = core::WindowOrder::ArgsortReversed;
  list_append(a.alternatives, word_alternatives(in, SpellingSteps(st, r.idx2p2g)));
}

// ------------------------------------------------------------ routes ---
//
// The analysis's collaborators, each looked up where the Python reading
// looks it up, so after whatever caller code the stages before it ran: the
// library's own code while the object found is the library's own, else the
// object found, called.

// self._encode_sentence(ipa_words[, ortho_words])
Encoded encode(const GraphState& st, const Sentence& s) {
  Found encoder = find_attribute(s.self, st.encode_sentence, st.own_encode);
  return encoder.own() ? st.encode(s.self, s.ipa_words, s.ortho_words) : encode_literal(st, encoder, s);
}


// ------------------------------------------- stages that take the routes ---

// Each word's spelling and, with k, its confidence and alternatives, whose
// candidates are spelt by `reconstruct_ortho` as the namespace holds it then.
void spellings(const GraphState& st, PyObject* self, PyObject* k, Analysis& a) {
  const P2gReading r = read_p2g(st, self, a.outputs, k);
  a.ortho = new_list();
  if (k) {
    a.alternatives = new_list();
    a.confiance = new_list();
  }
  WordReading word;
  for (size_t w = 0; w < a.n_words; ++w) {
    read_word(st, r, a.enc, w, word);
    Ref ortho_top1 = spell(st, word.labels);
    list_append(a.ortho, ortho_top1);
    if (k) add_alternatives(st, r, word, ortho_top1, k, a);
  }
}

}  // namespace

// ------------------------------------------------------------ driver ---

// Every analysis call of both engines, for a non-empty sentence (`k` null
// without alternatives). The stages, in the order of the Python reading, and
// the collaborators whose route each one chooses when it starts:
//   encoding     `_encode_sentence`
//   graph run    -
//   spellings    `reconstruct_ortho`, per word (and per candidate)
// The word heads follow, read by each analyser its own way.
Analysis analyse(const GraphState& st, const Sentence& s, PyObject* k) {
  Analysis a;
  a.enc = encode(st, s);
  a.outputs = run_graph(st, s.self, a.enc);
  // The sentence's length once the graph has run, used by every later stage.
  a.n_words = static_cast<size_t>(PyList_GET_SIZE(s.ipa_words));
  spellings(st, s.self, k, a);
  return a;
}

// ------------------------------------------------------------- heads ---

Heads best_heads(const GraphState& st, PyObject* self, const Analysis& a) {
  const EngineNames& names = st.names;
  Heads h;
  h.pos = new_list();
  if (PyObject* pos_out = optional_output(a.outputs, st.pos_logits)) {
    ClassIds preds = argmax_last_axis(st, pos_out);
    Ref idx2pos = getattr(self, st.idx2pos);
    for (size_t w = 0; w < a.n_words; ++w) {
      const Decoder get(names, idx2pos);  // `idx2pos.get`, before the id is read
      list_append(h.pos, get(preds.at(static_cast<int64_t>(w)), names.nom));
    }
  }
  h.morpho = new_dict();
  Ref features = items_of(st, getattr(self, st.idx2morpho));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(features.get()); ++i) {
    std::vector<Ref> pair = unpack(PyList_GET_ITEM(features.get(), i), 2);
    Ref name = morpho_output_name(st, pair[0]);
    PyObject* out = optional_output(a.outputs, name);
    if (!out) continue;
    ClassIds preds = argmax_last_axis(st, out);
    Ref values = new_list();
    for (size_t w = 0; w < a.n_words; ++w) {
      const Decoder get(names, pair[1]);  // the map's `get`, before the id is read
      list_append(values, get(preds.at(static_cast<int64_t>(w)), names.absent));
    }
    setitem(h.morpho, pair[0], values);
  }
  return h;
}

// ======================================================== score lists ===

// The score list of a row of probabilities that are not two-dimensional:
// np.argsort(probs[row])[-k:][::-1], then each candidate's int() and
// float(probs[row, c]), all through NumPy, so that NumPy raises what it
// refuses.
Ref score_list_through_numpy(const GraphState& st, PyObject* probs, int64_t row, long long k, PyObject* inverse,
                             double min_prob) {
  const EngineNames& names = st.names;
  PyObject* pad = st.pad;
  Ref r = integer(row);
  Ref row_probs = getitem(probs, r);
  Ref order = call(st.np_argsort, {row_probs});
  Ref from = Ref::steal(PyNumber_Negative(integer(k)));
  Ref cut = get_slice(order, from, Py_None);
  Ref candidates = getitem(cut, slice(Py_None, Py_None, st.minus_one));
  Ref out = new_list();
  Ref it = Ref::steal(PyObject_GetIter(candidates));
  while (Ref c = Ref::steal_or_null(PyIter_Next(it))) {
    const Decoder get(names, inverse);  // `inverse.get`, before the id is read
    Ref name = get(int_of(c), pad);
    if (!differs(name, pad)) continue;
    const double p = float_of(getitem(probs, tuple({r, c})));
    if (!(p > min_prob)) continue;
    list_append(out, tuple({name, flt(p)}));
  }
  if (PyErr_Occurred()) fail();
  return out;
}

Ref score_list(const GraphState& st, const Probabilities& probs, int64_t row, long long k, PyObject* inverse,
               double min_prob) {
  if (!probs.two_dimensional()) return score_list_through_numpy(st, probs.array(), row, k, inverse, min_prob);
  const EngineNames& names = st.names;
  PyObject* pad = st.pad;
  std::vector<uint32_t> ids;
  const size_t n = probs.cols();
  if (probs.is_float()) {
    core::candidate_window(probs.row_f(row), n, k, core::WindowOrder::ArgsortReversed, ids);
  } else {
    core::candidate_window(probs.row_d(row), n, k, core::WindowOrder::ArgsortReversed, ids);
  }
  Ref out = new_list();
  for (uint32_t c : ids) {
    Ref name = Decoder(names, inverse)(static_cast<long long>(c), pad);
    if (!differs(name, pad)) continue;
    const double p = probs.at(row, c);
    if (!(p > min_prob)) continue;
    list_append(out, tuple({name, flt(p)}));
  }
  return out;
}

void decode_scored_head(const GraphState& st, PyObject* output, size_t n_words, long long k, PyObject* inverse,
                        PyObject* fallback, double min_prob, PyObject* labels, PyObject* scores,
                        PyObject* confidences) {
  Probabilities probs(st, output);
  PyObject* zero = st.float_zero;
  for (size_t w = 0; w < n_words; ++w) {
    Ref list = score_list(st, probs, static_cast<int64_t>(w), k, inverse, min_prob);
    if (PyList_GET_SIZE(list.get()) > 0) {
      PyObject* first = PyList_GET_ITEM(list.get(), 0);
      list_append(labels, PyTuple_GET_ITEM(first, 0));
      if (confidences) list_append(confidences, PyTuple_GET_ITEM(first, 1));
    } else {
      list_append(labels, fallback);
      if (confidences) list_append(confidences, zero);
    }
    list_append(scores, list);
  }
}

}  // namespace talvero::py::graph
