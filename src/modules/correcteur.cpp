// talvero_p2g.correcteur: rule-based correction of predicted spellings, one
// word at a time from its POS tag and morphology, and across a sentence from
// plural determiners and subject pronouns.
//
// `corriger_phrase` finds `corriger_p2g` in the namespace for each word: the
// module's own runs directly, a replaced one is called. Packed here, value by
// value: a word, tag or feature value that is an exact str is read by its
// code points (the word's ending and length, the tag's or value's class) and
// a word takes a suffix by str concatenation. Any other object, a subclass
// of str included, goes through its own operations (`endswith`, `len`, `+`,
// `==`, `!=`, `in`), where and as often as the reading makes them; so do the
// homophone table and the word's features, which are asked with `in`, `[]`
// and `get`.
#include <string_view>

#include "core/correction.h"
#include "py/layer.h"
#include "py/route.h"

using namespace talvero::py;
namespace core = talvero::core;

namespace {

struct State : ModuleState {
  using ModuleState::ModuleState;
  // Module globals the functions read at call time, as their Python reading
  // would (the namespace, then the builtins), so a caller may replace them.
  Name homophones{this, "_HOMOPHONES_POS"};
  Name plur_det{this, "_PLUR_DET"};
  Name no_plural_s{this, "_NO_PLURAL_S"};
  Name corriger_p2g{this, "corriger_p2g"};
  Name lower{this, "lower"};
  Name endswith{this, "endswith"};
  Name items{this, "items"};
  Name empty{this, ""};
  Name absent{this, "_"};
  Name s{this, "s"};
  Name e{this, "e"};
  Name es{this, "es"};
  Name nt{this, "nt"};
  Name ils{this, "ils"};
  Name elles{this, "elles"};
  Kept plural_endings{this, tuple({s, str("x"), str("z")})};
  Name number{this, "Number"};
  Name gender{this, "Gender"};
  Name person{this, "Person"};
  Name verb_form{this, "VerbForm"};
  Name tag_ver{this, "VER"};
  Name tag_aux{this, "AUX"};
  Name tag_nom{this, "NOM"};
  Name tag_adj{this, "ADJ"};
  Kept verb_tags{this, tuple({tag_ver, tag_aux})};
  Kept nom_adj_tags{this, tuple({tag_nom, tag_adj})};
  Kept subject_pronouns{this, tuple({ils, elles})};
  Name plur{this, "Plur"};
  Name fem{this, "Fem"};
  Name masc{this, "Masc"};
  Name third{this, "3"};
  Name fin{this, "Fin"};
  Name part{this, "Part"};
  Kept part_or_absent{this, tuple({part, absent})};
  Kept own_corriger_p2g{this};
};

// The interpreter's own lower-casing (full Unicode mapping), or the item's own
// `lower` for an item that is not a str.
Ref lower(const State& st, PyObject* o) { return Ref::steal(PyObject_CallMethodNoArgs(o, st.lower)); }

core::WordEnd word_end(PyObject* s) {
  StrView v(s);
  core::WordEnd end;
  end.length = static_cast<std::size_t>(v.len);
  if (v.len >= 1) end.last = v[v.len - 1];
  if (v.len >= 2) end.before_last = v[v.len - 2];
  return end;
}

// The code points of a str no longer than `N`; a longer str gives an empty
// view, which matches no tag or feature literal (none is empty).
template <std::size_t N>
std::u32string_view short_view(PyObject* s, char32_t (&buf)[N]) {
  StrView v(s);
  if (v.len > static_cast<Py_ssize_t>(N)) return {};
  for (Py_ssize_t i = 0; i < v.len; ++i) buf[i] = v[i];
  return {buf, static_cast<std::size_t>(v.len)};
}

core::PosKind classify_pos(PyObject* tag) {
  char32_t buf[8];
  return core::classify_pos(short_view(tag, buf));
}

// An exact str's class, as the rules' comparisons would find it.
core::FeatureValue classify_feature(PyObject* value) {
  char32_t buf[4];
  return core::classify_feature(short_view(value, buf));
}

// The features when one of them at least is no exact str: each test is the
// value's own comparison with the literal, made when a rule comes to it.
struct AskedFeatures {
  const State& st;
  PyObject* number;
  PyObject* gender;
  PyObject* person;
  PyObject* verb_form;

