// talvero_p2g.utils.ipa: an IPA string cut into phonemes (a base code point
// and the combining marks after it), and the vowel, consonant and semivowel
// tests over the phoneme classes of the domain data.
#include <cstdint>
#include <memory>

#include "py/layer.h"

using namespace talvero::py;

namespace {

// The module's namespace (for globals read at call time, as a function body
// reads them) and the objects the fast paths compare against. All kept for
// the life of the process.
PyObject* g_globals = nullptr;
PyObject* g_category = nullptr;  // unicodedata.category as imported
PyObject* g_base_character = nullptr;

Ref global(const char* name) { return lookup_global(g_globals, name); }

// Whether a category string begins with "M", by the value's own startswith
// when it is not a plain str.
bool is_mark_category(PyObject* cat) {
  if (PyUnicode_CheckExact(cat)) {
    return PyUnicode_GET_LENGTH(cat) > 0 && PyUnicode_READ_CHAR(cat, 0) == 'M';
  }
  return truthy(call_method(cat, "startswith", {str("M")}));
}

bool call_is_mark(PyObject* category, Py_UCS4 ch) {
  Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
  return is_mark_category(call(category, {one}));
}

// The interpreter's own category function always answers the same for a code
// point, so its answers are kept: one byte per code point, in pages made on
// first use (0 not asked yet, 1 mark, 2 not a mark).
class MarkCache {
 public:
  bool is_mark(Py_UCS4 ch) {
    std::unique_ptr<uint8_t[]>& page = pages_[ch >> 8];
    if (!page) page = std::make_unique<uint8_t[]>(256);  // zero-filled
    uint8_t& slot = page[ch & 0xFF];
    if (slot == 0) slot = call_is_mark(g_category, ch) ? 1 : 2;
    return slot == 1;
  }

 private:
  std::unique_ptr<uint8_t[]> pages_[(0x10FFFF >> 8) + 1];
};

MarkCache* g_marks = nullptr;

Ref py_iter_phonemes(Args& a) {
  PyObject* ipa = a[0];
  Ref phonemes = new_list();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(ipa);
  if (n == 0) return phonemes;
  Ref category = getattr(global("unicodedata"), "category");
  const bool own = category.get() == g_category;
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Read afresh: a replaced category function may run any code, but it
    // cannot change a str.
    const Py_UCS4 ch = PyUnicode_READ_CHAR(ipa, i);
    const bool mark = own ? g_marks->is_mark(ch) : call_is_mark(category, ch);
    if (!mark && i > start) {
      list_append(phonemes, Ref::steal(PyUnicode_Substring(ipa, start, i)));
      start = i;
    }
  }
  list_append(phonemes, Ref::steal(PyUnicode_Substring(ipa, start, n)));
  return phonemes;
}

Ref base_character(PyObject* phoneme) {
  if (PyUnicode_GET_LENGTH(phoneme) == 0) return none();
  return Ref::steal(PyUnicode_Substring(phoneme, 0, 1));
}

Ref py_base_character(Args& a) { return base_character(a[0]); }

bool member(PyObject* item, const char* class_name) {
  const int r = PySequence_Contains(global(class_name), item);
  if (r < 0) fail();
  return r != 0;
}

Ref py_est_voyelle(Args& a) {
  PyObject* phoneme = a[0];
  if (PyUnicode_GET_LENGTH(phoneme) == 0) return boolean(false);
  if (member(phoneme, "_VOYELLES")) return boolean(true);
  Ref f = global("_base_character");
  Ref base = f.get() == g_base_character ? base_character(phoneme) : call(f, {phoneme});
  return boolean(member(base, "_VOYELLES"));
}

Ref py_est_consonne(Args& a) {
  if (PyUnicode_GET_LENGTH(a[0]) == 0) return boolean(false);
  return boolean(member(a[0], "_CONSONNES"));
}

Ref py_est_semi_voyelle(Args& a) {
  if (PyUnicode_GET_LENGTH(a[0]) == 0) return boolean(false);
  return boolean(member(a[0], "_SEMI_VOYELLES"));
}

// ------------------------------------------------------------- surface ---

const FunctionSpec kIterPhonemes = {
    "iter_phonemes", py_iter_phonemes, {{"ipa", Type::Str}}, "list[str]",
    "Itère sur les phonèmes d'une chaîne IPA, en regroupant les combining marks."};

const FunctionSpec kBaseCharacter = {
    "_base_character", py_base_character, {{"phoneme", Type::Str}}, "str | None",
    "The first code point of `phoneme`, or None for the empty string."};

const FunctionSpec kEstVoyelle = {
    "est_voyelle", py_est_voyelle, {{"phoneme", Type::Str}}, "bool",
    "Whether `phoneme` is a vowel: itself, or else its base character, is one of\n"
    "the vowels of the domain data."};

const FunctionSpec kEstConsonne = {
    "est_consonne", py_est_consonne, {{"phoneme", Type::Str}}, "bool",
    "Whether `phoneme`, exactly as written, is one of the consonants of the domain\n"
    "data."};

const FunctionSpec kEstSemiVoyelle = {
    "est_semi_voyelle", py_est_semi_voyelle, {{"phoneme", Type::Str}}, "bool",
    "Whether `phoneme`, exactly as written, is one of the semivowels of the domain\n"
    "data."};

// The phoneme-class accessors of the loader, in the order they are called.
const char* const kLoaders[][2] = {
    {"voyelles", "_load_voyelles"},     {"consonnes", "_load_consonnes"},
    {"semi_voyelles", "_load_semi_voyelles"}, {"nasales", "_load_nasales"},
    {"liquides", "_load_liquides"},     {"occlusives", "_load_occlusives"},
    {"fricatives", "_load_fricatives"},
};

PyModuleDef module = module_def(
    "talvero_p2g.utils.ipa",
    "IPA strings cut into phonemes, and phonemes classed as vowels, consonants or\n"
    "semivowels.");

}  // namespace

PyMODINIT_FUNC PyInit_ipa() {
  return init_module(module, [](PyObject* m) {
    Ref unicodedata = import("unicodedata");
    add_object(m, "unicodedata", unicodedata);

    Ref chargeur = import("talvero_p2g._chargeur");
    Ref loaders[7];
    for (int i = 0; i < 7; ++i) {
      loaders[i] = Ref::steal_or_null(PyObject_GetAttrString(chargeur, kLoaders[i][0]));
      if (!loaders[i]) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        raise(PyExc_ImportError, "cannot import name '%s' from 'talvero_p2g._chargeur'", kLoaders[i][0]);
      }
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
    Ref base_fn = make_function(kBaseCharacter, m);
    add_object(m, kBaseCharacter.name, base_fn);
    add_function(m, kEstVoyelle);
    add_function(m, kEstConsonne);
    add_function(m, kEstSemiVoyelle);

    g_category = getattr(unicodedata, "category").release();
    g_base_character = base_fn.release();
    if (!g_marks) g_marks = new MarkCache();
    g_globals = Ref::borrow(PyModule_GetDict(m)).release();
  });
}
