// The stacked bidirectional LSTM of talvero_p2g.moteur_natif as the engine's
// analysis runs it.
#pragma once

#include "packs.h"

namespace talvero::natif {

// `stack.forward(x_seq)` run directly (the caller has found the module's own
// `forward`): the rows may be held in any form; the result is
// the input itself when the stack has no layer.
Sequence bilstm_forward(const State& st, PyObject* stack, Sequence x_seq);

}  // namespace talvero::natif
