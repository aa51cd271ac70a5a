// talvero_p2g.utils.aligneur: the grapheme-phoneme aligner. The search and its
// scoring live in core/aligner; this file gives it the interpreter's
// lower-casing, the phoneme cutter `iter_phonemes` and the caller's table.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/aligner.h"
#include "py/layer.h"
#include "py/phonemes.h"
#include "py/route.h"

using namespace talvero::py;
namespace core = talvero::core;

namespace {

struct State : ModuleState {
  using ModuleState::ModuleState;
  // Module globals the functions read at call time, as their Python reading
  // would, so a caller may replace them.
  Name alignement_v2{this, "_alignement_v2"};
  Name build_spans{this, "_build_spans"};
  Name phonemise_alignment{this, "_phonemise_alignment"};
  Name iter_phonemes{this, "iter_phonemes"};
  Name ignored_chars{this, "_IGNORED_CHARS"};
  Name silent_letters{this, "_LETTRES_MUETTES_POSSIBLES"};
  // ipa's `iter_phonemes` cuts with `unicodedata.category` as ipa's namespace
  // holds it; the kept answers stand in for it only while that is the
  // interpreter's own.
  Name unicodedata{this, "unicodedata"};
  Name category{this, "category"};
  Name lower{this, "lower"};
  Kept own_alignement_v2{this};
  Kept own_build_spans{this};
  Kept own_phonemise_alignment{this};
  Kept own_iter_phonemes{this};
  Kept ipa_namespace{this};
  Kept own_unicodedata{this};
  Kept own_category{this};
  MarkTable marks;
};

// A name as ipa's own code resolves it now: its namespace, then the builtins;
// null when neither holds it.
PyObject* ipa_global(const State& st, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(st.ipa_namespace, name);
  if (!v && !PyErr_Occurred()) {
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
  }
  if (!v && PyErr_Occurred()) fail();
  return v;
}

// ------------------------------------------------------ text services ---

// The interpreter's full lower-case mapping. Only the capital sigma depends
// on its context, so a string holding one goes through str.lower itself.
std::u32string lower_by_method(PyObject* s) {
  Ref low = Ref::steal(PyObject_CallMethod(s, "lower", nullptr));
  if (!PyUnicode_Check(low.get())) {
    raise(PyExc_TypeError, "lower() returned %.200s, not str", Py_TYPE(low.get())->tp_name);
  }
  return to_u32(low);
}

std::u32string lower(PyObject* s) {
  if (!PyUnicode_CheckExact(s)) return lower_by_method(s);
  StrView v(s);
  std::u32string out;
  out.reserve(static_cast<size_t>(v.len));
  for (Py_ssize_t i = 0; i < v.len; ++i) {
    const Py_UCS4 c = v[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if (c == 0x03A3) return lower_by_method(s);
    Py_UCS4 buf[3];
    const int n = _PyUnicode_ToLowerFull(c, buf);
    for (int k = 0; k < n; ++k) out.push_back(buf[k]);
  }
  return out;
}

// The module's `iter_phonemes` as bound now: ipa's own cutter runs directly
// while it would cut with the interpreter's own categories; anything else is
// called, and must give str items.
class PhonemeCutter {
 public:
  explicit PhonemeCutter(State& st) : st_(st), fn_(global(st, st.iter_phonemes)) {
    if (fn_.get() != st.own_iter_phonemes.get()) return;
    PyObject* unicodedata = ipa_global(st, st.unicodedata);
    direct_ = unicodedata && unicodedata == st.own_unicodedata.get() &&
              own_category(unicodedata, st.category, st.own_category);
  }
  bool direct() const { return direct_; }

  std::vector<std::u32string> operator()(const std::u32string& ipa) const {
    if (direct_) return cut_phonemes(st_.marks, st_.own_category, ipa);
    return collect(call(fn_, {str(ipa)}));
  }
  std::vector<std::u32string> operator()(PyObject* ipa) const {
    if (direct_) {
      if (!PyUnicode_CheckExact(ipa)) raise_arg_type("ipa", &PyUnicode_Type, ipa);
      return cut_phonemes(st_.marks, st_.own_category, to_u32(ipa));
    }
    return collect(call(fn_, {ipa}));
  }

 private:
  static std::vector<std::u32string> collect(Ref phonemes) {
    std::vector<std::u32string> out;
    Ref it = Ref::steal(PyObject_GetIter(phonemes));
    while (Ref item = Ref::steal_or_null(PyIter_Next(it))) {
      if (!PyUnicode_Check(item.get())) {
        raise(PyExc_TypeError, "iter_phonemes() must give str items, not %.200s",
              Py_TYPE(item.get())->tp_name);
      }
      out.push_back(to_u32(item));
    }
    if (PyErr_Occurred()) fail();
    return out;
  }
  State& st_;
  Ref fn_;
  bool direct_ = false;
};

// The spelling lower-cased position for position. A character whose lower
// case has several code points (only U+0130 has) keeps the first of them, so
// that every position of the lower-cased form still stands for the same
// character of the spelling.
std::u32string lower_by_position(PyObject* ortho, const std::u32string& spelling) {
  std::u32string low = lower(ortho);
  if (low.size() == spelling.size()) return low;
  low.clear();
  for (char32_t c : spelling) {
    Py_UCS4 buf[3];
    const int n = _PyUnicode_ToLowerFull(c, buf);
    low.push_back(n > 0 ? buf[0] : c);
  }
  return low;
}

// ------------------------------------------------------ character sets ---

// The strings of one of the module's character sets, read from its contents
// when it is an exact set or frozenset of exact str: testing a str against
// such a set runs no code of the caller, and `has` answers as `in` would.
class CharSet {
 public:
  // False, with nothing read, when `set` is not of that kind.
  bool read(PyObject* set) {
    if (!PyAnySet_CheckExact(set)) return false;
    Py_ssize_t pos = 0;
    PyObject* item;
    Py_hash_t hash;
    while (_PySet_NextEntry(set, &pos, &item, &hash)) {
      if (!PyUnicode_CheckExact(item)) return false;
      const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
      const Py_UCS4 c = n == 1 ? PyUnicode_READ_CHAR(item, 0) : 0;
      if (n == 1 && c < 128) {
        ascii_[c >> 6] |= uint64_t{1} << (c & 63);
      } else {
        others_.push_back(to_u32(item));
      }
    }
    return true;
  }

  bool has(std::u32string_view s) const {
    if (s.size() == 1 && s[0] < 128) return (ascii_[s[0] >> 6] >> (s[0] & 63)) & 1;
    for (const auto& o : others_) {
      if (o == s) return true;
    }
    return false;
  }

 private:
  uint64_t ascii_[2] = {0, 0};
  std::vector<std::u32string> others_;
};

// `x in s` for whatever `s` the module's name gives now.
bool contains(PyObject* container, const std::u32string& item) {
  const int r = PySequence_Contains(container, str(item));
  if (r < 0) fail();
  return r != 0;
}

// The lower-case form of one character, as str.lower gives it.
std::u32string lower_char(char32_t c) {
  if (c < 128) return std::u32string(1, c >= U'A' && c <= U'Z' ? c + 32 : c);
  Py_UCS4 buf[3];
  const int n = _PyUnicode_ToLowerFull(static_cast<Py_UCS4>(c), buf);
  return std::u32string(buf, buf + n);
}

// What the module's `_IGNORED_CHARS` and `_LETTRES_MUETTES_POSSIBLES` say now
// of each character of the spelling: a character is ignored when it is in
// the first, and may be silent when its lower-case form is in the second.
std::vector<uint8_t> char_flags(const State& st, const std::u32string& text) {
  std::vector<uint8_t> flags(text.size(), 0);
  if (text.empty()) return flags;
  Ref ignored_set = global(st, st.ignored_chars);
  Ref silent_set = global(st, st.silent_letters);
  CharSet ignored, silent;
  const bool plain = ignored.read(ignored_set) && silent.read(silent_set);
  for (size_t i = 0; i < text.size(); ++i) {
    const std::u32string one(1, text[i]);
    const std::u32string low = lower_char(text[i]);
    uint8_t f = 0;
    if (plain ? ignored.has(one) : contains(ignored_set, one)) f |= core::kIgnoredChar;
    if (plain ? silent.has(low) : contains(silent_set, low)) f |= core::kMayBeSilent;
    if (low == U"h") f |= core::kLowerIsH;
    flags[i] = f;
  }
  return flags;
}

// ------------------------------------------------------------- search ---

core::SearchResult run_search(State& st, PyObject* ortho, PyObject* phone, PyObject* table) {
  const PhonemeCutter cut(st);
  core::Spelling spelling;
  spelling.text = to_u32(ortho);
  spelling.lower = lower_by_position(ortho, spelling.text);
  spelling.flags = char_flags(st, spelling.text);
  const std::vector<std::u32string> phonemes = cut(lower(phone));

  core::AlignmentTable t;
  // The keys are read once; the table must not change during the call, and a
  // caller-supplied cutter that changes it cannot make this walk unsafe.
  Ref keys = Ref::steal(PyDict_Keys(table));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, "phone_to_graphs keys must be str, not %.200s", Py_TYPE(key)->tp_name);
    }
    t.keys.push_back({to_u32(key), cut(lower(key))});
  }
  t.graphemes_of = [table](const std::u32string& element, std::vector<std::u32string>& out) {
    Ref key = str(element);
    PyObject* value = PyDict_GetItemWithError(table, key);
    if (!value) {
      if (PyErr_Occurred()) fail();
      return false;
    }
    Ref held = Ref::borrow(value);
    if (!PyList_Check(value) && !PyTuple_Check(value)) {
      raise(PyExc_TypeError, "phone_to_graphs[%R] must be a list of str, not %.200s", key.get(),
            Py_TYPE(value)->tp_name);
    }
    Ref seq = Ref::steal(PySequence_Tuple(value));
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(seq.get()); ++j) {
      PyObject* g = PyTuple_GET_ITEM(seq.get(), j);
      if (!PyUnicode_Check(g)) {
        raise(PyExc_TypeError, "phone_to_graphs[%R] must be a list of str, not of %.200s",
              key.get(), Py_TYPE(g)->tp_name);
      }
      out.push_back(to_u32(g));
    }
    return true;
  };
  t.split = [&cut](const std::u32string& element) {
    Ref text = str(element);
    return cut(lower(text));
  };
  return core::align_search(spelling, phonemes, t);
}

