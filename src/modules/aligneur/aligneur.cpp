// talvero_p2g.utils.aligneur: the grapheme-phoneme aligner. The search and its
// scoring live in core/aligner (the packed route) and in literal.cpp (the
// literal route); this file chooses between them, gives the packed search the
// interpreter's lower-casing, the phoneme cutter and the caller's table, and
// holds the spans, the splitting of blocks and the module's surface.
#include <string>
#include <vector>

#include "aligneur.h"
#include "core/aligner.h"

using namespace talvero::py;
namespace core = talvero::core;

namespace talvero::aligneur {

namespace {

bool own_ipa_categories(const State& st) {
  if (!st.ipa) return false;
  // `unicodedata` as ipa's own code finds it.
  Found unicodedata = find_global_in(st.ipa, st.unicodedata, st.own_unicodedata);
  return unicodedata.own() && own_category(unicodedata.object(), st.category, st.own_category);
}

Ref str_list(const std::vector<std::u32string>& items) {
  Ref list = new_list(static_cast<Py_ssize_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) list_set(list, static_cast<Py_ssize_t>(i), str(items[i]));
  return list;
}

// The interpreter's full lower-case mapping of an exact str. Only the
// capital sigma depends on its context, so a string holding one goes
// through str.lower itself.
std::u32string lower(const State& st, PyObject* s) {
  StrView v(s);
  std::u32string out;
  out.reserve(static_cast<size_t>(v.len));
  for (Py_ssize_t i = 0; i < v.len; ++i) {
    const Py_UCS4 c = v[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if (c == 0x03A3) return to_u32(Ref::steal(PyObject_CallMethodNoArgs(s, st.lower)));
    Py_UCS4 buf[3];
    const int n = _PyUnicode_ToLowerFull(c, buf);
    for (int k = 0; k < n; ++k) out.push_back(buf[k]);
  }
  return out;
}

}  // namespace

bool own_cutter(const State& st) {
  try {
    if (!find_global(st, st.iter_phonemes, st.own_iter_phonemes).own()) return false;
  } catch (const PyErrorSet&) {
    // No `iter_phonemes` at all: the literal route raises the NameError
    // where the reading uses the name.
    if (!PyErr_ExceptionMatches(PyExc_NameError)) throw;
    PyErr_Clear();
    return false;
  }
  return own_ipa_categories(st);
}

size_t lower_into(char32_t c, char32_t (&out)[3]) {
  if (c < 0x80) {
    out[0] = c >= U'A' && c <= U'Z' ? c + 32 : c;
    return 1;
  }
  Py_UCS4 buf[3];
  const int n = _PyUnicode_ToLowerFull(static_cast<Py_UCS4>(c), buf);
  for (int k = 0; k < n; ++k) out[k] = buf[k];
  return static_cast<size_t>(n);
}

std::u32string lower_char(char32_t c) {
  char32_t buf[3];
  return std::u32string(buf, lower_into(c, buf));
}

std::u32string lower_by_position(const State& st, PyObject* ortho) {
  std::u32string low = lower(st, ortho);
  if (low.size() == static_cast<size_t>(PyUnicode_GET_LENGTH(ortho))) return low;
  StrView v(ortho);
  low.clear();
  for (Py_ssize_t i = 0; i < v.len; ++i) {
    char32_t buf[3];
    lower_into(v[i], buf);
    low.push_back(buf[0]);
  }
  return low;
}

Ref cut_with(const State& st, const Found& fn, PyObject* text) {
  if (!fn.own() || !own_ipa_categories(st)) return fn.call({text});
  // What ipa's own function would refuse.
  if (!PyUnicode_CheckExact(text)) raise_arg_type("ipa", &PyUnicode_Type, text);
  return str_list(cut_phonemes(st.marks, st.own_category, to_u32(text)));
}

namespace {

// ------------------------------------------------------ character sets ---

// The strings of one of the module's character sets, read from its contents
// when it is an exact set or frozenset of exact str: testing a str against
// such a set runs no code of the caller, and `has` answers as `in` would.
class CharSet {
 public:
  // False when the module's name gives no such set now.
  bool read(const State& st, PyObject* name) {
    Ref set = global_or_null(st, name);
    if (!set || !PyAnySet_CheckExact(set.get())) return false;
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

// What the two sets say of each character of the spelling: ignored when it
// is in `_IGNORED_CHARS`, possibly silent when its lower-case form is in
// `_LETTRES_MUETTES_POSSIBLES`.
std::vector<uint8_t> char_flags(const CharSet& ignored, const CharSet& silent, const std::u32string& text) {
  std::vector<uint8_t> flags(text.size(), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t buf[3];
    const std::u32string_view low(buf, lower_into(text[i], buf));
    uint8_t f = 0;
    if (ignored.has(std::u32string_view(&text[i], 1))) f |= core::kIgnoredChar;
    if (silent.has(low)) f |= core::kMayBeSilent;
    if (low == U"h") f |= core::kLowerIsH;
    flags[i] = f;
  }
  return flags;
}

// ------------------------------------------------------- packed route ---

// How `for g in value` walks a value of the table without running code of
// the caller: a str by its characters, a list or tuple (or a subclass that
// iterates as they do) by its items; anything else runs its own code.
enum class ValueKind { Chars, Items, Other };

ValueKind value_kind(PyObject* value) {
  PyTypeObject* tp = Py_TYPE(value);
  if (PyUnicode_Check(value)) return tp->tp_iter == PyUnicode_Type.tp_iter ? ValueKind::Chars : ValueKind::Other;
  if ((PyList_Check(value) && tp->tp_iter == PyList_Type.tp_iter) ||
      (PyTuple_Check(value) && tp->tp_iter == PyTuple_Type.tp_iter)) {
    return ValueKind::Items;
  }
  return ValueKind::Other;
}

// Thrown by the packed search when it meets what it cannot read without
// running code of the caller: a key that is no exact str, a value that
// iterates by its own code, a grapheme that is no exact str. Nothing of the
// caller has run by then, so the call starts again on the literal route.
struct NotPlain {};

core::SearchResult packed_search(State& st, const CharSet& ignored, const CharSet& silent, PyObject* ortho,
                                 PyObject* phone, PyObject* table) {
  auto cut = [&st](const std::u32string& text) { return cut_phonemes(st.marks, st.own_category, text); };
  core::Spelling spelling;
  spelling.text = to_u32(ortho);
  spelling.lower = lower_by_position(st, ortho);
  spelling.flags = char_flags(ignored, silent, spelling.text);
  const std::vector<std::u32string> phonemes = cut(lower(st, phone));

  core::AlignmentTable t;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(table, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) throw NotPlain{};
    t.keys.push_back({to_u32(key), cut(lower(st, key))});
  }
  t.graphemes_of = [table](const std::u32string& element, std::vector<std::u32string>& out) {
    PyObject* value = PyDict_GetItemWithError(table, str(element));
    if (!value) {
      if (PyErr_Occurred()) fail();
      return false;
    }
    switch (value_kind(value)) {
      case ValueKind::Chars: {
        StrView v(value);
        for (Py_ssize_t j = 0; j < v.len; ++j) out.emplace_back(1, v[j]);
        return true;
      }
      case ValueKind::Items:
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(value); ++j) {
          PyObject* g = PySequence_Fast_GET_ITEM(value, j);
          if (!PyUnicode_CheckExact(g)) throw NotPlain{};
          out.push_back(to_u32(g));
        }
        return true;
      case ValueKind::Other:
        break;
    }
    throw NotPlain{};
  };
  t.split = [&](const std::u32string& element) { return cut(lower(st, str(element))); };
  return core::align_search(spelling, phonemes, t);
}

// ------------------------------------------------------------- search ---

// The search's result, packed (code-point strings, from the packed route) or
// as the objects the reading would hold.
struct Alignment {
  bool ok = false;
  bool packed = false;
  core::SearchResult result;
  Ref phonemes, graphemes;

