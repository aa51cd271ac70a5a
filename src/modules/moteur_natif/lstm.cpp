// `_LSTMCell` and `_BiLSTM` of talvero_p2g.moteur_natif: one direction of one
// LSTM layer over plain lists, and a stack of bidirectional layers.
//
// `_BiLSTM.forward` makes the look-ups of its Python definition: the stack's
// layer count once, each layer's hidden size and cells, and for every step
// `cell.forward` (and, in the module's own `forward`, the cell's hidden size
// and four tensors). Each step chooses its route from them (py/route.h): it
// runs packed while the `forward` found and the list functions are own and
// the hidden size and tensors found are the cell's packed ones; from the
// first step that is not, the direction goes on literally from the state
// reached.
#include "lstm.h"

#include <optional>

namespace talvero::natif {

namespace {

// ------------------------------------------------------------ one step ---

// What one `cell.forward(x, h, c)` looks up on the cell, each at most once:
// the method, then (in the module's own method) the hidden size and the four
// tensors. The packed route takes them ahead of its step; a literal step
// reads those still missing where the Python definition reads them.
struct CellStep {
  explicit CellStep(PyObject* c) : cell(c) {}
  PyObject* cell;
  std::optional<Found> forward;
  Ref hidden, w_ih, b_ih, w_hh, b_hh;

  const Found& method(const State& st) {
    if (!forward) forward = find_attribute(cell, st.forward, st.own_cell_forward);
    return *forward;
  }
  PyObject* fetch(Ref& slot, PyObject* name) {
    if (!slot) slot = getattr(cell, name);
    return slot.get();
  }
  // `self.name` as an argument of call_global, read in its turn.
  auto read(Ref& slot, PyObject* name) {
    return [this, &slot, name] { return Ref::borrow(fetch(slot, name)); };
  }
};

Ref times(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }

// `name(a)` and `name(a, b)` of a list function, as the interpreter evaluates
// a call of a module global: the global is read first, then the arguments
// from left to right, then the call is made. A nested call given as a
// callable thus reads its global where the Python line reads it, whatever
// order the C++ statements around it are in.
template <class A>
Ref call_global(const State& st, ListFn f, const A& a) {
  const Found found = find_list_fn(st, f);
  return call_list_fn(st, f, found, argument(a));
}

template <class A, class B>
Ref call_global(const State& st, ListFn f, const A& a, const B& b) {
  const Found found = find_list_fn(st, f);
  const Ref first = argument(a);
  return call_list_fn(st, f, found, first, argument(b));
}

// The module's own `forward`: one step from input `x` and state (`h`, `c`),
// line by line of its Python definition, each global and attribute read
// where that line reads it.
Ref cell_forward_own(const State& st, CellStep& s, PyObject* x, PyObject* h, PyObject* c) {
  require_list(x, "x");
  require_list(h, "h");
  require_list(c, "c");
  // hs = self.hidden_size
  const Ref hs = Ref::borrow(s.fetch(s.hidden, st.hidden_size));
  // gates = _add(_add(_matvec(self.weight_ih, x), self.bias_ih),
  //              _add(_matvec(self.weight_hh, h), self.bias_hh))
  const auto input_part = [&] {
    return call_global(
        st, ListFn::Add, [&] { return call_global(st, ListFn::Matvec, s.read(s.w_ih, st.weight_ih), x); },
        s.read(s.b_ih, st.bias_ih));
  };
  const auto recurrent_part = [&] {
    return call_global(
        st, ListFn::Add, [&] { return call_global(st, ListFn::Matvec, s.read(s.w_hh, st.weight_hh), h); },
        s.read(s.b_hh, st.bias_hh));
  };
  const Ref gates = call_global(st, ListFn::Add, input_part, recurrent_part);
  // i_gate = _sigmoid(gates[:hs])
  const Ref i_gate = call_global(st, ListFn::Sigmoid, [&] { return get_slice(gates, Py_None, hs); });
  // f_gate = _sigmoid(gates[hs:2 * hs])
  const Ref f_gate = call_global(st, ListFn::Sigmoid, [&] { return get_slice(gates, hs, times(st.two, hs)); });
  // g_gate = _tanh(gates[2 * hs:3 * hs])
  const Ref g_gate = call_global(st, ListFn::Tanh, [&] {
    const Ref from = times(st.two, hs);
    return get_slice(gates, from, times(st.three, hs));
  });
  // o_gate = _sigmoid(gates[3 * hs:])
  const Ref o_gate = call_global(st, ListFn::Sigmoid, [&] { return get_slice(gates, times(st.three, hs), Py_None); });
  // c_new = _add(_mul(f_gate, c), _mul(i_gate, g_gate))
  const Ref c_new = call_global(
      st, ListFn::Add, [&] { return call_global(st, ListFn::Mul, f_gate, c); },
      [&] { return call_global(st, ListFn::Mul, i_gate, g_gate); });
  // h_new = _mul(o_gate, _tanh(c_new))
  const Ref h_new = call_global(st, ListFn::Mul, o_gate, [&] { return call_global(st, ListFn::Tanh, c_new); });
  // return h_new, c_new
  return tuple({h_new, c_new});
}

// ---------------------------------------------------------- directions ---

// One layer's output: step t holds the forward h, then the backward h. A step
// run packed writes into `packed` (T x 2H); a step run literally keeps its
// list, `list(h)`.
struct LayerOut {
  size_t steps = 0, hidden = 0;
  core::DoubleBuffer packed;
  std::vector<Ref> rows[2];