Ref str_list(const std::vector<std::u32string>& items) {
  Ref list = new_list(static_cast<Py_ssize_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) list_set(list, static_cast<Py_ssize_t>(i), str(items[i]));
  return list;
}

Ref span(int64_t start, int64_t end) {
  return tuple({integer(start), integer(end)});
}

struct SearchArgs {
  Arg ortho, phone, phone_to_graphs;
};

Ref py_alignement_v2(const Call& call, const SearchArgs& a) {
  const core::SearchResult r = run_search(call.state<State>(), a.ortho, a.phone, a.phone_to_graphs);
  if (!r.ok) return tuple({new_list(), new_list(), boolean(false)});
  return tuple({str_list(r.phonemes), str_list(r.graphemes), boolean(true)});
}

// -------------------------------------------------------------- spans ---

std::u32string grapheme_text(PyObject* gr) {
  if (!PyUnicode_Check(gr)) raise_arg_type("gr", &PyUnicode_Type, gr);
  return to_u32(gr);
}

Ref spans_of(const std::vector<std::u32string>& graphemes) {
  const auto spans = core::build_spans(graphemes);
  Ref list = new_list(static_cast<Py_ssize_t>(spans.size()));
  for (size_t i = 0; i < spans.size(); ++i) {
    list_set(list, static_cast<Py_ssize_t>(i), span(spans[i].start, spans[i].end));
  }
  return list;
}