  bool number_is_plur() const { return equals(number, st.plur); }
  bool number_is_not_plur() const { return differs(number, st.plur); }
  bool gender_is_fem() const { return equals(gender, st.fem); }
  bool gender_is_masc() const { return equals(gender, st.masc); }
  bool person_is_third() const { return equals(person, st.third); }
  bool verb_form_is_fin() const { return equals(verb_form, st.fin); }
  bool verb_form_is_part() const { return equals(verb_form, st.part); }
  bool verb_form_is_part_or_absent() const { return contains(st.part_or_absent, verb_form); }
};

// ---------------------------------------------------------- one word ---

bool only_exact_strs(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
  }
  return true;
}

Ref correct_word(const State& st, PyObject* ortho, PyObject* pos, PyObject* morpho) {
  if (PyUnicode_GET_LENGTH(ortho) == 0) return Ref::borrow(ortho);

  Ref table = global(st, st.homophones);
  Ref key = tuple({lower(st, ortho), pos});
  // `key in table`, then `table[key]`: a miss costs one lookup, as it does
  // the reading; keys with their own `==` are asked as often.
  if (contains(table, key)) {
    Ref hit = getitem(table, key);
    check_return(hit, &PyUnicode_Type, "str");
    return hit;
  }

  if (morpho == Py_None) return Ref::borrow(ortho);
  const core::PosKind kind = classify_pos(pos);
  // Tags that are never corrected, tested before any feature is read.
  if (kind == core::PosKind::Frozen) return Ref::borrow(ortho);
  // No rule concerns any other tag but the verbs', nouns' and adjectives';
  // yet the rules compare the features before the tag, so this shortcut
  // holds only where those lookups and comparisons cannot run anything: a
  // dict of exact strs.
  if (kind == core::PosKind::Other && only_exact_strs(morpho)) return Ref::borrow(ortho);

  // `morpho.get(name, "_")` for each feature, in this order: the dict's own
  // lookup, which asks its keys' `==` where the hashes meet. Each value is
  // held at once, since caller code run later may take it out of the dict.
  PyObject* const names[4] = {st.number, st.gender, st.person, st.verb_form};
  Ref values[4];
  bool exact = true;
  for (int k = 0; k < 4; ++k) {
    PyObject* v = PyDict_GetItemWithError(morpho, names[k]);
    if (!v && PyErr_Occurred()) fail();
    values[k] = Ref::borrow(v ? v : st.absent.get());
    exact = exact && PyUnicode_CheckExact(values[k].get());
  }
  const core::WordEnd end = word_end(ortho);
  core::WordEdit edit;
  if (exact) {
    const core::WordFeatures features{classify_feature(values[0]), classify_feature(values[1]),
                                      classify_feature(values[2]), classify_feature(values[3])};
    edit = core::word_edit(kind, features, end);
  } else {
    edit = core::word_edit(kind, AskedFeatures{st, values[0], values[1], values[2], values[3]}, end);
  }

  switch (edit) {
    case core::WordEdit::Keep: return Ref::borrow(ortho);
    case core::WordEdit::AppendNt: return Ref::steal(PyUnicode_Concat(ortho, st.nt));
    case core::WordEdit::AppendS: return Ref::steal(PyUnicode_Concat(ortho, st.s));
    case core::WordEdit::AppendEs: return Ref::steal(PyUnicode_Concat(ortho, st.es));
    case core::WordEdit::AppendE: return Ref::steal(PyUnicode_Concat(ortho, st.e));
    case core::WordEdit::DropLast:
      return Ref::steal(PyUnicode_Substring(ortho, 0, PyUnicode_GET_LENGTH(ortho) - 1));
  }
  return Ref::borrow(ortho);
}

struct CorrigerP2gArgs {
  Arg ortho, pos, morpho;
};

