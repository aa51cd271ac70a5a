// talvero_p2g.utils.ipa: an IPA string cut into phonemes (a base code point
// and the combining marks after it), and the vowel, consonant and semivowel
// tests over the phoneme classes of the domain data.
//
// `iter_phonemes` finds `unicodedata` and its `category` for each code point
// until both are the interpreter's own; from then on no code of the caller
// can run, and the kept answers of that category serve the rest of the
// string (py/phonemes.h). `est_voyelle` finds `_base_character`: own, it runs
// directly; replaced, it is called. Packed here: those kept answers, and a
// category value that is an exact str, read by its first code point; any
// other value answers through its own `startswith`. The phoneme classes are
// always asked with `in`.
#include "py/layer.h"
#include "py/phonemes.h"
#include "py/route.h"

using namespace talvero::py;

namespace {

struct State : ModuleState {
  using ModuleState::ModuleState;
  // Module globals the functions read at call time, as their Python reading
  // would, so a caller may replace them.
  Name unicodedata{this, "unicodedata"};
  Name voyelles{this, "_VOYELLES"};
  Name consonnes{this, "_CONSONNES"};
  Name semi_voyelles{this, "_SEMI_VOYELLES"};
  Name base_character{this, "_base_character"};
  Name category{this, "category"};
  Name startswith{this, "startswith"};
  Name mark_prefix{this, "M"};
  Kept own_unicodedata{this};
  Kept own_category{this};
  Kept own_base_character{this};
  MarkTable marks;  // the own category's answers
};

// Whether a category value begins with "M", by the value's own startswith
// when it is not a plain str.
bool is_mark_category(const State& st, PyObject* cat) {
  if (PyUnicode_CheckExact(cat)) {
    return PyUnicode_GET_LENGTH(cat) > 0 && PyUnicode_READ_CHAR(cat, 0) == 'M';
  }
  return truthy(Ref::steal(PyObject_CallMethodOneArg(cat, st.startswith, st.mark_prefix)));
}

// `unicodedata.category(ch).startswith("M")` with whatever `unicodedata` is.
bool asked_is_mark(const State& st, PyObject* unicodedata, Py_UCS4 ch) {
  Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
  Ref category = getattr(unicodedata, st.category);
  return is_mark_category(st, call(category, {one}));
}

struct IterPhonemesArgs {
  Arg ipa;
};

Ref py_iter_phonemes(const Call& call, const IterPhonemesArgs& a) {
  State& st = call.state<State>();
  PyObject* ipa = a.ipa;
  Ref phonemes = new_list();
  // `unicodedata.category(ch)` is read for every code point. Once it is the
  // interpreter's own, no code of the caller can run any more, so it stays
  // so and the kept answers serve the rest of the string.
  bool own = false;
  auto is_mark = [&](size_t i) {
    const Py_UCS4 ch = PyUnicode_READ_CHAR(ipa, static_cast<Py_ssize_t>(i));
    if (!own) {
      Found found = find_global(st, st.unicodedata, st.own_unicodedata);
      own = found.own() && own_category(found.object(), st.category, st.own_category);
      if (!own) return asked_is_mark(st, found.object(), ch);
    }
    return st.marks.is_mark(st.own_category, ch);
  };
  // The str cannot change, whatever a caller's category function does.
  for_each_phoneme(static_cast<size_t>(PyUnicode_GET_LENGTH(ipa)), is_mark, [&](size_t start, size_t end) {
    list_append(phonemes, Ref::steal(PyUnicode_Substring(ipa, static_cast<Py_ssize_t>(start),
                                                         static_cast<Py_ssize_t>(end))));
  });
  return phonemes;
}

Ref base_character(PyObject* phoneme) {
  if (PyUnicode_GET_LENGTH(phoneme) == 0) return none();
  return Ref::steal(PyUnicode_Substring(phoneme, 0, 1));
}

struct PhonemeArgs {
  Arg phoneme;
};

Ref py_base_character(const Call&, const PhonemeArgs& a) { return base_character(a.phoneme); }

bool member(const State& st, PyObject* item, PyObject* class_name) {
  const int r = PySequence_Contains(global(st, class_name), item);
  if (r < 0) fail();
  return r != 0;
}

Ref py_est_voyelle(const Call& call, const PhonemeArgs& a) {
  const State& st = call.state<State>();
  PyObject* phoneme = a.phoneme;
  if (PyUnicode_GET_LENGTH(phoneme) == 0) return boolean(false);
  if (member(st, phoneme, st.voyelles)) return boolean(true);
  Found f = find_global(st, st.base_character, st.own_base_character);
  Ref base = f.own() ? base_character(phoneme) : f.call({phoneme});
  return boolean(member(st, base, st.voyelles));
}

Ref py_est_consonne(const Call& call, const PhonemeArgs& a) {
  const State& st = call.state<State>();
  if (PyUnicode_GET_LENGTH(a.phoneme) == 0) return boolean(false);
  return boolean(member(st, a.phoneme, st.consonnes));
}

Ref py_est_semi_voyelle(const Call& call, const PhonemeArgs& a) {
  const State& st = call.state<State>();
  if (PyUnicode_GET_LENGTH(a.phoneme) == 0) return boolean(false);
  return boolean(member(st, a.phoneme, st.semi_voyelles));
}

// ------------------------------------------------------------- surface ---

const FunctionSpec kIterPhonemes = function<py_iter_phonemes>(
    "iter_phonemes", {{&IterPhonemesArgs::ipa, {"ipa", Type::Str}}}, "list[str]",
    "Itère sur les phonèmes d'une chaîne IPA, en regroupant les combining marks.");

const FunctionSpec kBaseCharacter = function<py_base_character>(
    "_base_character", {{&PhonemeArgs::phoneme, {"phoneme", Type::Str}}}, "str | None",
    "The first code point of `phoneme`, or None for the empty string.");

const FunctionSpec kEstVoyelle = function<py_est_voyelle>(
    "est_voyelle", {{&PhonemeArgs::phoneme, {"phoneme", Type::Str}}}, "bool",
    "Whether `phoneme` is a vowel: itself, or else its base character, is one of\n"
    "the vowels of the domain data.");

const FunctionSpec kEstConsonne = function<py_est_consonne>(
    "est_consonne", {{&PhonemeArgs::phoneme, {"phoneme", Type::Str}}}, "bool",
    "Whether `phoneme`, exactly as written, is one of the consonants of the domain\n"
    "data.");

const FunctionSpec kEstSemiVoyelle = function<py_est_semi_voyelle>(
    "est_semi_voyelle", {{&PhonemeArgs::phoneme, {"phoneme", Type::Str}}}, "bool",
    "Whether `phoneme`, exactly as written, is one of the semivowels of the domain\n"
    "data.");

// The phoneme-class accessors of the loader, in the order they are called,
// with the names this module binds them to.
const char* const kLoaders[][2] = {
    {"voyelles", "_load_voyelles"},           {"consonnes", "_load_consonnes"},
    {"semi_voyelles", "_load_semi_voyelles"}, {"nasales", "_load_nasales"},
    {"liquides", "_load_liquides"},           {"occlusives", "_load_occlusives"},
    {"fricatives", "_load_fricatives"},
};

void exec(PyObject* m, State& st) {
  Ref unicodedata = import("unicodedata");
  add_object(m, "unicodedata", unicodedata);

  Ref loaders[7];
  for (int i = 0; i < 7; ++i) {
    loaders[i] = import_from("talvero_p2g._chargeur", kLoaders[i][0]);
    add_object(m, kLoaders[i][1], loaders[i]);
  }
  // All seven are called, in order, even though only the first three are
  // kept: a data file without one of the classes fails the import.
  Ref classes[7];
  for (int i = 0; i < 7; ++i) classes[i] = call(loaders[i]);
  add_object(m, "_VOYELLES", classes[0]);
  add_object(m, "_CONSONNES", classes[1]);
  add_object(m, "_SEMI_VOYELLES", classes[2]);

  add_function(m, kIterPhonemes);
  st.own_base_character = add_function(m, kBaseCharacter);
  add_function(m, kEstVoyelle);
  add_function(m, kEstConsonne);
  add_function(m, kEstSemiVoyelle);

  st.own_unicodedata = unicodedata;
  st.own_category = getattr(unicodedata, st.category);
}

}  // namespace

PyMODINIT_FUNC PyInit_ipa() {
  return init_module<State, exec>(
      "talvero_p2g.utils.ipa",
      "IPA strings cut into phonemes, and phonemes classed as vowels, consonants or\n"
      "semivowels.");
}