  void unpack_result() {
    if (!packed) return;
    phonemes = str_list(result.phonemes);
    graphemes = str_list(result.graphemes);
    packed = false;
  }
};

// `_alignement_v2` itself: the packed route when nothing the reading touches
// can run code of the caller, the literal route otherwise.
Alignment alignement_v2(State& st, PyObject* ortho, PyObject* phone, PyObject* table) {
  Alignment a;
  CharSet ignored, silent;
  if (own_cutter(st) && ignored.read(st, st.ignored_chars) && silent.read(st, st.silent_letters)) {
    try {
      a.result = packed_search(st, ignored, silent, ortho, phone, table);
      a.ok = a.packed = a.result.ok;
      return a;
    } catch (const NotPlain&) {
    }
  }
  LiteralResult r = literal_alignment(st, ortho, phone, table);
  a.ok = r.ok;
  a.phonemes = r.phonemes;
  a.graphemes = r.graphemes;
  return a;
}

struct SearchArgs {
  Arg ortho, phone, phone_to_graphs;
};

Ref py_alignement_v2(const Call& call, const SearchArgs& a) {
  Alignment r = alignement_v2(call.state<State>(), a.ortho, a.phone, a.phone_to_graphs);
  if (!r.ok) return tuple({new_list(), new_list(), boolean(false)});
  r.unpack_result();
  return tuple({r.phonemes, r.graphemes, boolean(true)});
}

// -------------------------------------------------------------- spans ---

Ref span(int64_t start, int64_t end) { return tuple({integer(start), integer(end)}); }

Ref span_list(const std::vector<core::Span>& spans) {
  Ref list = new_list(static_cast<Py_ssize_t>(spans.size()));
  for (size_t i = 0; i < spans.size(); ++i) {
    list_set(list, static_cast<Py_ssize_t>(i), span(spans[i].start, spans[i].end));
  }
  return list;
}

// `g.replace(first, "").replace(second, "")`: an exact str read in place,
// anything else through its own methods.
Ref without(const State& st, PyObject* g, PyObject* first, PyObject* second) {
  if (PyUnicode_CheckExact(g)) return str(core::clean_grapheme(to_u32(g)));
  Ref once = Ref::steal(PyObject_CallMethodObjArgs(g, st.replace, first, st.empty.get(), nullptr));
  return Ref::steal(PyObject_CallMethodObjArgs(once, st.replace, second, st.empty.get(), nullptr));
}

struct BuildSpansArgs {
  Arg ortho, align_gr;
};

Ref py_build_spans(const Call& call, const BuildSpansArgs& a) {
  const State& st = call.state<State>();
  PyObject* align_gr = a.align_gr;
  Ref spans = new_list();
  int64_t pos = 0;
  // The length is read afresh: a grapheme's own `replace` may run any code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(align_gr); ++i) {
    Ref g = Ref::borrow(PyList_GET_ITEM(align_gr, i));
    Ref cleaned = without(st, g, st.grapheme_markers.diacritic, st.grapheme_markers.silent);
    if (!truthy(cleaned)) {
      list_append(spans, span(pos, pos));
      continue;
    }
    const int64_t end = pos + length(cleaned);
    list_append(spans, span(pos, end));
    pos = end;
  }
  return spans;
}

// ---------------------------------------------------- block splitting ---

// The phonemes of one entry: cut here while ipa's own cutter would be
// called, else whatever the module's `iter_phonemes` gives.
struct Tokens {
  bool packed;
  std::vector<std::u32string> list;
  Ref object;

