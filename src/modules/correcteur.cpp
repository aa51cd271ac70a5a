// talvero_p2g.correcteur: rule-based correction of predicted spellings, one
// word at a time from its POS tag and morphology, and across a sentence from
// plural determiners and subject pronouns.
#include <string_view>

#include "core/correction.h"
#include "py/layer.h"

using namespace talvero::py;
namespace core = talvero::core;

namespace {

// Module-lifetime objects, filled once by PyInit_ and never released (module
// statics outlive the interpreter at exit).
PyObject* g_globals = nullptr;  // the module's namespace
PyObject *g_name_homophones, *g_name_plur_det, *g_name_no_plural_s, *g_name_corriger_p2g;
PyObject *g_lower, *g_endswith, *g_items;
PyObject *g_empty, *g_absent, *g_s, *g_e, *g_es, *g_nt, *g_ils, *g_elles, *g_plural_endings;
PyObject* g_features[4];  // "Number", "Gender", "Person", "VerbForm"
PyObject *g_tag_ver, *g_tag_aux, *g_tag_nom, *g_tag_adj;

void init_statics() {
  if (g_lower) return;
  g_name_homophones = intern("_HOMOPHONES_POS");
  g_name_plur_det = intern("_PLUR_DET");
  g_name_no_plural_s = intern("_NO_PLURAL_S");
  g_name_corriger_p2g = intern("corriger_p2g");
  g_endswith = intern("endswith");
  g_items = intern("items");
  g_empty = str("").release();
  g_absent = str("_").release();
  g_s = str("s").release();
  g_e = str("e").release();
  g_es = str("es").release();
  g_nt = str("nt").release();
  g_ils = str("ils").release();
  g_elles = str("elles").release();
  g_plural_endings = tuple({g_s, str("x"), str("z")}).release();
  const char* features[4] = {"Number", "Gender", "Person", "VerbForm"};
  for (int k = 0; k < 4; ++k) g_features[k] = intern(features[k]);
  g_tag_ver = str("VER").release();
  g_tag_aux = str("AUX").release();
  g_tag_nom = str("NOM").release();
  g_tag_adj = str("ADJ").release();
  g_lower = intern("lower");  // last: marks the statics as filled
}

// A module global as the interpreter's own name lookup finds it at the moment
// of use (the module's namespace, then the builtins), so that a caller may
// replace a constant or a function of the module.
Ref global(PyObject* name) { return lookup_global(g_globals, name); }

// The interpreter's own lower-casing (full Unicode mapping), or the item's own
// `lower` for an item that is not a str.
Ref lower(PyObject* o) { return Ref::steal(PyObject_CallMethodNoArgs(o, g_lower)); }

bool contains(PyObject* container, PyObject* item) {
  const int r = PySequence_Contains(container, item);
  if (r < 0) fail();
  return r != 0;
}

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

// A feature value that is not a str never equals a literal.
core::FeatureValue classify_feature(PyObject* value) {
  if (!PyUnicode_Check(value)) return core::FeatureValue::Other;
  char32_t buf[4];
  return core::classify_feature(short_view(value, buf));
}

// ---------------------------------------------------------- one word ---

Ref correct_word(PyObject* ortho, PyObject* pos, PyObject* morpho) {
  if (PyUnicode_GET_LENGTH(ortho) == 0) return Ref::borrow(ortho);

  Ref table = global(g_name_homophones);
  Ref key = tuple({lower(ortho), pos});
  Ref hit;
  if (PyDict_CheckExact(table.get())) {
    PyObject* v = PyDict_GetItemWithError(table, key);
    if (!v && PyErr_Occurred()) fail();
    hit = Ref::borrow(v);
  } else if (contains(table, key)) {
    hit = getitem(table, key);
  }
  if (hit) {
    check_return(hit, &PyUnicode_Type, "str");
    return hit;
  }

  if (morpho == Py_None) return Ref::borrow(ortho);
  const core::PosKind kind = classify_pos(pos);
  // No agreement rule concerns these tags.
  if (kind == core::PosKind::Other || kind == core::PosKind::Frozen) return Ref::borrow(ortho);

  core::FeatureValue values[4];
  for (int k = 0; k < 4; ++k) {
    PyObject* v = PyDict_GetItemWithError(morpho, g_features[k]);
    if (!v && PyErr_Occurred()) fail();
    values[k] = v ? classify_feature(v) : core::FeatureValue::Absent;
  }
  const core::WordFeatures features{values[0], values[1], values[2], values[3]};

  switch (core::word_edit(kind, features, word_end(ortho))) {
    case core::WordEdit::Keep: return Ref::borrow(ortho);
    case core::WordEdit::AppendNt: return Ref::steal(PyUnicode_Concat(ortho, g_nt));
    case core::WordEdit::AppendS: return Ref::steal(PyUnicode_Concat(ortho, g_s));
    case core::WordEdit::AppendEs: return Ref::steal(PyUnicode_Concat(ortho, g_es));
    case core::WordEdit::AppendE: return Ref::steal(PyUnicode_Concat(ortho, g_e));
    case core::WordEdit::DropLast:
      return Ref::steal(PyUnicode_Substring(ortho, 0, PyUnicode_GET_LENGTH(ortho) - 1));
  }
  return Ref::borrow(ortho);
}

Ref py_corriger_p2g(Args& a) { return correct_word(a[0], a[1], a[2]); }

extern const FunctionSpec kCorrigerP2g;

// The list's item at `i`, or IndexError when caller code run during the call
// has shortened the list.
Ref list_item(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(list)) raise(PyExc_IndexError, "list index out of range");
  return Ref::borrow(PyList_GET_ITEM(list, i));
}

