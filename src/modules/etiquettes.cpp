// talvero_p2g.utils.etiquettes: grapheme labels, one per IPA code point, and
// the spelling they rebuild.
//
// Packed here, item by item: an aligned phoneme that is a str and iterates as
// str does is counted by its length, and a label that is an exact str is
// compared by its text (py/labels.h). Any other phoneme is iterated, and any
// other label compared by its own `!=`, where and as often as the reading
// does.
#include "core/graphemes.h"
#include "py/labels.h"
#include "py/layer.h"

using namespace talvero::py;
namespace core = talvero::core;

namespace {

struct State : ModuleState {
  using ModuleState::ModuleState;
  Name cont{this, "_CONT"};
};

// The markers and their removal are defined once, for the aligner that
// writes them and for the labels made of its graphemes. A str without
// markers comes back as itself.
Ref clean_grapheme(PyObject* gr) {
  StrView v(gr);
  Py_ssize_t i = 0;
  while (i < v.len && !core::is_grapheme_marker(v[i])) ++i;
  if (i == v.len) return Ref::borrow(gr);
  return str(core::clean_grapheme(to_u32(gr)));
}

struct CleanGraphemeArgs {
  Arg gr;
};

Ref py_clean_grapheme(const Call&, const CleanGraphemeArgs& a) { return clean_grapheme(a.gr); }

// Number of code points of an aligned phoneme: its length for a str, the
// number of items otherwise (anything iterable is walked as it comes).
Py_ssize_t phoneme_length(PyObject* phoneme) {
  if (PyUnicode_Check(phoneme) && Py_TYPE(phoneme)->tp_iter == PyUnicode_Type.tp_iter) {
    return PyUnicode_GET_LENGTH(phoneme);
  }
  Ref it = Ref::steal(PyObject_GetIter(phoneme));
  Py_ssize_t n = 0;
  while (true) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) fail();
      break;
    }
    Py_DECREF(item);
    ++n;
  }
  return n;
}

struct LabelsFromAlignmentArgs {
  Arg phone_str, dec_ph, dec_gr;
};

Ref py_labels_from_p2g_alignment(const Call& call, const LabelsFromAlignmentArgs& a) {
  const Py_ssize_t n_chars = PyUnicode_GET_LENGTH(a.phone_str);
  PyObject* dec_ph = a.dec_ph;
  PyObject* dec_gr = a.dec_gr;
  PyObject* cont = call.state<State>().cont;
  Ref labels = new_list();
  Py_ssize_t ph_idx = 0, char_idx = 0;
  while (char_idx < n_chars) {
    // Lengths are read afresh: iterating an odd phoneme may run caller code.
    if (ph_idx >= PyList_GET_SIZE(dec_ph)) {
      list_append(labels, cont);
      ++char_idx;
      continue;
    }
    Ref phoneme = Ref::borrow(PyList_GET_ITEM(dec_ph, ph_idx));
    if (ph_idx >= PyList_GET_SIZE(dec_gr)) raise(PyExc_IndexError, "list index out of range");
    Ref gr = Ref::borrow(PyList_GET_ITEM(dec_gr, ph_idx));
    if (!PyUnicode_CheckExact(gr.get())) raise_arg_type("gr", &PyUnicode_Type, gr);
    Ref grapheme = clean_grapheme(gr);
    const Py_ssize_t n = phoneme_length(phoneme);
    list_append(labels, grapheme);
    ++char_idx;
    for (Py_ssize_t k = 1; k < n; ++k) {
      if (char_idx < n_chars) {
        list_append(labels, cont);
        ++char_idx;
      }
    }
    ++ph_idx;
  }
  return labels;
}

struct ReconstructOrthoArgs {
  Arg labels;
};

Ref py_reconstruct_ortho(const Call&, const ReconstructOrthoArgs& a) { return reconstruct_ortho_list(a.labels); }

// ------------------------------------------------------------- surface ---

const FunctionSpec kCleanGrapheme = function<py_clean_grapheme>(
    "_clean_grapheme", {{&CleanGraphemeArgs::gr, {"gr", Type::Str}}}, "str",
    "Return `gr` without its grapheme markers: every \"°\" (silent letter) and \"²\"\n"
    "(diacritic variant) removed, nothing else changed.");

const FunctionSpec kLabelsFromAlignment = function<py_labels_from_p2g_alignment>(
    "labels_from_p2g_alignment",
    {{&LabelsFromAlignmentArgs::phone_str, {"phone_str", Type::Str}},
     {&LabelsFromAlignmentArgs::dec_ph, {"dec_ph", Type::List}},
     {&LabelsFromAlignmentArgs::dec_gr, {"dec_gr", Type::List}}},
    "list[str]",
    "One grapheme label per code point of `phone_str`.\n\n"
    "The cleaned grapheme of each aligned phoneme goes on the phoneme's first code\n"
    "point, \"_CONT\" on its further code points and on every code point past the\n"
    "last phoneme. Returns a new list.");

const FunctionSpec kReconstructOrtho = function<py_reconstruct_ortho>(
    "reconstruct_ortho", {{&ReconstructOrthoArgs::labels, {"labels", Type::List}}}, "str",
    "The spelling written by `labels`: every label except \"_CONT\" and \"<PAD>\",\n"
    "joined in order.");

void exec(PyObject* m, State& s) {
  add_object(m, "_CONT", Ref::borrow(s.cont));
  add_function(m, kCleanGrapheme);
  add_function(m, kLabelsFromAlignment);
  add_function(m, kReconstructOrtho);
}

}  // namespace

PyMODINIT_FUNC PyInit_etiquettes() {
  return init_module<State, exec>(
      "talvero_p2g.utils.etiquettes",
      "Grapheme labels: the per-IPA-character targets of the P2G task and the spelling\n"
      "they rebuild.");
}
