// PureInferenceEngine of talvero_p2g.moteur_natif: construction from the
// vocabulary and weights files, the methods it builds the model with, and
// the table of its methods. The analysis itself is analysis.cpp.
//
// Construction calls `_build_model`, which calls `_get` and `_build_lstm`,
// each through the instance; while they are the class's own, their bodies
// run here directly and pack what they build (the engine's heads and table,
// the cells of its stacks), so that the first analysis finds them packed.
#include <algorithm>
#include <climits>
#include <cstdint>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "analysis.h"
#include "core/memory.h"
#include "packs.h"

namespace talvero::natif {

namespace {

// ----------------------------------------------------------- the files ---

// Laying out a two-dimensional tensor builds one new list per declared row,
// whatever the data hold: a count far beyond the memory the process could
// still be given would only build rows until the kernel kills the process,
// or until MemoryError ends a long build. So once the first row is cut (it
// fails there, as the reading does, when the shape or the data cannot be
// sliced), the count is weighed against what is within reach: it is refused
// with MemoryError when its rows, by the estimate below, take more than is
// within reach less kMargin, that is when they would come within kMargin of
// the limit or pass it. Any count that leaves the margin free is laid out as
// declared, however long that takes.

constexpr std::uint64_t kPointer = sizeof(PyObject*);

// A new empty list with its collector header, as the interpreter's own
// sys.getsizeof([]) counts it, rounded up to the allocator's granularity
// (two pointers: pymalloc's block alignment, and the system allocator's
// chunk alignment alike). It is read from the running interpreter because
// the header and the list object differ between builds.
std::uint64_t row_object_bytes() {
  const std::uint64_t granularity = 2 * kPointer;
  std::uint64_t size = static_cast<std::uint64_t>(PyList_Type.tp_basicsize);
  Ref empty = Ref::steal_or_null(PyList_New(0));
  const std::size_t measured = empty ? _PySys_GetSizeOf(empty) : static_cast<std::size_t>(-1);
  if (measured == static_cast<std::size_t>(-1)) PyErr_Clear();
  else if (measured > size) size = measured;
  return (size + granularity - 1) / granularity * granularity;
}

// The C allocator maps an array of this size or more on its own, rounded up
// to whole pages (glibc's least threshold; it raises it as large blocks are
// freed, which only moves arrays back to its heap).
constexpr std::uint64_t kOwnMapping = 128 << 10;

std::uint64_t page_bytes() {
#if __has_include(<unistd.h>)
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) return static_cast<std::uint64_t>(page);
#endif
  return 4096;
}

// What laying out `rows` rows of `cols` from `data` takes, in bytes, by
// estimate:
//  * each row: its list object and its pointer in the outer list, which is
//    made at its full length once (so it never grows, and no old array
//    stands beside a new one while it is copied);
//  * the pointers to the numbers: the rows are slices of `data` that never
//    overlap (with a negative width only the first holds any), so at most
//    len(data) in all, and no more than rows * cols; each row that holds
//    any rounds its array up, by up to two pointers, or by up to a page
//    where a row's array may be mapped on its own (kOwnMapping);
//  * a thirty-second more for what the allocators keep beside it: the
//    header of each of pymalloc's pools, the pool that an arena not aligned
//    to pools gives up (one in 64), and the page tables (one byte in 512).
// Measured in a fresh cgroup per layout (growth of its peak usage and of
// VmPeak while 100,000 to 3,000,000 rows were cut from data already parsed):
// empty rows 72.3 to 73.4 bytes each against the 74.25 counted here; rows
// of 1, 8 and 16 numbers 87-93 % of the count, of 64 numbers 97-99.6 %, of
// 65, 500 and 20,000 numbers 95-97 %. Below 100,000 rows VmPeak moves by
// whole 1 MiB arenas, a few hundred KiB past the count in all, which the
// margin takes. Data the interpreter does not hold as a list or str count
// no pointers: slicing them fails at the first row, or is the caller's own
// object's work.
std::uint64_t layout_bytes(std::uint64_t rows, PyObject* data, PyObject* cols) {
  using core::saturating_add, core::saturating_mul;
  std::uint64_t pointers = 0;
  if (PyList_Check(data)) pointers = static_cast<std::uint64_t>(PyList_GET_SIZE(data));
  else if (PyUnicode_Check(data)) pointers = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(data));
  std::uint64_t widest = pointers;  // the most that one row holds
  std::uint64_t holding = rows;     // the rows that hold any
  if (PyLong_CheckExact(cols)) {
    int overflow = 0;
    const long long width = PyLong_AsLongLongAndOverflow(cols, &overflow);
    if (width == -1 && PyErr_Occurred()) PyErr_Clear();
    else if (!overflow && width >= 0) {
      widest = std::min(widest, static_cast<std::uint64_t>(width));
      pointers = std::min(pointers, saturating_mul(rows, static_cast<std::uint64_t>(width)));
    } else if (overflow < 0 || width < 0) {
      holding = 1;
    }
  }
  holding = std::min(holding, pointers);
  const std::uint64_t rounding = saturating_mul(widest, kPointer) >= kOwnMapping ? page_bytes() : 2 * kPointer;
  std::uint64_t sum = saturating_mul(rows, row_object_bytes() + kPointer);
  sum = saturating_add(sum, saturating_mul(pointers, kPointer));
  sum = saturating_add(sum, saturating_mul(holding, rounding));
  return saturating_add(sum, sum / 32);
}

