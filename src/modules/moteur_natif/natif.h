// talvero_p2g.moteur_natif: what the files of the native engine share.
//
// The engine runs the network on the interpreter's lists and numbers as its
// Python surface shows them. Every function makes the look-ups that its
// Python definition makes, where that definition makes them (a module global
// such as `_dot` or `reconstruct_ortho`, an attribute of the engine, a cell's
// `forward`), and a unit of work (a token, a character position, a word, one
// step of an LSTM) chooses its route from them as py/route.h tells. Here the
// data are packed while every tensor found is the very list that was packed
// into contiguous copies (packs.h), with the same rows (the numbers inside
// the rows are taken to stay as loaded); a packed unit runs the kernels of
// core/lstm_kernels.h on those copies. Both routes give the same numbers to
// the last bit: every sum from 0.0 in index order, each product rounded
// before it is added.
#pragma once

#include <initializer_list>

#include "py/engine_common.h"
#include "py/layer.h"
#include "py/model_files.h"
#include "py/route.h"

namespace talvero::natif {

using namespace talvero::py;

// The names the native engine shares with the array engine are ModelNames.
struct State : EngineState, ModelNames {
  explicit State(PyObject* module) : EngineState(module), ModelNames(this) {}

  // Module globals, read when the Python definitions read them.
  Name dot{this, "_dot"};
  Name add{this, "_add"};
  Name mul{this, "_mul"};
  Name matvec{this, "_matvec"};
  Name argmax{this, "_argmax"};
  Name lstm_cell{this, "_LSTMCell"};
  Name bilstm{this, "_BiLSTM"};
  Name math{this, "math"};
  Name exp{this, "exp"};

  // A key of `config`.
  Name word_hidden_dim{this, "word_hidden_dim"};

  // Constants.
  Kept five_hundred{this, flt(500.0)};
  Kept minus_five_hundred{this, flt(-500.0)};
  Kept float_zero{this, flt(0.0)};
  Kept int_one{this, integer(1)};
  Kept two{this, integer(2)};
  Kept three{this, integer(3)};

  // The library's own collaborators, set in exec.
  Kept own_dot{this};
  Kept own_add{this};
  Kept own_mul{this};
  Kept own_sigmoid{this};
  Kept own_tanh{this};
  Kept own_matvec{this};
  Kept own_argmax{this};
  Kept cell_type{this};
  Kept bilstm_type{this};
  Kept engine_type{this};
  Kept own_cell_forward{this};
  Kept own_bilstm_forward{this};
  Kept own_get{this};
  Kept own_build_lstm{this};
  Kept own_build_model{this};
  Kept own_linear{this};
  Kept own_encode{this};
};

// ------------------------------------------------- list arithmetic ---
// list_arithmetic.cpp

enum class ListFn { Dot, Add, Mul, Sigmoid, Tanh, Matvec, Argmax };

// The module global of a list function, as a bare name in the module's code
// finds it now.
Found find_list_fn(const State& st, ListFn f);
// `f(a[, b])` with what the lookup found: the function's own body (with its
// argument tests) while it is the module's own, else a call.
Ref call_list_fn(const State& st, ListFn f, const Found& found, PyObject* a, PyObject* b = nullptr);
// Whether each of these module globals is still the module's own function.
bool own_list_fns(const State& st, std::initializer_list<ListFn> fns);

// The bodies, for arguments already tested.
Ref list_argmax(PyObject* x);
// `_add(_matvec(weight, x), bias)`, the body of the engine's `_linear`, with
// the argument tests of that method.
Ref linear_own(const State& st, PyObject* x, PyObject* weight, PyObject* bias);

// math.exp of a number, the module's `math` asked only where the C library's
// result says that math.exp would refuse it (so the error is math's own).
double py_exp(const State& st, PyObject* x);

// A number that converts to a double with no rounding: an exact float, or an
// int or bool of magnitude at most 2**53.
bool exact_double(PyObject* o, double* out);

[[noreturn]] void index_error();

void register_list_functions(PyObject* module, State& st);

// ------------------------------------------------------------ classes ---

// lstm.cpp: `_LSTMCell` and `_BiLSTM`.
void register_lstm_classes(PyObject* module, State& st);
// engine.cpp: `PureInferenceEngine`.
void register_engine(PyObject* module, State& st);

}  // namespace talvero::natif