  explicit LayerOut(size_t t) : steps(t) {
    rows[0].resize(t);
    rows[1].resize(t);
  }
  double* packed_rows(size_t h) {
    if (!hidden) {
      hidden = h;
      packed.resize(steps * 2 * h);
    }
    return packed.data();
  }
  Ref half(size_t t, int d) {
    if (rows[d][t]) return rows[d][t];
    Ref r = new_list(static_cast<Py_ssize_t>(hidden));
    const double* v = packed.data() + t * 2 * hidden + d * hidden;
    for (size_t j = 0; j < hidden; ++j) list_set(r, static_cast<Py_ssize_t>(j), flt(v[j]));
    return r;
  }
  // `[fwd_out[t] + bwd_out[t] for t in range(seq_len)]`
  Sequence join() {
    bool all_packed = true;
    for (size_t t = 0; t < steps; ++t) all_packed = all_packed && !rows[0][t] && !rows[1][t];
    if (all_packed) return Sequence::doubles(std::move(packed), steps, 2 * hidden);
    Ref out = new_list(static_cast<Py_ssize_t>(steps));
    for (size_t t = 0; t < steps; ++t)
      list_set(out, static_cast<Py_ssize_t>(t), Ref::steal(PyNumber_Add(half(t, 0), half(t, 1))));
    return Sequence::python(out, true);
  }
};

// The input half of every step's gate sums: rows of the cell's table of
// token projections, or products computed for all steps at once into the
// workspace.
struct GateInputs {
  const double* rows = nullptr;
  const std::vector<size_t>* ids = nullptr;  // token rows of `rows`, else one row per step
  size_t width = 0;
  const double* row(size_t t) const { return rows + (ids ? (*ids)[t] : t) * width; }
};

GateInputs gate_inputs(const CellPack& p, Sequence& in, core::LstmWorkspace& ws) {
  GateInputs g;
  g.width = 4 * p.d.hidden;
  if (in.table()) {
    if (const double* proj = p.projections(in.table())) {
      g.rows = proj;
      g.ids = &in.token_rows();
      return g;
    }
  }
  const double* x = in.dense(p.d.input, true);  // read when the cell's input weights were taken
  ws.projections.resize(in.size() * g.width);
  core::linear_rows(p.d.w_ih, x, in.size(), in.width(), ws.projections.data(), g.width);
  g.rows = ws.projections.data();
  return g;
}

// A hidden size the packed route can run: a plain int within reason.
long long plain_hidden(PyObject* hs) {
  if (!PyLong_CheckExact(hs)) return -1;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(hs, &overflow);
  return overflow || v < 0 || v > (1LL << 24) ? -1 : v;
}

bool is_hidden(PyObject* o, long long hs) { return plain_hidden(o) == hs; }

Ref list_of(const double* v, size_t n) {
  Ref out = new_list(static_cast<Py_ssize_t>(n));
  for (size_t j = 0; j < n; ++j) list_set(out, static_cast<Py_ssize_t>(j), flt(v[j]));
  return out;
}

// `[0.0] * hs`, from a new [0.0] each time: a hidden size with its own
// `__rmul__` is handed the list and may keep or change it.
Ref zeros_times(const State& st, PyObject* hs) {
  Ref one = new_list();
  list_append(one, st.float_zero);
  return times(one, hs);
}

class Direction {
 public:
  Direction(const State& st, PyObject* hs, PyObject* cell, bool reverse, Sequence& in, LayerOut& out,
            core::LstmWorkspace& ws)
      : st_(st), hs_(hs), cell_(cell), reverse_(reverse), in_(in), out_(out), ws_(ws), steps_(in.size()) {}

