// talvero_p2g._chargeur: the one reader of the domain data file. The file is
// parsed on the first accessor call and kept in the module attribute
// `_donnees`; each accessor hands out a new container built from one entry.
#include "py/layer.h"

using namespace talvero::py;

namespace {

constexpr const char* kMissingFile =
    "Fichier de donnees donnees_p2g.json introuvable. Installez le package complet : pip install "
    "talvero-p2g";

// The module's namespace, kept for the life of the process. Every read of a
// module global goes through it at call time, as a function's globals do, so
// that a value assigned from outside (`_donnees`, `json`, `resources`,
// `_charger`) is what the next call sees.
PyObject* g_globals = nullptr;
// Our own `_charger` function object, for the identity test of the fast path.
PyObject* g_charger = nullptr;

Ref global(const char* name) { return lookup_global(g_globals, name); }

// FileNotFoundError(message) raised from None: no cause, and the error being
// handled recorded as its context but suppressed.
[[noreturn]] void raise_missing_file() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref handled = Ref::steal_or_null(value);
  Ref exc = call(PyExc_FileNotFoundError, {str(kMissingFile)});
  if (handled) PyException_SetContext(exc, handled.release());
  PyException_SetCause(exc, nullptr);  // also sets __suppress_context__
  // Restore, not SetObject: the context is already the one the handler saw.
  PyErr_Restore(Py_NewRef(PyExc_FileNotFoundError), exc.release(), nullptr);
  fail();
}

Ref load_file() {
  // Locating the resource stays outside the handler: its errors are the
  // package-resources facility's own.
  Ref files = getattr(global("resources"), "files");
  Ref ref = call(files, {str("talvero_p2g.data")});
  ref = call_method(ref, "joinpath", {str("donnees_p2g.json")});
  try {
    Ref text = call_method(ref, "read_text", {}, {{"encoding", str("utf-8")}});
    return call(getattr(global("json"), "loads"), {text});
  } catch (const PyErrorSet&) {
    if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_missing_file();
    throw;
  }
}

Ref charger() {
  if (global("_donnees").get() == Py_None) {
    Ref data = load_file();
    if (PyDict_SetItemString(g_globals, "_donnees", data) < 0) fail();
  }
  Ref data = global("_donnees");
  check_return(data, &PyDict_Type, "dict");
  return data;
}

Ref py_charger(Args&) { return charger(); }

// The accessors call the module's `_charger` as it stands at call time.
Ref loaded_data() {
  Ref f = global("_charger");
  if (f.get() == g_charger) return charger();
  return call(f);
}

Ref entry(const char* key) { return getitem(loaded_data(), key); }

Ref py_homophones_pos(Args&) {
  Ref raw = entry("homophones_pos");
  Ref out = new_dict();
  Ref bar = str("|");

  // for k, v in raw.items(), even for a plain dict: any allocation may run a
  // collection whose finalizers change the table, which a walk over borrowed
  // entries would not survive; the items iterator owns what it hands out and
  // reports the change.
  Ref it = Ref::steal(PyObject_GetIter(call_method(raw, "items")));
  while (Ref item = Ref::steal_or_null(PyIter_Next(it))) {
    std::vector<Ref> kv = unpack(item, 2);
    Ref key_obj = kv[0], value = kv[1];
    Ref key = Ref::steal(PySequence_Tuple(call_method(key_obj, "split", {bar})));
    setitem(out, key, value);
  }
  if (PyErr_Occurred()) fail();
  return out;
}

Ref set_of(const char* key) { return Ref::steal(PySet_New(entry(key))); }
Ref frozenset_of(const char* key) { return Ref::steal(PyFrozenSet_New(entry(key))); }

Ref py_determinants_pluriel(Args&) { return frozenset_of("determinants_pluriel"); }
Ref py_determinants_singulier(Args&) { return frozenset_of("determinants_singulier"); }
Ref py_invariables_pluriel(Args&) { return frozenset_of("invariables_pluriel"); }
Ref py_voyelles(Args&) { return set_of("voyelles"); }
Ref py_consonnes(Args&) { return set_of("consonnes"); }
Ref py_semi_voyelles(Args&) { return set_of("semi_voyelles"); }
Ref py_nasales(Args&) { return set_of("nasales"); }
Ref py_liquides(Args&) { return set_of("liquides"); }
Ref py_occlusives(Args&) { return set_of("occlusives"); }
Ref py_fricatives(Args&) { return set_of("fricatives"); }

// ------------------------------------------------------------- surface ---

const FunctionSpec kCharger = {
    "_charger", py_charger, {}, "dict",
    "The parsed domain data file, read and parsed on the first call and shared by\n"
    "every later one (the module attribute `_donnees`)."};

const FunctionSpec kHomophonesPos = {
    "homophones_pos", py_homophones_pos, {}, "dict[tuple[str, str], str]",
    "New dict of the homophones told apart by their POS tag: each key \"word|TAG\"\n"
    "of the data cut at every \"|\" into a tuple, mapped to the spelling to write."};

const FunctionSpec kDeterminantsPluriel = {"determinants_pluriel", py_determinants_pluriel, {},
                                           "frozenset[str]", "New frozenset of the plural determiners."};
const FunctionSpec kDeterminantsSingulier = {"determinants_singulier", py_determinants_singulier, {},
                                             "frozenset[str]", "New frozenset of the singular determiners."};
const FunctionSpec kInvariablesPluriel = {"invariables_pluriel", py_invariables_pluriel, {}, "frozenset[str]",
                                          "New frozenset of the words that never take a plural \"s\"."};
const FunctionSpec kVoyelles = {"voyelles", py_voyelles, {}, "set[str]", "New set of the IPA vowels."};
const FunctionSpec kConsonnes = {"consonnes", py_consonnes, {}, "set[str]", "New set of the IPA consonants."};
const FunctionSpec kSemiVoyelles = {"semi_voyelles", py_semi_voyelles, {}, "set[str]",
                                    "New set of the IPA semivowels."};
const FunctionSpec kNasales = {"nasales", py_nasales, {}, "set[str]", "New set of the IPA nasals."};
const FunctionSpec kLiquides = {"liquides", py_liquides, {}, "set[str]", "New set of the IPA liquids."};
const FunctionSpec kOcclusives = {"occlusives", py_occlusives, {}, "set[str]", "New set of the IPA stops."};
const FunctionSpec kFricatives = {"fricatives", py_fricatives, {}, "set[str]",
                                  "New set of the IPA fricatives."};

PyModuleDef module = module_def(
    "talvero_p2g._chargeur",
    "The domain data file donnees_p2g.json (phoneme classes, determiners, invariable\n"
    "plurals, homophones by POS), read once per process on first use.");

}  // namespace

PyMODINIT_FUNC PyInit__chargeur() {
  return init_module(module, [](PyObject* m) {
    add_object(m, "json", import("json"));
    add_object(m, "resources", import("importlib.resources"));
    add_object(m, "_donnees", none());
    g_globals = Ref::borrow(PyModule_GetDict(m)).release();
    Ref charger_fn = make_function(kCharger, module_name(m).c_str());
    g_charger = charger_fn.new_ref();
    add_object(m, kCharger.name, charger_fn);
    add_function(m, kHomophonesPos);
    add_function(m, kDeterminantsPluriel);
    add_function(m, kDeterminantsSingulier);
    add_function(m, kInvariablesPluriel);
    add_function(m, kVoyelles);
    add_function(m, kConsonnes);
    add_function(m, kSemiVoyelles);
    add_function(m, kNasales);
    add_function(m, kLiquides);
    add_function(m, kOcclusives);
    add_function(m, kFricatives);
  });
}
