// Grapheme labels as interpreter strings: the body of `reconstruct_ortho`,
// which the engines also run directly while the `reconstruct_ortho` they
// find is etiquettes' own function, the one they imported.
#pragma once

#include "py/layer.h"

namespace talvero::py {

// The spelling from a list of labels: every label that is `!= "_CONT"` and
// then `!= "<PAD>"`, joined. An exact str is compared by its text, any other
// item by its own `!=`. `labels` must be a list; items may change under a
// custom __ne__, so the length is read afresh at each step.
Ref reconstruct_ortho_list(PyObject* labels);

}  // namespace talvero::py
