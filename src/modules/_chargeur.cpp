// talvero_p2g._chargeur: the one reader of the domain data file. The file is
// parsed on the first accessor call and kept in the module attribute
// `_donnees`; each accessor hands out a new container built from one entry.
// The accessors find `_charger` in the namespace at each call: the module's
// own runs directly, a replaced one is called. Nothing here runs packed:
// each container is built by the interpreter's own constructors and walks
// over whatever the entry is.
#include "py/layer.h"
#include "py/route.h"

using namespace talvero::py;

namespace {

constexpr const char* kMissingFile =
    "Fichier de donnees donnees_p2g.json introuvable. Installez le package complet : pip install "
    "talvero-p2g";

// Every read of a module global goes through the module's namespace at call
// time, as a function's globals do, so that a value assigned from outside
// (`_donnees`, `json`, `resources`, `_charger`) is what the next call sees.
struct State : ModuleState {
  using ModuleState::ModuleState;
  Name donnees{this, "_donnees"};
  Name charger{this, "_charger"};
  Name json{this, "json"};
  Name resources{this, "resources"};
  Name bar{this, "|"};
  Kept own_charger{this};  // our own `_charger`, for the accessors' route
};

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
  Ref exc = call(PyExc_FileNotFoundError, {kMissingFile});
  if (handled) PyException_SetContext(exc, handled.release());
  PyException_SetCause(exc, nullptr);  // also sets __suppress_context__
  // Restore, not SetObject: the context is already the one the handler saw.
  PyErr_Restore(Py_NewRef(PyExc_FileNotFoundError), exc.release(), nullptr);
  fail();
}

Ref load_file(const State& s) {
  // Locating the resource stays outside the handler: its errors are the
  // package-resources facility's own.
  Ref files = getattr(global(s, s.resources), "files");
  Ref ref = call(files, {"talvero_p2g.data"});
  ref = call_method(ref, "joinpath", {"donnees_p2g.json"});
  try {
    Ref text = call_method(ref, "read_text", {}, {{"encoding", "utf-8"}});
    return call(getattr(global(s, s.json), "loads"), {text});
  } catch (const PyErrorSet&) {
    if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_missing_file();
    throw;
  }
}

Ref charger(const State& s) {
  if (global(s, s.donnees).get() == Py_None) {
    Ref data = load_file(s);
    set_global(s, s.donnees, data);
  }
  Ref data = global(s, s.donnees);
  check_return(data, &PyDict_Type, "dict");
  return data;
}

Ref py_charger(const Call& call) { return charger(call.state<State>()); }

// The accessors call the module's `_charger` as it stands at call time.
Ref loaded_data(const State& s) {
  Found f = find_global(s, s.charger, s.own_charger);
  if (f.own()) return charger(s);
  return f.call();
}

Ref entry(const Call& call, const char* key) { return getitem(loaded_data(call.state<State>()), key); }

Ref py_homophones_pos(const Call& call) {
  Ref raw = entry(call, "homophones_pos");
  Ref out = new_dict();
  PyObject* bar = call.state<State>().bar;

  // for k, v in raw.items(), even for a plain dict: any allocation may run a
  // collection whose finalizers change the table, which a walk over borrowed
  // entries would not survive.
  for_each_item(raw, "items", [&](PyObject* key_obj, PyObject* value) {
    Ref key = Ref::steal(PySequence_Tuple(call_method(key_obj, "split", {bar})));
    setitem(out, key, value);
  });
  return out;
}

Ref set_of(const Call& call, const char* key) { return Ref::steal(PySet_New(entry(call, key))); }
Ref frozenset_of(const Call& call, const char* key) { return Ref::steal(PyFrozenSet_New(entry(call, key))); }

Ref py_determinants_pluriel(const Call& c) { return frozenset_of(c, "determinants_pluriel"); }
Ref py_determinants_singulier(const Call& c) { return frozenset_of(c, "determinants_singulier"); }
Ref py_invariables_pluriel(const Call& c) { return frozenset_of(c, "invariables_pluriel"); }
Ref py_voyelles(const Call& c) { return set_of(c, "voyelles"); }
Ref py_consonnes(const Call& c) { return set_of(c, "consonnes"); }
Ref py_semi_voyelles(const Call& c) { return set_of(c, "semi_voyelles"); }
Ref py_nasales(const Call& c) { return set_of(c, "nasales"); }
Ref py_liquides(const Call& c) { return set_of(c, "liquides"); }
Ref py_occlusives(const Call& c) { return set_of(c, "occlusives"); }
Ref py_fricatives(const Call& c) { return set_of(c, "fricatives"); }

// ------------------------------------------------------------- surface ---

const FunctionSpec kCharger = function<py_charger>(
    "_charger", "dict",
    "The parsed domain data file, read and parsed on the first call and shared by\n"
    "every later one (the module attribute `_donnees`).");

const FunctionSpec kHomophonesPos = function<py_homophones_pos>(
    "homophones_pos", "dict[tuple[str, str], str]",
    "New dict of the homophones told apart by their POS tag: each key \"word|TAG\"\n"
    "of the data cut at every \"|\" into a tuple, mapped to the spelling to write.");

const FunctionSpec kDeterminantsPluriel = function<py_determinants_pluriel>(
    "determinants_pluriel", "frozenset[str]", "New frozenset of the plural determiners.");
const FunctionSpec kDeterminantsSingulier = function<py_determinants_singulier>(
    "determinants_singulier", "frozenset[str]", "New frozenset of the singular determiners.");
const FunctionSpec kInvariablesPluriel = function<py_invariables_pluriel>(
    "invariables_pluriel", "frozenset[str]", "New frozenset of the words that never take a plural \"s\".");
const FunctionSpec kVoyelles = function<py_voyelles>("voyelles", "set[str]", "New set of the IPA vowels.");
const FunctionSpec kConsonnes = function<py_consonnes>("consonnes", "set[str]", "New set of the IPA consonants.");
const FunctionSpec kSemiVoyelles =
    function<py_semi_voyelles>("semi_voyelles", "set[str]", "New set of the IPA semivowels.");
const FunctionSpec kNasales = function<py_nasales>("nasales", "set[str]", "New set of the IPA nasals.");
const FunctionSpec kLiquides = function<py_liquides>("liquides", "set[str]", "New set of the IPA liquids.");
const FunctionSpec kOcclusives = function<py_occlusives>("occlusives", "set[str]", "New set of the IPA stops.");
const FunctionSpec kFricatives =
    function<py_fricatives>("fricatives", "set[str]", "New set of the IPA fricatives.");

void exec(PyObject* m, State& s) {
  add_object(m, "json", import("json"));
  add_object(m, "resources", import("importlib.resources"));
  add_object(m, "_donnees", none());
  s.own_charger = make_function(kCharger, m);
  add_object(m, kCharger.name, Ref::borrow(s.own_charger));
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
}

}  // namespace

PyMODINIT_FUNC PyInit__chargeur() {
  return init_module<State, exec>(
      "talvero_p2g._chargeur",
      "The domain data file donnees_p2g.json (phoneme classes, determiners, invariable\n"
      "plurals, homophones by POS), read once per process on first use.");
}
