#include "py/labels.h"

namespace talvero::py {

namespace {

// Whether a label differs from `literal` as the interpreter's != says: an
// exact str by its text, anything else by its own comparison.
bool differs(PyObject* item, const char* literal) {
  if (PyUnicode_CheckExact(item)) return PyUnicode_CompareWithASCIIString(item, literal) != 0;
  Ref lit = str(literal);
  int r = PyObject_RichCompareBool(item, lit, Py_NE);
  if (r < 0) fail();
  return r != 0;
}

}  // namespace

Ref reconstruct_ortho_list(PyObject* labels) {
  Ref kept = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(labels, i));
    if (differs(item, "_CONT") && differs(item, "<PAD>")) list_append(kept, item);
  }
  Ref empty = str("");
  return Ref::steal(PyUnicode_Join(empty, kept));
}

}  // namespace talvero::py