// What the rows of one weights file may take: the figures are read once for
// the file, at the first tensor whose rows pass kUnasked bytes with those
// before it (reading them costs more than laying out a small model), and
// each admitted tensor's rows are counted down from them. kMargin is the
// safety margin, kept apart from the estimate: each tensor's rows must leave
// that much of what is within reach free, for the interpreter's own work
// while it builds them and for what does not grow with the rows (VmSize
// grows by whole 1 MiB arenas, the outer list's array is rounded up to
// whole pages), so that a count whose rows would come within it of the
// limit is refused too.
constexpr std::uint64_t kUnasked = 1 << 20;
constexpr std::uint64_t kMargin = 2 << 20;

[[noreturn]] void refuse_rows(PyObject* name, PyObject* count, std::uint64_t estimate,
                              const core::MemoryBudget::Refusal& refusal) {
  using ull = unsigned long long;
  const char* figure = refusal.reach.figure.c_str();
  Ref within = Ref::steal(refusal.taken == 0
                              ? PyUnicode_FromFormat("%s", figure)
                              : PyUnicode_FromFormat("%s: %llu, less %llu for the file's earlier tensors", figure,
                                                     ull(refusal.reach.bytes), ull(refusal.taken)));
  raise(PyExc_MemoryError,
        "tensor %R declares %S rows, which take %llu bytes to lay out by estimate; %llu bytes are within reach "
        "(%U), and the rows must leave %llu of them free",
        name, count, ull(estimate), ull(refusal.within), within.get(), ull(kMargin));
}

// `data[r * cols:(r + 1) * cols]`, row r of a tensor, cut as the reading
// cuts it: on a list of the interpreter's and an int width, by its own
// slicing (bounds that fit in 64 bits); otherwise by the reading's steps,
// each bound computed with the width's own `*` and the data's own slicing.
class RowCutter {
 public:
  RowCutter(PyObject* data, PyObject* cols) : data_(data), cols_(cols) {
    if (PyList_CheckExact(data) && PyLong_CheckExact(cols)) {
      int overflow = 0;
      width_ = PyLong_AsLongLongAndOverflow(cols, &overflow);
      if (width_ == -1 && PyErr_Occurred()) fail();
      plain_ = !overflow && width_ >= 0 && width_ < (1LL << 40);
    }
  }
  Ref operator()(Py_ssize_t r) const {
    if (plain_ && r < (1LL << 22)) return Ref::steal(PyList_GetSlice(data_, r * width_, (r + 1) * width_));
    Ref lo = Ref::steal(PyNumber_Multiply(integer(r), cols_));
    Ref hi = Ref::steal(PyNumber_Multiply(integer(r + 1), cols_));
    return get_slice(data_, lo, hi);
  }

 private:
  PyObject* data_;
  PyObject* cols_;
  long long width_ = 0;
  bool plain_ = false;
};

// The number of rows to build from the declared count, read as `range()`
// reads it (kept in `count_obj`): none for a count that is not positive, -1
// for one beyond what a list can hold.
Py_ssize_t declared_rows(PyObject* declared, Ref& count_obj) {
  count_obj = Ref::steal(PyNumber_Index(declared));
  int sign = 0;
  const long long count = PyLong_AsLongLongAndOverflow(count_obj, &sign);
  if (count == -1 && PyErr_Occurred()) fail();
  if (sign < 0 || (sign == 0 && count <= 0)) return 0;
  if (sign > 0 || static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / kPointer)
    return -1;
  return static_cast<Py_ssize_t>(count);
}