Ref py_corriger_p2g(const Call& call, const CorrigerP2gArgs& a) {
  return correct_word(call.state<State>(), a.ortho, a.pos, a.morpho);
}

// The list's item at `i`, or IndexError when caller code run during the call
// has shortened the list.
Ref list_item(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(list)) raise(PyExc_IndexError, "list index out of range");
  return Ref::borrow(PyList_GET_ITEM(list, i));
}

struct CorrigerPhraseArgs {
  Arg ortho_words, pos_tags, morpho_features;
};

Ref py_corriger_phrase(const Call& call, const CorrigerPhraseArgs& a) {
  const State& st = call.state<State>();
  PyObject* words = a.ortho_words;
  PyObject* tags = a.pos_tags;
  PyObject* features = a.morpho_features;
  const Py_ssize_t n = PyList_GET_SIZE(words);
  Ref result = new_list();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref index = integer(i);
    Ref word_morpho = new_dict();
    // Walked as the interpreter walks dict.items(): a feature table changed
    // by caller code meanwhile raises RuntimeError instead of misbehaving.
    Ref it = Ref::steal(PyObject_GetIter(Ref::steal(PyObject_CallMethodNoArgs(features, st.items))));
    while (Ref entry = Ref::steal_or_null(PyIter_Next(it))) {
      PyObject* name = PyTuple_GET_ITEM(entry.get(), 0);
      PyObject* values = PyTuple_GET_ITEM(entry.get(), 1);
      Ref value = i < length(values) ? getitem(values, index) : Ref::borrow(st.absent);
      setitem(word_morpho, name, value);
    }
    if (PyErr_Occurred()) fail();

    Ref tag = i < PyList_GET_SIZE(tags) ? Ref::borrow(PyList_GET_ITEM(tags, i)) : Ref::borrow(st.empty);
    Ref word = list_item(words, i);
    Ref corrected;
    Found fn = find_global(st, st.corriger_p2g, st.own_corriger_p2g);
    if (fn.own()) {
      if (!PyUnicode_CheckExact(word.get())) raise_arg_type("ortho", &PyUnicode_Type, word);
      if (!PyUnicode_CheckExact(tag.get())) raise_arg_type("pos", &PyUnicode_Type, tag);
      corrected = correct_word(st, word, tag, word_morpho);
    } else {
      corrected = fn.call({word}, {{"pos", tag}, {"morpho", word_morpho}});
    }
    list_append(result, corrected);
  }
  return result;
}

// ------------------------------------------------------ sentence context ---

// A POS tag as the context rules compare it: an exact str by its code
// points, any other object as the reading asks it, `pos in ("NOM", "ADJ")`,
// `pos == "NOM"`, `pos in ("VER", "AUX")`.
struct Tag {
  const State& st;
  PyObject* obj;
  bool exact;
  core::PosKind kind;

  Tag(const State& state, PyObject* o)
      : st(state), obj(o), exact(PyUnicode_CheckExact(o)), kind(exact ? classify_pos(o) : core::PosKind::Other) {}

  bool is_nom_or_adj() const {
    return exact ? kind == core::PosKind::Nom || kind == core::PosKind::Adj : contains(st.nom_adj_tags, obj);
  }
  bool is_nom() const { return exact ? kind == core::PosKind::Nom : equals(obj, st.tag_nom); }
  bool is_adj() const { return exact ? kind == core::PosKind::Adj : equals(obj, st.tag_adj); }
  bool is_verb() const {
    return exact ? kind == core::PosKind::Ver || kind == core::PosKind::Aux : contains(st.verb_tags, obj);
  }
};

// Each word is used through its own operations (ending test, length,
// concatenation); an exact str is read packed, by its code points, with the
// same results.
bool ends_plural(const State& st, PyObject* w) {
  if (PyUnicode_CheckExact(w)) return word_end(w).ends_plural();
  return truthy(Ref::steal(PyObject_CallMethodOneArg(w, st.endswith, st.plural_endings)));
}