  Tokens(const State& st, PyObject* ph) : packed(own_cutter(st)) {
    if (!packed) {
      object = cut_object(st, ph);
      return;
    }
    if (!PyUnicode_CheckExact(ph)) raise_arg_type("ipa", &PyUnicode_Type, ph);
    list = cut_phonemes(st.marks, st.own_category, to_u32(ph));
  }
  Py_ssize_t size() const { return packed ? static_cast<Py_ssize_t>(list.size()) : length(object); }
  // tokens[0]
  Ref first() const {
    if (!packed) return getitem(object, Py_ssize_t{0});
    if (list.empty()) raise(PyExc_IndexError, "list index out of range");
    return str(list[0]);
  }
  // "".join(tokens[1:])
  Ref rest(const State& st) const {
    if (packed) {
      std::u32string joined;
      for (size_t k = 1; k < list.size(); ++k) joined += list[k];
      return str(joined);
    }
    Ref one = integer(1);
    Ref tail = Ref::steal(PySlice_New(one, nullptr, nullptr));
    return Ref::steal(PyUnicode_Join(st.empty, getitem(object, tail)));
  }
};

Ref add_length(PyObject* s, PyObject* text) { return Ref::steal(PyNumber_Add(s, integer(length(text)))); }

// One entry of several phonemes: its first phoneme takes the grapheme's first
// character, the rest of the block everything after it.
void split_entry(const State& st, const Tokens& tokens, PyObject* gr, PyObject* sp, PyObject* new_ph,
                 PyObject* new_gr, PyObject* new_spans) {
  Ref first = tokens.first();
  Ref rest = tokens.rest(st);
  const auto se = unpack(sp, 2);
  PyObject* s = se[0];
  PyObject* e = se[1];
  list_append(new_ph, first);
  // g0 = gr[0] if gr else ""
  Ref g0 = truthy(gr) ? getitem(gr, Py_ssize_t{0}) : Ref::borrow(st.empty);
  list_append(new_gr, g0);
  list_append(new_spans, truthy(g0) ? tuple({s, add_length(s, g0)}) : tuple({s, s}));
  if (!truthy(rest)) return;
  list_append(new_ph, rest);
  // g1 = gr[1:] if len(gr) >= 2 else ""
  Ref g1 = length(gr) >= 2 ? getitem(gr, Ref::steal(PySlice_New(integer(1), nullptr, nullptr)))
                           : Ref::borrow(st.empty);
  list_append(new_gr, g1);
  if (!truthy(g1)) {
    list_append(new_spans, tuple({e, e}));
    return;
  }
  Ref g1_clean = without(st, g1, st.grapheme_markers.silent, st.grapheme_markers.diacritic);
  Ref start = add_length(s, g0);
  // s + len(g0) + len(g1_clean): the left sum is made before g1_clean's length.
  Ref end = add_length(add_length(s, g0), g1_clean);
  list_append(new_spans, tuple({start, end}));
}

struct PhonemiseArgs {
  Arg align_ph, align_gr, spans;
};

Ref py_phonemise_alignment(const Call& call, const PhonemiseArgs& a) {
  const State& st = call.state<State>();
  PyObject* align_ph = a.align_ph;
  PyObject* align_gr = a.align_gr;
  PyObject* spans = a.spans;
  Ref new_ph = new_list(), new_gr = new_list(), new_spans = new_list();
  // As zip walks them: lengths read afresh, a caller's cutter may run any code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(align_ph) && i < PyList_GET_SIZE(align_gr) &&
                         i < PyList_GET_SIZE(spans);
       ++i) {
    Ref ph = Ref::borrow(PyList_GET_ITEM(align_ph, i));
    Ref gr = Ref::borrow(PyList_GET_ITEM(align_gr, i));
    Ref sp = Ref::borrow(PyList_GET_ITEM(spans, i));
    const Tokens tokens(st, ph);
    if (tokens.size() == 1) {
      list_append(new_ph, ph);
      list_append(new_gr, gr);
      list_append(new_spans, sp);
      continue;
    }
    split_entry(st, tokens, gr, sp, new_ph, new_gr, new_spans);
  }
  return tuple({new_ph, new_gr, new_spans});
}

// ------------------------------------------------------------ aligner ---

Ref failure() { return tuple({new_list(), new_list(), new_list(), boolean(false)}); }

// The rest of the call run packed: a packed search result, the library's own
// spans and block splitting, and ipa's own cutter.
Ref packed_finish(const State& st, const core::SearchResult& r) {
  const auto spans = core::build_spans(r.graphemes);
  std::vector<std::u32string> ph, gr;
  std::vector<core::Span> sp;
  for (size_t i = 0; i < r.phonemes.size(); ++i) {
    const auto tokens = cut_phonemes(st.marks, st.own_category, r.phonemes[i]);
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
  return tuple({str_list(ph), str_list(gr), span_list(sp), boolean(true)});
}

Ref phonemised(const Found& phonemise, const Alignment& found, PyObject* spans) {
  const auto dec = unpack(phonemise.call({found.phonemes, found.graphemes, spans}), 3);
  return tuple({dec[0], dec[1], dec[2], boolean(true)});
}

Ref py_aligner(const Call& call, const SearchArgs& a) {
  State& st = call.state<State>();
  // align_ph, align_gr, ok = _alignement_v2(ortho, phone, phone_to_graphs)
  Alignment found;
  Found search = find_global(st, st.alignement_v2, st.own_alignement_v2);
  if (search.own()) {
    found = alignement_v2(st, a.ortho, a.phone, a.phone_to_graphs);
  } else {
    const auto r = unpack(search.call({a.ortho, a.phone, a.phone_to_graphs}), 3);
    found.phonemes = r[0];
    found.graphemes = r[1];
    found.ok = truthy(r[2]);
  }
  if (!found.ok) return failure();

  // spans = _build_spans(ortho, align_gr)
  Found build_spans = find_global(st, st.build_spans, st.own_build_spans);
  Ref spans;
  if (found.packed && build_spans.own()) {
    // No code of the caller has run since the packed search began: the
    // cutter is still ipa's own, and the global read next is the one the
    // reading would find.
    Found phonemise = find_global(st, st.phonemise_alignment, st.own_phonemise_alignment);
    if (phonemise.own()) return packed_finish(st, found.result);
    spans = span_list(core::build_spans(found.result.graphemes));
    found.unpack_result();
    return phonemised(phonemise, found, spans);
  }
  found.unpack_result();
  spans = build_spans.call({a.ortho, found.graphemes});
  // dec_ph, dec_gr, dec_spans = _phonemise_alignment(align_ph, align_gr, spans)
  return phonemised(find_global(st, st.phonemise_alignment, st.own_phonemise_alignment), found, spans);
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

void exec(PyObject* m, State& st) {
  Ref ipa = import("talvero_p2g.utils.ipa");
  Ref iter_phonemes = import_from("talvero_p2g.utils.ipa", "iter_phonemes");
  add_object(m, "iter_phonemes", iter_phonemes);

  add_object(m, "Span", Ref::steal(Py_GenericAlias(
                            reinterpret_cast<PyObject*>(&PyTuple_Type),
                            tuple({reinterpret_cast<PyObject*>(&PyLong_Type),
                                   reinterpret_cast<PyObject*>(&PyLong_Type)}))));
  // The one list of each: the search reads these sets at every call.
  add_object(m, "_LETTRES_MUETTES_POSSIBLES",
             str_set({"b", "c", "d", "e", "f", "g", "h", "l", "m", "n", "p", "q", "r", "s", "t",
                      "v", "x", "z"}));
  add_object(m, "_IGNORED_CHARS", str_set({"-", " ", "'", "\u2019", "_"}));

  st.own_alignement_v2 = add_function(m, kAlignementV2);
  st.own_build_spans = add_function(m, kBuildSpans);
  st.own_phonemise_alignment = add_function(m, kPhonemiseAlignment);
  add_function(m, kAligner);

  // A cutter bound in ipa before this module was loaded is the caller's.
  if (own_function_of(ipa, "iter_phonemes", iter_phonemes)) {
    st.own_iter_phonemes = iter_phonemes;
    st.ipa = ipa;
  }
  st.own_unicodedata = import("unicodedata");
  st.own_category = getattr(st.own_unicodedata, st.category);
}

}  // namespace

}  // namespace talvero::aligneur

PyMODINIT_FUNC PyInit_aligneur() {
  using namespace talvero::aligneur;
  return init_module<State, exec>(
      "talvero_p2g.utils.aligneur",
      "Grapheme-phoneme alignment: a word's spelling cut into one grapheme per\n"
      "phoneme of its pronunciation, with silent letters marked and character spans.");
}
