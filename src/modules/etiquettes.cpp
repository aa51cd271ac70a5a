// talvero_p2g.utils.etiquettes: grapheme labels, one per IPA code point, and
// the spelling they rebuild.
#include "py/labels.h"
#include "py/layer.h"

using namespace talvero::py;

namespace {

constexpr Py_UCS4 kSilentMark = 0x00B0;   // "°" follows a silent letter
constexpr Py_UCS4 kVariantMark = 0x00B2;  // "²" tags a diacritic variant

Ref clean_grapheme(PyObject* gr) {
  StrView v(gr);
  Py_ssize_t kept = 0;
  for (Py_ssize_t i = 0; i < v.len; ++i) kept += (v[i] != kSilentMark && v[i] != kVariantMark);
  if (kept == v.len) return Ref::borrow(gr);
  std::u32string out;
  out.reserve(static_cast<size_t>(kept));
  for (Py_ssize_t i = 0; i < v.len; ++i) {
    if (v[i] != kSilentMark && v[i] != kVariantMark) out.push_back(v[i]);
  }
  return str(out);
}

Ref py_clean_grapheme(Args& a) { return clean_grapheme(a[0]); }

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

Ref py_labels_from_p2g_alignment(Args& a) {
  const Py_ssize_t n_chars = PyUnicode_GET_LENGTH(a[0]);
  PyObject* dec_ph = a[1];
  PyObject* dec_gr = a[2];
  Ref cont = str("_CONT");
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

Ref py_reconstruct_ortho(Args& a) { return reconstruct_ortho_list(a[0]); }

// ------------------------------------------------------------- surface ---

const FunctionSpec kCleanGrapheme = {
    "_clean_grapheme", py_clean_grapheme, {{"gr", Type::Str}}, "str",
    "Return `gr` without its grapheme markers: every \"°\" (silent letter) and \"²\"\n"
    "(diacritic variant) removed, nothing else changed."};

const FunctionSpec kLabelsFromAlignment = {
    "labels_from_p2g_alignment",
    py_labels_from_p2g_alignment,
    {{"phone_str", Type::Str}, {"dec_ph", Type::List}, {"dec_gr", Type::List}},
    "list[str]",
    "One grapheme label per code point of `phone_str`.\n\n"
    "The cleaned grapheme of each aligned phoneme goes on the phoneme's first code\n"
    "point, \"_CONT\" on its further code points and on every code point past the\n"
    "last phoneme. Returns a new list."};

const FunctionSpec kReconstructOrtho = {
    "reconstruct_ortho", py_reconstruct_ortho, {{"labels", Type::List}}, "str",
    "The spelling written by `labels`: every label except \"_CONT\" and \"<PAD>\",\n"
    "joined in order."};

PyModuleDef module = module_def(
    "talvero_p2g.utils.etiquettes",
    "Grapheme labels: the per-IPA-character targets of the P2G task and the spelling\n"
    "they rebuild.");

}  // namespace

PyMODINIT_FUNC PyInit_etiquettes() {
  return init_module(module, [](PyObject* m) {
    add_object(m, "_CONT", str("_CONT"));
    add_function(m, kCleanGrapheme);
    add_function(m, kLabelsFromAlignment);
    add_function(m, kReconstructOrtho);
  });
}