// The in-memory layout of one weights-file entry. The outer list is made
// at its full length and kept from the collector until every row is in it,
// so that no caller code (a collection's callbacks, the data's own slicing)
// can see its empty places.
Ref lay_out(const State& st, PyObject* name, PyObject* entry, core::MemoryBudget& budget) {
  Ref shape = getitem(entry, st.shape);
  Ref data = getitem(entry, st.data);
  if (length(shape) != 2) return data;
  std::vector<Ref> dims = unpack(shape, 2);
  Ref count_obj;
  const Py_ssize_t rows = declared_rows(dims[0], count_obj);
  if (rows == 0) return new_list();
  const RowCutter cut(data, dims[1]);
  Ref first = cut(0);
  if (rows < 0)
    raise(PyExc_MemoryError, "tensor %R declares %S rows, more than a list can hold", name, count_obj.get());
  const std::uint64_t bytes = layout_bytes(static_cast<std::uint64_t>(rows), data, dims[1]);
  if (const auto refusal = budget.take(bytes, kMargin)) refuse_rows(name, count_obj, bytes, *refusal);
  Ref out = new_list(rows);
  PyObject_GC_UnTrack(out.get());
  list_set(out, 0, std::move(first));
  for (Py_ssize_t r = 1; r < rows; ++r) list_set(out, r, cut(r));
  PyObject_GC_Track(out.get());
  return out;
}

void load_weights(const State& st, PyObject* self, PyObject* path) {
  Ref raw = json_load_path(path);
  setattr(self, st.weights, new_dict());
  core::MemoryBudget budget(kUnasked);
  for_each_item(raw, st.names.items, [&](PyObject* name, PyObject* entry) {
    Ref tensor = lay_out(st, name, entry, budget);
    setitem(getattr(self, st.weights), name, tensor);
  });
}

// ------------------------------------------------------- the model ---

// `self._get(name)`.
template <class N>
Ref tensor(const State& st, PyObject* self, const N& name) {
  return get_tensor(st, st.own_get, self, name);
}

Ref build_lstm_own(const State& st, PyObject* self, PyObject* prefix, PyObject* num_layers, PyObject* hidden_size) {
  Ref layers_obj = int_rule(num_layers, "num_layers");
  Ref hidden = int_rule(hidden_size, "hidden_size");
  require_str(prefix, "prefix");
  Ref cells[2] = {new_list(), new_list()};
  int overflow = 0;
  long long layers = PyLong_AsLongLongAndOverflow(layers_obj, &overflow);
  if (layers == -1 && PyErr_Occurred()) fail();
  // range() of a count too large for 64 bits still starts at 0; a missing
  // tensor ends it long before.
  if (overflow > 0) layers = LLONG_MAX;
  for (long long k = 0; k < layers; ++k) {
    for (int dir = 0; dir < 2; ++dir) {
      Ref t[4];
      for (int p = 0; p < 4; ++p) t[p] = tensor(st, self, cell_tensor_name(prefix, kCellTensors[p], k, dir == 1));
      Ref cell = call(global(st, st.lstm_cell), {t[0], t[1], t[2], t[3], hidden});
      pack_new_cell(st, cell, hidden, t[0], t[1], t[2], t[3]);
      list_append(cells[dir], cell);
    }
  }
  return call(global(st, st.bilstm), {cells[0], cells[1], hidden});
}

// `self._build_lstm(prefix, num_layers, hidden_size)`, the method looked up
// before its arguments are read.
struct StackCall {
  const State& st;
  PyObject* self;
  Found method;
  StackCall(const State& s, PyObject* o) : st(s), self(o), method(find_attribute(o, s.build_lstm, s.own_build_lstm)) {}
  Ref operator()(PyObject* prefix, PyObject* layers, PyObject* hidden) const {
    return method.own() ? build_lstm_own(st, self, prefix, layers, hidden) : method.call({prefix, layers, hidden});
  }
};

Ref config_item(const State& st, PyObject* self, PyObject* key) {
  return getitem(getattr(self, st.config), key);
}