Ref py_corriger_phrase(Args& a) {
  PyObject* words = a[0];
  PyObject* tags = a[1];
  PyObject* features = a[2];
  const Py_ssize_t n = PyList_GET_SIZE(words);
  Ref result = new_list();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref index = integer(i);
    Ref word_morpho = new_dict();
    // Walked as the interpreter walks dict.items(): a feature table changed
    // by caller code meanwhile raises RuntimeError instead of misbehaving.
    Ref it = Ref::steal(PyObject_GetIter(Ref::steal(PyObject_CallMethodNoArgs(features, g_items))));
    while (Ref entry = Ref::steal_or_null(PyIter_Next(it))) {
      PyObject* name = PyTuple_GET_ITEM(entry.get(), 0);
      PyObject* values = PyTuple_GET_ITEM(entry.get(), 1);
      Ref value = i < length(values) ? getitem(values, index) : Ref::borrow(g_absent);
      setitem(word_morpho, name, value);
    }
    if (PyErr_Occurred()) fail();

    Ref tag = i < PyList_GET_SIZE(tags) ? Ref::borrow(PyList_GET_ITEM(tags, i)) : Ref::borrow(g_empty);
    Ref word = list_item(words, i);
    Ref corrected;
    Ref fn = global(g_name_corriger_p2g);
    if (function_spec(fn) == &kCorrigerP2g) {
      if (!PyUnicode_CheckExact(word.get())) raise_arg_type("ortho", &PyUnicode_Type, word);
      if (!PyUnicode_CheckExact(tag.get())) raise_arg_type("pos", &PyUnicode_Type, tag);
      corrected = correct_word(word, tag, word_morpho);
    } else {
      corrected = call(fn, {word}, {{"pos", tag}, {"morpho", word_morpho}});
    }
    list_append(result, corrected);
  }
  return result;
}

// ------------------------------------------------------ sentence context ---

// A POS tag as the context rules compare it: a str by its code points, any
// other object by its own equality with the literal.
struct Tag {
  PyObject* obj;
  bool exact;
  core::PosKind kind;

  explicit Tag(PyObject* o)
      : obj(o), exact(PyUnicode_CheckExact(o)), kind(exact ? classify_pos(o) : core::PosKind::Other) {}