struct BuildSpansArgs {
  Arg ortho, align_gr;
};

Ref py_build_spans(const Call&, const BuildSpansArgs& a) {
  PyObject* align_gr = a.align_gr;
  std::vector<std::u32string> graphemes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(align_gr); ++i) {
    graphemes.push_back(grapheme_text(PyList_GET_ITEM(align_gr, i)));
  }
  return spans_of(graphemes);
}

// `s, e = span`, with the interpreter's unpacking errors.
std::pair<Ref, Ref> unpack_span(PyObject* span_obj) {
  Ref it = Ref::steal(PyObject_GetIter(span_obj));
  Ref items[2];
  for (int k = 0; k < 2; ++k) {
    items[k] = Ref::steal_or_null(PyIter_Next(it));
    if (!items[k]) {
      if (PyErr_Occurred()) fail();
      raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
    }
  }
  Ref extra = Ref::steal_or_null(PyIter_Next(it));
  if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) fail();
  return {items[0], items[1]};
}

struct PhonemiseArgs {
  Arg align_ph, align_gr, spans;
};

Ref py_phonemise_alignment(const Call& call, const PhonemiseArgs& a) {
  const PhonemeCutter cut(call.state<State>());
  PyObject* align_ph = a.align_ph;
  PyObject* align_gr = a.align_gr;
  PyObject* spans = a.spans;
  Ref new_ph = new_list(), new_gr = new_list(), new_spans = new_list();
  // Lengths are read afresh: a caller's cutter may run any code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(align_ph) && i < PyList_GET_SIZE(align_gr) &&
                         i < PyList_GET_SIZE(spans);
       ++i) {
    Ref ph = Ref::borrow(PyList_GET_ITEM(align_ph, i));
    Ref gr = Ref::borrow(PyList_GET_ITEM(align_gr, i));
    Ref sp = Ref::borrow(PyList_GET_ITEM(spans, i));
    const std::vector<std::u32string> tokens = cut(ph.get());
    if (tokens.size() == 1) {
      list_append(new_ph, ph);
      list_append(new_gr, gr);
      list_append(new_spans, sp);
      continue;
    }
    if (tokens.empty()) raise(PyExc_IndexError, "list index out of range");
    auto [s, e] = unpack_span(sp);
    std::u32string rest;
    for (size_t k = 1; k < tokens.size(); ++k) rest += tokens[k];
    const std::u32string text = grapheme_text(gr);
    const core::BlockShare share = core::share_block(text, {0, 0});
    // The spans keep the caller's numbers: only offsets are added to them.
    const int64_t first_len = static_cast<int64_t>(share.first_grapheme.size());
    list_append(new_ph, str(tokens[0]));
    list_append(new_gr, str(share.first_grapheme));
    list_append(new_spans, tuple({s, Ref::steal(PyNumber_Add(s, integer(first_len)))}));
    list_append(new_ph, str(rest));
    list_append(new_gr, str(share.rest_grapheme));
    if (!share.rest_grapheme.empty()) {
      Ref start = Ref::steal(PyNumber_Add(s, integer(first_len)));
      Ref end = Ref::steal(PyNumber_Add(start, integer(share.rest_span.end - share.rest_span.start)));
      list_append(new_spans, tuple({start, end}));
    } else {
      list_append(new_spans, tuple({e, e}));
    }
  }
  return tuple({new_ph, new_gr, new_spans});
}

