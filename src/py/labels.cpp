#include "py/labels.h"

namespace talvero::py {

namespace {

// -1 error, 0 keep, 1 drop.
bool differs(PyObject* item, const char* literal) {
  if (PyUnicode_CheckExact(item)) return PyUnicode_CompareWithASCIIString(item, literal) != 0;
  Ref lit = str(literal);
  int r = PyObject_RichCompareBool(item, lit, Py_NE);
  if (r < 0) fail();
  return r != 0;
}

}  // namespace

bool is_dropped_label(PyObject* label) {
  return PyUnicode_CheckExact(label) && (PyUnicode_CompareWithASCIIString(label, "_CONT") == 0 ||
                                         PyUnicode_CompareWithASCIIString(label, "<PAD>") == 0);
}

Ref reconstruct_ortho_list(PyObject* labels) {
  Ref kept = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(labels, i));
    if (differs(item, "_CONT") && differs(item, "<PAD>")) list_append(kept, item);
  }
  Ref empty = str("");
  return Ref::steal(PyUnicode_Join(empty, kept));
}

Ref reconstruct_ortho_strs(PyObject* const* labels, size_t n) {
  Ref kept = new_list();
  for (size_t i = 0; i < n; ++i) {
    if (!is_dropped_label(labels[i])) list_append(kept, labels[i]);
  }
  Ref empty = str("");
  return Ref::steal(PyUnicode_Join(empty, kept));
}

}  // namespace talvero::py