  bool is(core::PosKind k, PyObject* literal) const {
    if (exact) return kind == k;
    const int r = PyObject_RichCompareBool(obj, literal, Py_EQ);
    if (r < 0) fail();
    return r != 0;
  }
  bool is_nom() const { return is(core::PosKind::Nom, g_tag_nom); }
  bool is_adj() const { return is(core::PosKind::Adj, g_tag_adj); }
  bool is_verb() const { return is(core::PosKind::Ver, g_tag_ver) || is(core::PosKind::Aux, g_tag_aux); }
};

// Each word is used through its own operations (ending test, length,
// concatenation); a str takes the direct route with the same results.
bool ends_plural(PyObject* w) {
  if (PyUnicode_CheckExact(w)) return word_end(w).ends_plural();
  return truthy(Ref::steal(PyObject_CallMethodOneArg(w, g_endswith, g_plural_endings)));
}

bool ends_with_e(PyObject* w) {
  if (PyUnicode_CheckExact(w)) return word_end(w).ends_with(U'e');
  return truthy(Ref::steal(PyObject_CallMethodOneArg(w, g_endswith, g_e)));
}

Py_ssize_t word_length(PyObject* w) {
  return PyUnicode_CheckExact(w) ? PyUnicode_GET_LENGTH(w) : length(w);
}

Ref append_suffix(PyObject* w, PyObject* suffix) {
  if (PyUnicode_CheckExact(w)) return Ref::steal(PyUnicode_Concat(w, suffix));
  return Ref::steal(PyNumber_Add(w, suffix));
}

bool equals_literal(PyObject* o, PyObject* literal) {
  if (PyUnicode_CheckExact(o)) return PyUnicode_Compare(o, literal) == 0;
  const int r = PyObject_RichCompareBool(o, literal, Py_EQ);
  if (r < 0) fail();
  return r != 0;
}

// The plural-s candidate of rules 1 and 2, or null when the word already
// ends as a plural, is too short, or never takes a plural s.
Ref plural_candidate(PyObject* w) {
  if (ends_plural(w) || word_length(w) <= 1) return nullptr;
  if (contains(global(g_name_no_plural_s), lower(w))) return nullptr;
  return append_suffix(w, g_s);
}

// The lexicon filter: no lexicon accepts everything, any other object is
// asked once whether it holds the candidate's lower-case form.
void offer(PyObject* result, Py_ssize_t i, Ref candidate, PyObject* lexique) {
  if (!candidate) return;
  if (lexique != Py_None && !contains(lexique, lower(candidate))) return;
  if (PyList_SetItem(result, i, candidate.release()) < 0) fail();
}

Ref py_corriger_phrase_v2(Args& a) {
  PyObject* words = a[0];
  PyObject* tags = a[1];
  PyObject* lexique = a[2];
  if (PyList_GET_SIZE(words) == 0) return Ref::borrow(words);

  // The working list is ours, but caller code can still reach it (through
  // the collector's object list), so every read of it is bounds-checked.
  Ref result = Ref::steal(PyList_GetSlice(words, 0, PyList_GET_SIZE(words)));
  const Py_ssize_t n = PyList_GET_SIZE(result.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Tags are re-read at each position: caller code may have changed the list.
    Ref pos = i < PyList_GET_SIZE(tags) ? Ref::borrow(PyList_GET_ITEM(tags, i)) : Ref::borrow(g_empty);
    const Tag tag(pos);
    Ref curr = list_item(result, i);

    // Rule 1: a noun or adjective right after a plural determiner.
    if (i > 0 && (tag.is_nom() || tag.is_adj())) {
      Ref prev = lower(list_item(result, i - 1));
      if (contains(global(g_name_plur_det), prev)) offer(result, i, plural_candidate(curr), lexique);
    }
    // Rule 2: a noun after a plural determiner and one adjective; it sees
    // what rule 1 has just written at this position.
    if (i > 1 && tag.is_nom() && Tag(list_item(tags, i - 1)).is_adj()) {
      Ref prev2 = lower(list_item(result, i - 2));
      if (contains(global(g_name_plur_det), prev2)) {
        Ref now = list_item(result, i);
        offer(result, i, plural_candidate(now), lexique);
      }
    }
    // Rule 3: a verb ending in "e" right after "ils" or "elles".
    if (i > 0 && tag.is_verb()) {
      Ref prev = lower(list_item(result, i - 1));
      if ((equals_literal(prev, g_ils) || equals_literal(prev, g_elles)) && ends_with_e(curr)) {
        offer(result, i, append_suffix(curr, g_nt), lexique);
      }
    }
  }
  return result;
}