// ------------------------------------------------------------ aligner ---

Ref failure() { return tuple({new_list(), new_list(), new_list(), boolean(false)}); }

// Every collaborator is still the library's own: the whole road in C++.
Ref align_direct(State& st, const PhonemeCutter& cut, PyObject* ortho, PyObject* phone, PyObject* table) {
  const core::SearchResult r = run_search(st, ortho, phone, table);
  if (!r.ok) return failure();
  const auto spans = core::build_spans(r.graphemes);
  std::vector<std::u32string> ph, gr;
  std::vector<core::Span> sp;
  for (size_t i = 0; i < r.phonemes.size(); ++i) {
    const auto tokens = cut(r.phonemes[i]);
    if (tokens.size() == 1) {
      ph.push_back(r.phonemes[i]);
      gr.push_back(r.graphemes[i]);
      sp.push_back(spans[i]);
      continue;
    }
    if (tokens.empty()) raise(PyExc_IndexError, "list index out of range");
    std::u32string rest;
    for (size_t k = 1; k < tokens.size(); ++k) rest += tokens[k];
    const core::BlockShare share = core::share_block(r.graphemes[i], spans[i]);
    ph.push_back(tokens[0]);
    gr.push_back(share.first_grapheme);
    sp.push_back(share.first_span);
    ph.push_back(rest);
    gr.push_back(share.rest_grapheme);
    sp.push_back(share.rest_span);
  }
  Ref spans_list = new_list(static_cast<Py_ssize_t>(sp.size()));
  for (size_t i = 0; i < sp.size(); ++i) {
    list_set(spans_list, static_cast<Py_ssize_t>(i), span(sp[i].start, sp[i].end));
  }
  return tuple({str_list(ph), str_list(gr), spans_list, boolean(true)});
}