// One head: `self.<weight> = self._get(...)`, `self.<bias> = self._get(...)`.
void build_head(const State& st, PyObject* self, EngineData& packs, PyObject* wname, PyObject* wtensor,
                PyObject* bname, PyObject* btensor) {
  Ref w = tensor(st, self, wtensor);
  setattr(self, wname, w);
  Ref b = tensor(st, self, btensor);
  setattr(self, bname, b);
  packs.head(w, b);
}

void build_morpho_heads(const State& st, PyObject* self, EngineData& packs) {
  setattr(self, st.morpho_weights, new_dict());
  setattr(self, st.morpho_biases, new_dict());
  Ref it = Ref::steal(PyObject_GetIter(getattr(self, st.idx2morpho)));
  while (Ref feat = Ref::steal_or_null(PyIter_Next(it))) {
    // self._get("morpho_heads." + feat + ".weight"): a feature's own `+` runs
    // after `_get` is found.
    Ref w = tensor(st, self, [&] { return morpho_tensor_name(st.tensors, feat, false); });
    setitem(getattr(self, st.morpho_weights), feat, w);
    Ref b = tensor(st, self, [&] { return morpho_tensor_name(st.tensors, feat, true); });
    setitem(getattr(self, st.morpho_biases), feat, b);
    packs.head(w, b);
  }
  if (PyErr_Occurred()) fail();
}

void build_model_own(const State& st, PyObject* self) {
  std::shared_ptr<EngineData> packs = renew_engine_data(st, self);
  Ref table = tensor(st, self, st.tensors.char_embedding);
  setattr(self, st.char_embedding, table);
  packs->table(table);
  {
    const StackCall build(st, self);
    Ref layers = config_item(st, self, st.char_num_layers);
    Ref stack = build(st.tensors.char_lstm, layers, config_item(st, self, st.char_hidden_dim));
    setattr(self, st.char_bilstm, stack);
  }
  build_head(st, self, *packs, st.p2g_weight, st.tensors.p2g_weight, st.p2g_bias, st.tensors.p2g_bias);
  {
    const StackCall build(st, self);
    Ref layers = call_method(getattr(self, st.config), st.names.get, {st.word_num_layers, st.int_one});
    Ref stack = build(st.tensors.word_lstm, layers, config_item(st, self, st.word_hidden_dim));
    setattr(self, st.word_bilstm, stack);
  }
  build_head(st, self, *packs, st.pos_weight, st.tensors.pos_weight, st.pos_bias, st.tensors.pos_bias);
  build_morpho_heads(st, self, *packs);
}

// -------------------------------------------------------------- methods ---

struct InitArgs {
  Arg self, weights_path, vocab_path;
};

Ref engine_init(const Call& call, const InitArgs& a) {
  const State& st = call.state<State>();
  log_message(global(st, st.logger), "info", "Loading P2G pure-Python model from %s", {a.weights_path});
  read_vocabulary(st.names, st, a.self, a.vocab_path, FeatureStore::ThroughAttribute);
  load_weights(st, a.self, a.weights_path);
  Found build = find_attribute(a.self, st.build_model, st.own_build_model);
  if (build.own()) {
    build_model_own(st, a.self);
  } else {
    build.call();
  }
  return none();
}

struct GetArgs {
  Arg self, name;
};

Ref engine_get(const Call& call, const GetArgs& a) { return own_get(call.state<State>(), a.self, a.name); }

struct BuildLstmArgs {
  Arg self, prefix, num_layers, hidden_size;
};

Ref engine_build_lstm(const Call& call, const BuildLstmArgs& a) {
  return build_lstm_own(call.state<State>(), a.self, a.prefix, a.num_layers, a.hidden_size);
}

struct SelfArgs {
  Arg self;
};

Ref engine_build_model(const Call& call, const SelfArgs& a) {
  build_model_own(call.state<State>(), a.self);
  return none();
}

struct LinearArgs {
  Arg self, x, weight, bias;
};

Ref engine_linear(const Call& call, const LinearArgs& a) {
  return linear_own(call.state<State>(), a.x, a.weight, a.bias);
}

struct WordsArgs {
  Arg self, ipa_words;
};

Ref engine_encode(const Call& call, const WordsArgs& a) {
  return encode_sentence(call.state<State>(), a.self, a.ipa_words);
}

Ref engine_analyser(const Call& call, const WordsArgs& a) {
  const State& st = call.state<State>();
  const Py_ssize_t n = PyList_GET_SIZE(a.ipa_words.get());
  log_message(global(st, st.logger), "debug", "analyser() called with %s IPA words", {n});
  if (n == 0) return empty_analysis(st.names, false);
  return analyse(st, a.self, a.ipa_words, nullptr);
}