// ------------------------------------------------------------- surface ---

const FunctionSpec kCorrigerP2g = {
    "corriger_p2g",
    py_corriger_p2g,
    {{"ortho", Type::Str},
     {"pos", Type::Str, Default::of("")},
     {"morpho", Type::Dict, Default::none(), true, "dict[str, str] | None"}},
    "str",
    "Correct one predicted spelling from its POS tag and morphological features.\n\n"
    "A homophone told apart by its tag is replaced by the domain data's spelling\n"
    "(the word matched in lower case, the tag exactly); otherwise finite verbs\n"
    "of the third person plural take \"nt\", plural nouns and adjectives an \"s\",\n"
    "feminine forms an \"e\" or \"es\", and a masculine participle in \"ée\" loses\n"
    "its last \"e\". Without `morpho` only the homophone table applies."};

const FunctionSpec kCorrigerPhraseV2 = {
    "corriger_phrase_v2",
    py_corriger_phrase_v2,
    {{"ortho_words", Type::List, {}, false, "list[str]"},
     {"pos_tags", Type::List, {}, false, "list[str]"},
     {"lexique", Type::Any, Default::none(), false, "set[str] | frozenset[str] | None"}},
    "list[str]",
    "Correct the spellings of a sentence from the context of neighbouring words.\n\n"
    "A noun or adjective after a plural determiner, and a noun after a plural\n"
    "determiner and one adjective, take a final \"s\"; a verb ending in \"e\" after\n"
    "\"ils\" or \"elles\" takes \"nt\". With a `lexique`, a proposed form is kept only\n"
    "when the lexicon holds its lower-case form. Returns a new list (the given\n"
    "list itself when it is empty)."};

const FunctionSpec kCorrigerPhrase = {
    "corriger_phrase",
    py_corriger_phrase,
    {{"ortho_words", Type::List, {}, false, "list[str]"},
     {"pos_tags", Type::List, {}, false, "list[str]"},
     {"morpho_features", Type::Dict, {}, false, "dict[str, list[str]]"}},
    "list[str]",
    "Apply `corriger_p2g` to every word of a sentence, with its tag (\"\" when the\n"
    "tags run out) and its features (\"_\" when a feature's list runs out), as an\n"
    "analysis result gives them. Returns a new list."};

PyModuleDef module = module_def(
    "talvero_p2g.correcteur",
    "Rule-based correction of predicted spellings from POS tags, morphology and\n"
    "sentence context, with the domain data's homophones, plural determiners and\n"
    "invariable plurals.");

}  // namespace

PyMODINIT_FUNC PyInit_correcteur() {
  return init_module(module, [](PyObject* m) {
    init_statics();
    // The four accessors, bound in this module as an import of them would.
    static const char* const kAccessors[4] = {"homophones_pos", "determinants_pluriel",
                                              "determinants_singulier", "invariables_pluriel"};
    Ref loader = import("talvero_p2g._chargeur");
    Ref accessors[4];
    for (int k = 0; k < 4; ++k) {
      accessors[k] = getattr_or_null(loader, kAccessors[k]);
      if (!accessors[k]) {
        raise(PyExc_ImportError, "cannot import name '%s' from 'talvero_p2g._chargeur'", kAccessors[k]);
      }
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

    PyObject* globals = PyModule_GetDict(m);
    Py_INCREF(globals);
    g_globals = globals;

    add_function(m, kCorrigerP2g);
    add_function(m, kCorrigerPhraseV2);
    add_function(m, kCorrigerPhrase);
  });
}