Ref py_aligner(const Call& call, const SearchArgs& a) {
  State& st = call.state<State>();
  Found search = find_global(st, st.alignement_v2, st.own_alignement_v2);
  Found build_spans = find_global(st, st.build_spans, st.own_build_spans);
  Found phonemise = find_global(st, st.phonemise_alignment, st.own_phonemise_alignment);
  if (search.own() && build_spans.own() && phonemise.own()) {
    const PhonemeCutter cut(st);
    if (cut.direct()) return align_direct(st, cut, a.ortho, a.phone, a.phone_to_graphs);
  }
  const auto found = unpack(search.call({a.ortho, a.phone, a.phone_to_graphs}), 3);
  if (!truthy(found[2])) return failure();
  Ref spans = build_spans.call({a.ortho, found[1]});
  const auto dec = unpack(phonemise.call({found[0], found[1], spans}), 3);
  return tuple({dec[0], dec[1], dec[2], boolean(true)});
}

// ------------------------------------------------------------ surface ---

const char* const kTable = "dict[str, list[str]]";

const FunctionSpec kAlignementV2 = function<py_alignement_v2>(
    "_alignement_v2",
    {{&SearchArgs::ortho, {"ortho", Type::Str}},
     {&SearchArgs::phone, {"phone", Type::Str}},
     {&SearchArgs::phone_to_graphs, {.name = "phone_to_graphs", .type = Type::Dict, .annotation = kTable}}},
    "tuple[list[str], list[str], bool]",
    "Best split of `ortho` into one grapheme per element of a segmentation of\n"
    "`phone` into keys of `phone_to_graphs`.\n\n"
    "Returns (align_ph, align_gr, ok): the elements, their graphemes (silent\n"
    "letters followed by \"°\", in the spelling's case) and True; or two empty\n"
    "lists and False when no alignment exists.");

const FunctionSpec kBuildSpans = function<py_build_spans>(
    "_build_spans",
    {{&BuildSpansArgs::ortho, {"ortho", Type::Str}},
     {&BuildSpansArgs::align_gr, {.name = "align_gr", .type = Type::List, .annotation = "list[str]"}}},
    "list[Span]",
    "Contiguous (start, end) spans from 0, one per grapheme, over the graphemes\n"
    "without their \"²\" and \"°\" markers.");