struct AlternativesArgs {
  Arg self, ipa_words, k;
};

Ref engine_analyser_alt(const Call& call, const AlternativesArgs& a) {
  const State& st = call.state<State>();
  Ref k = int_rule(a.k, "k");
  require_list(a.ipa_words, "ipa_words");
  if (PyList_GET_SIZE(a.ipa_words.get()) == 0) return empty_analysis(st.names, true);
  return analyse(st, a.self, a.ipa_words, k);
}

// --------------------------------------------------------------- surface ---

const std::vector<FunctionSpec> kEngineMethods = {
    function<engine_init>("__init__",
                          {{&InitArgs::self, {"self"}},
                           {&InitArgs::weights_path, {.name = "weights_path", .annotation = "str | Path"}},
                           {&InitArgs::vocab_path, {.name = "vocab_path", .annotation = "str | Path"}}},
                          "None", nullptr),
    function<engine_get>("_get", {{&GetArgs::self, {"self"}}, {&GetArgs::name, {"name", Type::Str}}}, "Any",
                         "The stored tensor named `name`."),
    function<engine_build_lstm>(
        "_build_lstm",
        {{&BuildLstmArgs::self, {"self"}},
         {&BuildLstmArgs::prefix, {.name = "prefix", .annotation = "str"}},
         {&BuildLstmArgs::num_layers, {.name = "num_layers", .annotation = "int"}},
         {&BuildLstmArgs::hidden_size, {.name = "hidden_size", .annotation = "int"}}},
        "_BiLSTM", "A stacked bidirectional LSTM from the tensors named after `prefix`."),
    function<engine_build_model>("_build_model", {{&SelfArgs::self, {"self"}}}, "None",
                                 "Sets the embedding, the two BiLSTMs and the heads from the stored tensors."),
    function<engine_linear>("_linear",
                            {{&LinearArgs::self, {"self"}},
                             {&LinearArgs::x, {"x", Type::List}},
                             {&LinearArgs::weight, {"weight", Type::List}},
                             {&LinearArgs::bias, {"bias", Type::List}}},
                            "list", "One dense layer: `_add(_matvec(weight, x), bias)`."),
    function<engine_encode>("_encode_sentence",
                            {{&WordsArgs::self, {"self"}}, {&WordsArgs::ipa_words, {"ipa_words", Type::List}}},
                            "tuple[list[int], list[int], list[int]]",
                            "Token ids of the sentence's character sequence and each word's first and\n"
                            "last token positions."),
    function<engine_analyser>(
        "analyser",
        {{&WordsArgs::self, {"self"}},
         {&WordsArgs::ipa_words, {.name = "ipa_words", .type = Type::List, .annotation = "list[str]"}}},
        "dict[str, Any]", "Spelling, POS tag and morphology of every word of `ipa_words`."),
    function<engine_analyser_alt>(
        "analyser_avec_alternatives",
        {{&AlternativesArgs::self, {"self"}},
         {&AlternativesArgs::ipa_words, {.name = "ipa_words", .annotation = "list[str]"}},
         {&AlternativesArgs::k, {.name = "k", .def = Default::of(5), .annotation = "int"}}},
        "dict[str, Any]",
        "As `analyser`, plus per word a confidence and up to `k` spelling\n"
        "alternatives with their scores, best first."),
};

const ClassSpec kEngineClass = {
    "PureInferenceEngine",
    "The P2G network run with nothing but the interpreter's lists and numbers.\n\n"
    "PureInferenceEngine(weights_path, vocab_path), for example with\n"
    "\"modeles/unifie_p2g_weights.json\" and \"modeles/unifie_p2g_vocab.json\".",
    &kEngineMethods};

}  // namespace

void register_engine(PyObject* m, State& st) {
  PyTypeObject* engine = make_class(m, kEngineClass);
  st.engine_type = Ref::borrow(reinterpret_cast<PyObject*>(engine));
  st.own_get = class_function(engine, "_get");
  st.own_build_lstm = class_function(engine, "_build_lstm");
  st.own_build_model = class_function(engine, "_build_model");
  st.own_linear = class_function(engine, "_linear");
  st.own_encode = class_function(engine, "_encode_sentence");
}

}  // namespace talvero::natif
