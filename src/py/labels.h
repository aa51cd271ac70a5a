// Grapheme labels as interpreter strings: the rebuilding of a spelling that
// `reconstruct_ortho` offers, shared with the engines' direct route.
#pragma once

#include "py/layer.h"

namespace talvero::py {

// The spelling from a list of labels: every label but "_CONT" and "<PAD>"
// (string equality, by the interpreter's == for non-str items), joined.
// `labels` must be a list; items may change under a custom __ne__, so the
// length is read afresh at each step.
Ref reconstruct_ortho_list(PyObject* labels);

}  // namespace talvero::py