const FunctionSpec kPhonemiseAlignment = function<py_phonemise_alignment>(
    "_phonemise_alignment",
    {{&PhonemiseArgs::align_ph, {.name = "align_ph", .type = Type::List, .annotation = "list[str]"}},
     {&PhonemiseArgs::align_gr, {.name = "align_gr", .type = Type::List, .annotation = "list[str]"}},
     {&PhonemiseArgs::spans, {.name = "spans", .type = Type::List, .annotation = "list[Span]"}}},
    "tuple[list[str], list[str], list[Span]]",
    "Split every entry of several phonemes into its first phoneme, which takes\n"
    "the first character of the grapheme, and the rest of the block, which takes\n"
    "everything after it; spans are divided to match.");

const FunctionSpec kAligner = function<py_aligner>(
    "aligner",
    {{&SearchArgs::ortho, {"ortho", Type::Str}},
     {&SearchArgs::phone, {"phone", Type::Str}},
     {&SearchArgs::phone_to_graphs, {.name = "phone_to_graphs", .type = Type::Dict, .annotation = kTable}}},
    "tuple[list[str], list[str], list[Span], bool]",
    "Aligne graphèmes et phonèmes.\n\n"
    "Returns:\n"
    "    (dec_phone, dec_ortho, dec_spans, success)");

Ref str_set(std::initializer_list<const char*> items) {
  Ref s = Ref::steal(PySet_New(nullptr));
  for (const char* item : items) {
    if (PySet_Add(s, str(item)) < 0) fail();
  }
  return s;
}

// Whether `fn` is a function made by the module `ipa` under the name
// `iter_phonemes`: a replacement bound there before this module was loaded is
// the caller's, not ipa's own.
bool is_ipa_cutter(PyObject* fn, PyObject* ipa) {
  PyTypeObject* tp = Py_TYPE(fn);
  if (!PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return false;
  PyObject* owner = PyType_GetModule(tp);
  if (!owner) {
    PyErr_Clear();
    return false;
  }
  Ref name = getattr_or_null(fn, "__name__");
  return owner == ipa && name && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(name, "iter_phonemes") == 0;
}

void exec(PyObject* m, State& st) {
  Ref ipa = import("talvero_p2g.utils.ipa");
  Ref iter_phonemes = getattr_or_null(ipa, "iter_phonemes");
  if (!iter_phonemes) {
    raise(PyExc_ImportError, "cannot import name 'iter_phonemes' from 'talvero_p2g.utils.ipa'");
  }
  add_object(m, "iter_phonemes", iter_phonemes);

  add_object(m, "Span", Ref::steal(Py_GenericAlias(
                            reinterpret_cast<PyObject*>(&PyTuple_Type),
                            tuple({reinterpret_cast<PyObject*>(&PyLong_Type),
                                   reinterpret_cast<PyObject*>(&PyLong_Type)}))));
  add_object(m, "_LETTRES_MUETTES_POSSIBLES",
             str_set({"b", "c", "d", "e", "f", "g", "h", "l", "m", "n", "p", "q", "r", "s", "t",
                      "v", "x", "z"}));
  add_object(m, "_IGNORED_CHARS", str_set({"-", " ", "'", "\u2019", "_"}));

  st.own_alignement_v2 = add_function(m, kAlignementV2);
  st.own_build_spans = add_function(m, kBuildSpans);
  st.own_phonemise_alignment = add_function(m, kPhonemiseAlignment);
  add_function(m, kAligner);

  if (PyModule_Check(ipa.get()) && is_ipa_cutter(iter_phonemes, ipa)) {
    st.own_iter_phonemes = iter_phonemes;
    st.ipa_namespace = Ref::borrow(PyModule_GetDict(ipa));
  }
  st.own_unicodedata = import("unicodedata");
  st.own_category = getattr(st.own_unicodedata, st.category);
}

}  // namespace

PyMODINIT_FUNC PyInit_aligneur() {
  return init_module<State, exec>(
      "talvero_p2g.utils.aligneur",
      "Grapheme-phoneme alignment: a word's spelling cut into one grapheme per\n"
      "phoneme of its pronunciation, with silent letters marked and character spans.");
}