  // Every step packed while its look-ups find the packed cell; from the
  // first that does not, literally with what that step found.
  void run() {
    const long long hs = plain_hidden(hs_);
    if (hs < 0) return literal_from(0, CellStep(cell_), nullptr);
    std::shared_ptr<const CellPack> pack;
    core::LstmStepper stepper;
    GateInputs inputs;
    for (size_t s = 0; s < steps_; ++s) {
      CellStep step(cell_);
      const bool same = s == 0 ? first_step(step, hs, pack) : same_cell(step, *pack);
      if (!same || !own_list_fns(st_, {ListFn::Add, ListFn::Matvec, ListFn::Dot, ListFn::Sigmoid, ListFn::Tanh,
                                        ListFn::Mul}))
        return literal_from(s, std::move(step), s > 0 ? &stepper : nullptr);
      if (s == 0) {
        inputs = gate_inputs(*pack, in_, ws_);
        stepper.start(pack->d, ws_, out_.packed_rows(pack->d.hidden) + (reverse_ ? pack->d.hidden : 0),
                      2 * pack->d.hidden);
      }
      const size_t t = at(s);
      stepper.step(t, inputs.row(t));
    }
  }

 private:
  size_t at(size_t s) const { return reverse_ ? steps_ - 1 - s : s; }

  // The first step finds (or makes) the cell's pack as it takes the cell's
  // tensors, each refused as soon as it could not run packed.
  bool first_step(CellStep& step, long long hs, std::shared_ptr<const CellPack>& pack) {
    if (!step.method(st_).own()) return false;
    if (!in_.packed() && !PyList_CheckExact(in_.python_row(static_cast<Py_ssize_t>(at(0))).get())) return false;
    if (!is_hidden(step.fetch(step.hidden, st_.hidden_size), hs)) return false;
    std::shared_ptr<const CellPack> kept = kept_cell_pack(st_, cell_);
    CellPackBuilder b(kept, hs);
    if (!b.take_w_ih(step.fetch(step.w_ih, st_.weight_ih)) || !in_.dense(b.input_width(), true)) return false;
    if (!b.take_b_ih(step.fetch(step.b_ih, st_.bias_ih))) return false;
    if (!b.take_w_hh(step.fetch(step.w_hh, st_.weight_hh))) return false;
    if (!b.take_b_hh(step.fetch(step.b_hh, st_.bias_hh))) return false;
    pack = b.finish();
    if (pack != kept) keep_cell_pack(st_, cell_, pack);
    return true;
  }

  bool same_cell(CellStep& step, const CellPack& p) {
    return step.method(st_).own() && is_hidden(step.fetch(step.hidden, st_.hidden_size), p.hidden) &&
           step.fetch(step.w_ih, st_.weight_ih) == p.w_ih.object() &&
           step.fetch(step.b_ih, st_.bias_ih) == p.b_ih.object() &&
           step.fetch(step.w_hh, st_.weight_hh) == p.w_hh.object() &&
           step.fetch(step.b_hh, st_.bias_hh) == p.b_hh.object();
  }

