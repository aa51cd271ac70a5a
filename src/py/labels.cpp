/*
 * Builds the spelling by copying each kept label into a fresh list, then joining that list with an
 * empty separator.
 */
#include "py/labels.h"

namespace talvero::py {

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