bool ends_with_e(const State& st, PyObject* w) {
  if (PyUnicode_CheckExact(w)) return word_end(w).ends_with(U'e');
  return truthy(Ref::steal(PyObject_CallMethodOneArg(w, st.endswith, st.e)));
}

Py_ssize_t word_length(PyObject* w) {
  return PyUnicode_CheckExact(w) ? PyUnicode_GET_LENGTH(w) : length(w);
}

Ref append_suffix(PyObject* w, PyObject* suffix) {
  if (PyUnicode_CheckExact(w)) return Ref::steal(PyUnicode_Concat(w, suffix));
  return Ref::steal(PyNumber_Add(w, suffix));
}

// The plural-s candidate of rules 1 and 2, or null when the word already
// ends as a plural, is too short, or never takes a plural s.
Ref plural_candidate(const State& st, PyObject* w) {
  if (ends_plural(st, w) || word_length(w) <= 1) return nullptr;
  // `w.lower() not in _NO_PLURAL_S`: the word's `lower` runs before the
  // global is read, as the interpreter evaluates `in` left to right.
  const Ref lowered = lower(st, w);
  if (contains(global(st, st.no_plural_s), lowered)) return nullptr;
  return append_suffix(w, st.s);
}

// The lexicon filter: no lexicon accepts everything, any other object is
// asked once whether it holds the candidate's lower-case form.
void offer(const State& st, PyObject* result, Py_ssize_t i, Ref candidate, PyObject* lexique) {
  if (!candidate) return;
  if (lexique != Py_None && !contains(lexique, lower(st, candidate))) return;
  if (PyList_SetItem(result, i, candidate.release()) < 0) fail();
}

struct CorrigerPhraseV2Args {
  Arg ortho_words, pos_tags, lexique;
};

Ref py_corriger_phrase_v2(const Call& call, const CorrigerPhraseV2Args& a) {
  const State& st = call.state<State>();
  PyObject* words = a.ortho_words;
  PyObject* tags = a.pos_tags;
  PyObject* lexique = a.lexique;
  if (PyList_GET_SIZE(words) == 0) return Ref::borrow(words);

  // The working list is ours, but caller code can still reach it (through
  // the collector's object list), so every read of it is bounds-checked.
  Ref result = Ref::steal(PyList_GetSlice(words, 0, PyList_GET_SIZE(words)));
  const Py_ssize_t n = PyList_GET_SIZE(result.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Tags are re-read at each position: caller code may have changed the list.
    Ref pos = i < PyList_GET_SIZE(tags) ? Ref::borrow(PyList_GET_ITEM(tags, i)) : Ref::borrow(st.empty);
    const Tag tag(st, pos);
    Ref curr = list_item(result, i);

    // Rule 1: a noun or adjective right after a plural determiner.
    if (i > 0 && tag.is_nom_or_adj()) {
      Ref prev = lower(st, list_item(result, i - 1));
      if (contains(global(st, st.plur_det), prev)) offer(st, result, i, plural_candidate(st, curr), lexique);
    }
    // Rule 2: a noun after a plural determiner and one adjective; it sees
    // what rule 1 has just written at this position.
    if (i > 1 && tag.is_nom() && Tag(st, list_item(tags, i - 1)).is_adj()) {
      Ref prev2 = lower(st, list_item(result, i - 2));
      if (contains(global(st, st.plur_det), prev2)) {
        Ref now = list_item(result, i);
        offer(st, result, i, plural_candidate(st, now), lexique);
      }
    }
    // Rule 3: a verb ending in "e" right after "ils" or "elles".
    if (i > 0 && tag.is_verb()) {
      Ref prev = lower(st, list_item(result, i - 1));
      if (contains(st.subject_pronouns, prev) && ends_with_e(st, curr)) {
        offer(st, result, i, append_suffix(curr, st.nt), lexique);
      }
    }
  }
  return result;
}

// ------------------------------------------------------------- surface ---