  // Steps `from` on, one `cell.forward(current[t], h, c)` each, from the
  // zero state or from the state the packed steps reached.
  void literal_from(size_t from, CellStep first, const core::LstmStepper* reached) {
    Ref h, c;
    if (reached) {
      h = list_of(reached->h(), out_.hidden);
      c = list_of(reached->c(), out_.hidden);
    } else {
      if (reverse_)  // `bwd_out = [[0.0] * hs for _ in range(seq_len)]`
        for (size_t t = 0; t < steps_; ++t) zeros_times(st_, hs_);
      h = zeros_times(st_, hs_);
      c = zeros_times(st_, hs_);
    }
    std::optional<CellStep> pending(std::move(first));
    for (size_t s = from; s < steps_; ++s) {
      CellStep step = pending ? std::move(*pending) : CellStep(cell_);
      pending.reset();
      const Found& forward = step.method(st_);
      const size_t t = at(s);
      Ref x = in_.python_row(static_cast<Py_ssize_t>(t));
      Ref res = forward.own() ? cell_forward_own(st_, step, x, h, c) : forward.call({x, h, c});
      std::vector<Ref> hc = unpack(res, 2);
      h = hc[0];
      c = hc[1];
      out_.rows[reverse_ ? 1 : 0][t] = Ref::steal(PySequence_List(h));
    }
  }

  const State& st_;
  PyObject* hs_;
  PyObject* cell_;
  bool reverse_;
  Sequence& in_;
  LayerOut& out_;
  core::LstmWorkspace& ws_;
  size_t steps_;
};

// `range(self.num_layers)`: any int; a count past 64 bits runs until a
// missing cell.
Py_ssize_t layer_count(PyObject* n) {
  Ref index = Ref::steal(PyNumber_Index(n));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) fail();
  if (overflow) return overflow > 0 ? PY_SSIZE_T_MAX : 0;
  return v < 0 ? 0 : static_cast<Py_ssize_t>(v);
}

}  // namespace

// The Python definition, whose look-ups the lines below make in its order:
//   seq_len = len(x_seq)
//   current = x_seq
//   for layer in range(self.num_layers):
//       hs = self.hidden_size
//       fwd_cell, bwd_cell = self.cells_fwd[layer], self.cells_bwd[layer]
//       (the forward direction, then the backward one: Direction)
//       current = [fwd_out[t] + bwd_out[t] for t in range(seq_len)]
//   return current
Sequence bilstm_forward(const State& st, PyObject* stack, Sequence x_seq) {
  const Py_ssize_t layers = layer_count(getattr(stack, st.num_layers));
  Sequence current = std::move(x_seq);
  core::LstmWorkspace ws;  // shared by every direction, one after the other
  for (Py_ssize_t layer = 0; layer < layers; ++layer) {
    Ref hs = getattr(stack, st.hidden_size);
    Ref index = integer(layer);
    Ref fwd_cell = getitem(getattr(stack, st.cells_fwd), index);
    Ref bwd_cell = getitem(getattr(stack, st.cells_bwd), index);
    LayerOut out(current.size());
    Direction(st, hs, fwd_cell, false, current, out, ws).run();
    Direction(st, hs, bwd_cell, true, current, out, ws).run();
    current = out.join();
  }
  return current;
}

// --------------------------------------------------------------- surface ---