const FunctionSpec kCorrigerP2g = function<py_corriger_p2g>(
    "corriger_p2g",
    {{&CorrigerP2gArgs::ortho, {"ortho", Type::Str}},
     {&CorrigerP2gArgs::pos, {"pos", Type::Str, Default::of("")}},
     {&CorrigerP2gArgs::morpho,
      {.name = "morpho", .type = Type::Dict, .def = Default::none(), .none_ok = true,
       .annotation = "dict[str, str] | None"}}},
    "str",
    "Correct one predicted spelling from its POS tag and morphological features.\n\n"
    "A homophone told apart by its tag is replaced by the domain data's spelling\n"
    "(the word matched in lower case, the tag exactly); otherwise finite verbs\n"
    "of the third person plural take \"nt\", plural nouns and adjectives an \"s\",\n"
    "feminine forms an \"e\" or \"es\", and a masculine participle in \"ée\" loses\n"
    "its last \"e\". Without `morpho` only the homophone table applies.");

const FunctionSpec kCorrigerPhraseV2 = function<py_corriger_phrase_v2>(
    "corriger_phrase_v2",
    {{&CorrigerPhraseV2Args::ortho_words, {.name = "ortho_words", .type = Type::List, .annotation = "list[str]"}},
     {&CorrigerPhraseV2Args::pos_tags, {.name = "pos_tags", .type = Type::List, .annotation = "list[str]"}},
     {&CorrigerPhraseV2Args::lexique,
      {.name = "lexique", .def = Default::none(), .annotation = "set[str] | frozenset[str] | None"}}},
    "list[str]",
    "Correct the spellings of a sentence from the context of neighbouring words.\n\n"
    "A noun or adjective after a plural determiner, and a noun after a plural\n"
    "determiner and one adjective, take a final \"s\"; a verb ending in \"e\" after\n"
    "\"ils\" or \"elles\" takes \"nt\". With a `lexique`, a proposed form is kept only\n"
    "when the lexicon holds its lower-case form. Returns a new list (the given\n"
    "list itself when it is empty).");

const FunctionSpec kCorrigerPhrase = function<py_corriger_phrase>(
    "corriger_phrase",
    {{&CorrigerPhraseArgs::ortho_words, {.name = "ortho_words", .type = Type::List, .annotation = "list[str]"}},
     {&CorrigerPhraseArgs::pos_tags, {.name = "pos_tags", .type = Type::List, .annotation = "list[str]"}},
     {&CorrigerPhraseArgs::morpho_features,
      {.name = "morpho_features", .type = Type::Dict, .annotation = "dict[str, list[str]]"}}},
    "list[str]",
    "Apply `corriger_p2g` to every word of a sentence, with its tag (\"\" when the\n"
    "tags run out) and its features (\"_\" when a feature's list runs out), as an\n"
    "analysis result gives them. Returns a new list.");

void exec(PyObject* m, State& st) {
  // The four accessors, bound in this module as an import of them would.
  static const char* const kAccessors[4] = {"homophones_pos", "determinants_pluriel", "determinants_singulier",
                                            "invariables_pluriel"};
  Ref accessors[4];
  for (int k = 0; k < 4; ++k) {
    accessors[k] = import_from("talvero_p2g._chargeur", kAccessors[k]);
    add_object(m, kAccessors[k], accessors[k]);
  }
  // Called once each, in this order; any failure (missing data file,
  // missing member) fails the import. The singular determiners are
  // required although no rule reads them.
  Ref homophones = call(accessors[0]);
  Ref plural_determiners = call(accessors[1]);
  call(accessors[2]);
  Ref invariables = call(accessors[3]);
  add_object(m, "_HOMOPHONES_POS", homophones);
  add_object(m, "_PLUR_DET", plural_determiners);
  add_object(m, "_NO_PLURAL_S", invariables);

  st.own_corriger_p2g = add_function(m, kCorrigerP2g);
  add_function(m, kCorrigerPhraseV2);
  add_function(m, kCorrigerPhrase);
}

}  // namespace

PyMODINIT_FUNC PyInit_correcteur() {
  return init_module<State, exec>(
      "talvero_p2g.correcteur",
      "Rule-based correction of predicted spellings from POS tags, morphology and\n"
      "sentence context, with the domain data's homophones, plural determiners and\n"
      "invariable plurals.");
}