namespace {

struct CellInitArgs {
  Arg self, weight_ih, weight_hh, bias_ih, bias_hh, hidden_size;
};

Ref cell_init(const Call& call, const CellInitArgs& a) {
  const State& st = call.state<State>();
  Ref hidden = int_rule(a.hidden_size, "hidden_size");
  require_list(a.weight_ih, "weight_ih");
  require_list(a.weight_hh, "weight_hh");
  require_list(a.bias_ih, "bias_ih");
  require_list(a.bias_hh, "bias_hh");
  const std::pair<PyObject*, PyObject*> attrs[] = {{st.weight_ih, a.weight_ih}, {st.weight_hh, a.weight_hh},
                                                   {st.bias_ih, a.bias_ih},     {st.bias_hh, a.bias_hh},
                                                   {st.hidden_size, hidden}};
  for (const auto& [name, value] : attrs) setattr(a.self, name, value);
  return none();
}

struct CellForwardArgs {
  Arg self, x, h, c;
};

Ref cell_forward(const Call& call, const CellForwardArgs& a) {
  CellStep step(a.self);
  return cell_forward_own(call.state<State>(), step, a.x, a.h, a.c);
}

struct BiLstmInitArgs {
  Arg self, cells_fwd, cells_bwd, hidden_size;
};

Ref bilstm_init(const Call& call, const BiLstmInitArgs& a) {
  const State& st = call.state<State>();
  Ref hidden = int_rule(a.hidden_size, "hidden_size");
  require_list(a.cells_fwd, "cells_fwd");
  require_list(a.cells_bwd, "cells_bwd");
  setattr(a.self, st.cells_fwd, a.cells_fwd);
  setattr(a.self, st.cells_bwd, a.cells_bwd);
  setattr(a.self, st.num_layers, integer(PyList_GET_SIZE(a.cells_fwd.get())));
  setattr(a.self, st.hidden_size, hidden);
  return none();
}

struct BiLstmForwardArgs {
  Arg self, x_seq;
};

Ref bilstm_forward_method(const Call& call, const BiLstmForwardArgs& a) {
  Sequence out = bilstm_forward(call.state<State>(), a.self, Sequence::python(Ref::borrow(a.x_seq), false));
  return Ref::borrow(out.python());
}

const std::vector<FunctionSpec> kCellMethods = {
    function<cell_init>("__init__",
                        {{&CellInitArgs::self, {"self"}},
                         {&CellInitArgs::weight_ih, {.name = "weight_ih", .annotation = "list"}},
                         {&CellInitArgs::weight_hh, {.name = "weight_hh", .annotation = "list"}},
                         {&CellInitArgs::bias_ih, {.name = "bias_ih", .annotation = "list"}},
                         {&CellInitArgs::bias_hh, {.name = "bias_hh", .annotation = "list"}},
                         {&CellInitArgs::hidden_size, {.name = "hidden_size", .annotation = "int"}}},
                        "None", nullptr),
    function<cell_forward>(
        "forward",
        {{&CellForwardArgs::self, {"self"}},
         {&CellForwardArgs::x, {"x", Type::List}},
         {&CellForwardArgs::h, {"h", Type::List}},
         {&CellForwardArgs::c, {"c", Type::List}}},
        "tuple[list, list]", "One time step: returns (h_new, c_new) from input `x` and state (`h`, `c`)."),
};

const std::vector<FunctionSpec> kBiLstmMethods = {
    function<bilstm_init>("__init__",
                          {{&BiLstmInitArgs::self, {"self"}},
                           {&BiLstmInitArgs::cells_fwd, {.name = "cells_fwd", .annotation = "list"}},
                           {&BiLstmInitArgs::cells_bwd, {.name = "cells_bwd", .annotation = "list"}},
                           {&BiLstmInitArgs::hidden_size, {.name = "hidden_size", .annotation = "int"}}},
                          "None", nullptr),
    function<bilstm_forward_method>(
        "forward", {{&BiLstmForwardArgs::self, {"self"}}, {&BiLstmForwardArgs::x_seq, {"x_seq", Type::List}}},
        "list",
        "Runs every layer over `x_seq` in both directions; returns the last layer's\n"
        "outputs (forward state then backward state at each step)."),
};

const ClassSpec kCellClass = {"_LSTMCell", "One direction of one LSTM layer over plain lists.", &kCellMethods};
const ClassSpec kBiLstmClass = {"_BiLSTM", "A stack of bidirectional LSTM layers over plain lists.",
                                &kBiLstmMethods};

}  // namespace

void register_lstm_classes(PyObject* m, State& st) {
  PyTypeObject* cell = make_class(m, kCellClass);
  PyTypeObject* stack = make_class(m, kBiLstmClass);
  st.cell_type = Ref::borrow(reinterpret_cast<PyObject*>(cell));
  st.bilstm_type = Ref::borrow(reinterpret_cast<PyObject*>(stack));
  st.own_cell_forward = class_function(cell, "forward");
  st.own_bilstm_forward = class_function(stack, "forward");
}

}  // namespace talvero::natif
