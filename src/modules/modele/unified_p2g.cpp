// UnifiedP2G: the character-level multi-task network that every inference
// engine computes. A subclass of torch.nn.Module made at import; every tensor
// operation below is a call into PyTorch through its Python API, and every
// submodule is called as a module so that its hooks fire.
//
// The bodies read as their Python counterparts would: each attribute of the
// network (`self.char_lstm`, `self.word_feedback`, ...) and each module global
// (`torch`, `nn`, `pack_padded_sequence`, ...) is looked up where that code
// would look it up, once per use, so a subclass that watches its attribute
// requests, or a replaced global, sees what the Python code would show it.
#include "modele.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

Ref binop(PyObject* r) { return Ref::steal(r); }

bool greater_than_one(PyObject* v) {
  const int r = PyObject_RichCompareBool(v, integer(1), Py_GT);
  if (r < 0) fail();
  return r == 1;
}

// The first element of the tuple a call returns (an LSTM's output without its
// final states, an unpacked batch without its lengths).
Ref first(Ref tuple) { return getitem(tuple, Py_ssize_t{0}); }

Ref size_of(const State& st, PyObject* tensor, long long dim) {
  return call_method(tensor, st.size, {dim});
}

// torch.onnx.is_in_onnx_export(), looked up afresh so that a replaced
// function is honoured.
bool in_onnx_export(const State& st) {
  Ref onnx = torch_attr(st, st.onnx);
  Ref test = getattr(onnx, st.is_in_onnx_export);
  return truthy(call(test));
}

// Runs the LSTM `self.<lstm>` over `seq`, packed by `lengths` (moved to the
// CPU and raised to at least 1, since a length of 0 cannot be packed) and
// unpacked again.
Ref run_packed(const State& st, PyObject* self, PyObject* lstm, PyObject* seq, PyObject* lengths) {
  Ref on_cpu = call_method(lengths, st.cpu);
  Ref raised = call_method(on_cpu, st.clamp, {}, {{"min", 1}});
  Ref pack = global(st, st.pack_padded_sequence);
  Ref packed = call(pack, {seq, raised}, {{"batch_first", Py_True}, {"enforce_sorted", Py_False}});
  Ref module = getattr(self, lstm);
  Ref out = first(call(module, {packed}));
  Ref unpack = global(st, st.pad_packed_sequence);
  return first(call(unpack, {out}, {{"batch_first", Py_True}}));
}

// torch.cat([a, b], dim=-1)
Ref cat_last(const State& st, PyObject* a, PyObject* b) {
  Ref cat = torch_attr(st, st.cat);
  Ref parts = new_list();
  list_append(parts, a);
  list_append(parts, b);
  return call(cat, {parts}, {{"dim", -1}});
}

// x[:, :, lo:hi] with either bound possibly NULL (open).
Ref last_axis_slice(PyObject* x, PyObject* lo, PyObject* hi) {
  Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
  Ref part = Ref::steal(PySlice_New(lo, hi, nullptr));
  return getitem(x, tuple({all, all, part}));
}

// index.unsqueeze(-1).expand(-1, -1, width)
Ref expand_index(const State& st, PyObject* index, PyObject* width) {
  Ref u = call_method(index, st.unsqueeze, {-1});
  return call_method(u, st.expand, {-1, -1, width});
}

// self.<name>(x): the submodule is looked up, then called as a module.
Ref apply(PyObject* self, PyObject* name, PyObject* x) {
  Ref module = getattr(self, name);
  return call(module, {x});
}

// ------------------------------------------------------------ __init__ ---

struct InitArgs {
  Arg self, n_chars, n_etiquettes, n_pos_labels, morpho_label_sizes, char_embed_dim, char_hidden_dim,
      char_num_layers, word_hidden_dim, word_num_layers, dropout, word_feedback;
};

// nn.LSTM(input, hidden, num_layers=layers, batch_first=True,
//         bidirectional=True, dropout=rate if layers > 1 else 0.0)
Ref bidirectional_lstm(const State& st, PyObject* input, PyObject* hidden, PyObject* layers, PyObject* rate) {
  Ref lstm = nn_attr(st, st.LSTM);
  // A single-layer LSTM has no layer to drop between.
  Ref between = greater_than_one(layers) ? Ref::borrow(rate) : flt(0.0);
  return call(lstm, {input, hidden},
              {{"num_layers", layers}, {"batch_first", Py_True}, {"bidirectional", Py_True}, {"dropout", between}});
}

Ref init(const Call& call_info, const InitArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* self = a.self;
  // The parser has made the eight sizes ints; the rate, the flag and the
  // dict test follow, all before anything is built.
  Ref dropout = float_arg(a.dropout);
  Ref word_feedback = boolean(truthy(a.word_feedback));
  PyObject* morpho_label_sizes = a.morpho_label_sizes;
  if (!PyDict_CheckExact(morpho_label_sizes)) {
    raise_arg_type("morpho_label_sizes", &PyDict_Type, morpho_label_sizes);
  }

  Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), {st.unified_p2g, self});
  call_method(sup, st.init);

  setattr(self, st.n_chars, a.n_chars);
  setattr(self, st.char_hidden_dim, a.char_hidden_dim);
  setattr(self, st.word_hidden_dim, a.word_hidden_dim);
  setattr(self, st.word_feedback, word_feedback);

  Ref embedding = nn_attr(st, st.Embedding);
  setattr(self, st.char_embedding, call(embedding, {a.n_chars, a.char_embed_dim}, {{"padding_idx", 0}}));
  setattr(self, st.char_lstm, bidirectional_lstm(st, a.char_embed_dim, a.char_hidden_dim, a.char_num_layers, dropout));
  setattr(self, st.char_dropout, call(nn_attr(st, st.Dropout), {dropout}));

  Ref char_out_dim = binop(PyNumber_Multiply(integer(2), a.char_hidden_dim));
  setattr(self, st.word_lstm, bidirectional_lstm(st, char_out_dim, a.word_hidden_dim, a.word_num_layers, dropout));
  setattr(self, st.word_dropout, call(nn_attr(st, st.Dropout), {dropout}));

  Ref word_out_dim = binop(PyNumber_Multiply(integer(2), a.word_hidden_dim));
  Ref p2g_in_dim = truthy(word_feedback) ? binop(PyNumber_Add(char_out_dim, word_out_dim)) : char_out_dim;
  setattr(self, st.p2g_head, call(nn_attr(st, st.Linear), {p2g_in_dim, a.n_etiquettes}));
  setattr(self, st.pos_head, call(nn_attr(st, st.Linear), {word_out_dim, a.n_pos_labels}));

  setattr(self, st.morpho_heads, call(nn_attr(st, st.ModuleDict)));
  // for feat_name, n_labels in morpho_label_sizes.items():
  //     self.morpho_heads[feat_name] = nn.Linear(word_out_dim, n_labels)
  for_each_item(morpho_label_sizes, st.items, [&](PyObject* feat_name, PyObject* n_labels) {
    Ref head = call(nn_attr(st, st.Linear), {word_out_dim, n_labels});
    Ref heads = getattr(self, st.morpho_heads);
    setitem(heads, feat_name, head);
  });

  Ref config = new_dict();
  setitem(config, st.n_chars, a.n_chars);
  setitem(config, st.n_etiquettes, a.n_etiquettes);
  setitem(config, st.n_pos_labels, a.n_pos_labels);
  setitem(config, st.morpho_label_sizes, morpho_label_sizes);
  setitem(config, st.char_embed_dim, a.char_embed_dim);
  setitem(config, st.char_hidden_dim, a.char_hidden_dim);
  setitem(config, st.char_num_layers, a.char_num_layers);
  setitem(config, st.word_hidden_dim, a.word_hidden_dim);
  setitem(config, st.word_num_layers, a.word_num_layers);
  setitem(config, st.dropout, dropout);
  setitem(config, st.word_feedback, word_feedback);
  setattr(self, st.config, config);
  return none();
}

// ------------------------------------------------------------- forward ---

struct ForwardArgs {
  Arg self, char_ids, char_lengths, word_starts, word_ends, word_lengths;
};

// result["p2g_logits"] = self.p2g_head(torch.cat([char_out, extra], dim=-1))
void p2g_with_word_output(const State& st, PyObject* self, PyObject* result, PyObject* char_out, PyObject* extra) {
  Ref p2g_input = cat_last(st, char_out, extra);
  setitem(result, st.p2g_logits, apply(self, st.p2g_head, p2g_input));
}

// Each character position's word-level output: the row of the lowest word
// slot whose span contains it, zeros when no slot does.
Ref word_output_per_char(const State& st, PyObject* char_ids, PyObject* char_out, PyObject* word_starts,
                         PyObject* word_ends, PyObject* word_out) {
  Ref max_char_len = size_of(st, char_out, 1);
  Ref word_out_dim = size_of(st, word_out, -1);
  Ref arange = torch_attr(st, st.arange);
  Ref on_device = getattr(char_ids, st.device);
  Ref grid = call(arange, {max_char_len}, {{"device", on_device}});
  Ref positions = call_method(grid, st.view, {1, -1, 1});
  Ref starts = call_method(word_starts, st.unsqueeze, {1});
  Ref ends = call_method(word_ends, st.unsqueeze, {1});
  Ref after_start = binop(PyObject_RichCompare(starts, positions, Py_LE));
  Ref before_end = binop(PyObject_RichCompare(positions, ends, Py_LE));
  Ref in_word = binop(PyNumber_And(after_start, before_end));
  // argmax gives the first maximum: the lowest slot containing the
  // position, or slot 0 when none does (masked out below).
  Ref as_long = call_method(in_word, st.long_);
  Ref char_to_word_idx = call_method(as_long, st.argmax, {}, {{"dim", -1}});
  Ref gather = torch_attr(st, st.gather);
  Ref index = expand_index(st, char_to_word_idx, word_out_dim);
  Ref word_at_char = call(gather, {word_out, 1, index});
  Ref any = call_method(in_word, st.any, {}, {{"dim", -1}});
  Ref any_word = call_method(call_method(any, st.unsqueeze, {-1}), st.float_);
  return binop(PyNumber_Multiply(word_at_char, any_word));
}

Ref forward(const Call& call_info, const ForwardArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* self = a.self;

  // Character level.
  Ref batch_size = size_of(st, a.char_ids, 0);
  Ref char_dropout = getattr(self, st.char_dropout);
  Ref embedded = apply(self, st.char_embedding, a.char_ids);
  Ref emb = call(char_dropout, {embedded});
  Ref char_out;
  // While an ONNX export traces the network neither level is packed: the
  // graph must accept any length without a packed-sequence operator.
  if (a.char_lengths != Py_None && !in_onnx_export(st)) {
    char_out = run_packed(st, self, st.char_lstm, emb, a.char_lengths);
  } else {
    char_out = first(apply(self, st.char_lstm, emb));
  }
  char_out = apply(self, st.char_dropout, char_out);

  Ref result = new_dict();

  // Character-only call (word pre-training).
  if (a.word_starts == Py_None || a.word_ends == Py_None || a.word_lengths == Py_None) {
    if (truthy(getattr(self, st.word_feedback))) {
      Ref word_out_dim = binop(PyNumber_Multiply(integer(2), getattr(self, st.word_hidden_dim)));
      Ref zeros_fn = torch_attr(st, st.zeros);
      Ref positions = size_of(st, char_out, 1);
      Ref dtype = getattr(char_out, st.dtype);
      Ref device = getattr(char_out, st.device);
      Ref zeros = call(zeros_fn, {batch_size, positions, word_out_dim}, {{"dtype", dtype}, {"device", device}});
      p2g_with_word_output(st, self, result, char_out, zeros);
    } else {
      setitem(result, st.p2g_logits, apply(self, st.p2g_head, char_out));
    }
    return result;
  }

  // Word vectors: forward state at the word's last character, backward
  // state at its first.
  Ref hc = getattr(self, st.char_hidden_dim);
  Ref fwd = last_axis_slice(char_out, nullptr, hc);
  Ref bwd = last_axis_slice(char_out, hc, nullptr);
  Ref word_end_idx = expand_index(st, a.word_ends, hc);
  Ref word_start_idx = expand_index(st, a.word_starts, hc);
  Ref max_seq = binop(PyNumber_Subtract(size_of(st, fwd, 1), integer(1)));
  word_end_idx = call_method(word_end_idx, st.clamp, {0, max_seq});
  word_start_idx = call_method(word_start_idx, st.clamp, {0, max_seq});
  Ref fwd_at_end = call(torch_attr(st, st.gather), {fwd, 1, word_end_idx});
  Ref bwd_at_start = call(torch_attr(st, st.gather), {bwd, 1, word_start_idx});
  Ref word_repr = cat_last(st, fwd_at_end, bwd_at_start);

  // Word level.
  Ref word_out;
  if (!in_onnx_export(st)) {
    word_out = run_packed(st, self, st.word_lstm, word_repr, a.word_lengths);
  } else {
    word_out = first(apply(self, st.word_lstm, word_repr));
  }
  word_out = apply(self, st.word_dropout, word_out);

  // Heads.
  if (truthy(getattr(self, st.word_feedback))) {
    Ref word_at_char = word_output_per_char(st, a.char_ids, char_out, a.word_starts, a.word_ends, word_out);
    p2g_with_word_output(st, self, result, char_out, word_at_char);
  } else {
    setitem(result, st.p2g_logits, apply(self, st.p2g_head, char_out));
  }
  setitem(result, st.pos_logits, apply(self, st.pos_head, word_out));

  Ref heads = getattr(self, st.morpho_heads);
  for_each_item(heads, st.items, [&](PyObject* feat_name, PyObject* head) {
    Ref logits = call(head, {word_out});
    Ref key = binop(PyNumber_Add(binop(PyNumber_Add(st.morpho_prefix, feat_name)), st.logits_suffix));
    setitem(result, key, logits);
  });
  return result;
}

// -------------------------------------------------------- configuration ---

struct SelfArgs {
  Arg self;
};

Ref get_config(const Call& call_info, const SelfArgs& a) {
  const State& st = call_info.state<State>();
  Ref config = getattr(a.self, st.config);
  return call(reinterpret_cast<PyObject*>(&PyDict_Type), {config});
}

struct FromConfigArgs {
  Arg cls, config;
};

Ref from_config(const Call&, const FromConfigArgs& a) {
  Ref kwargs = Ref::steal(PyDict_Copy(a.config));
  Ref no_args = Ref::steal(PyTuple_New(0));
  return Ref::steal(PyObject_Call(a.cls, no_args, kwargs));
}

// ------------------------------------------------------------- surface ---

const std::vector<FunctionSpec> kMethods = {
    function<init>(
        "__init__",
        {{&InitArgs::self, {"self"}},
         {&InitArgs::n_chars, {"n_chars", Type::Int}},
         {&InitArgs::n_etiquettes, {"n_etiquettes", Type::Int}},
         {&InitArgs::n_pos_labels, {"n_pos_labels", Type::Int}},
         // Tested in the body, after the rate: a refused rate is reported first.
         {&InitArgs::morpho_label_sizes, {.name = "morpho_label_sizes", .annotation = "dict[str, int]"}},
         {&InitArgs::char_embed_dim, {"char_embed_dim", Type::Int, Default::of(64)}},
         {&InitArgs::char_hidden_dim, {"char_hidden_dim", Type::Int, Default::of(160)}},
         {&InitArgs::char_num_layers, {"char_num_layers", Type::Int, Default::of(2)}},
         {&InitArgs::word_hidden_dim, {"word_hidden_dim", Type::Int, Default::of(192)}},
         {&InitArgs::word_num_layers, {"word_num_layers", Type::Int, Default::of(1)}},
         {&InitArgs::dropout, {.name = "dropout", .def = Default::of_float(0.3), .annotation = "float"}},
         {&InitArgs::word_feedback,
          {.name = "word_feedback", .def = Default::of_bool(false), .annotation = "bool"}}},
        nullptr,
        "Build the network from its eleven configuration values; parameters keep\n"
        "PyTorch's default initialisation."),
    function<forward>(
        "forward",
        {{&ForwardArgs::self, {"self"}},
         {&ForwardArgs::char_ids, {.name = "char_ids", .annotation = "torch.Tensor"}},
         {&ForwardArgs::char_lengths,
          {.name = "char_lengths", .def = Default::none(), .annotation = "torch.Tensor | None"}},
         {&ForwardArgs::word_starts,
          {.name = "word_starts", .def = Default::none(), .annotation = "torch.Tensor | None"}},
         {&ForwardArgs::word_ends,
          {.name = "word_ends", .def = Default::none(), .annotation = "torch.Tensor | None"}},
         {&ForwardArgs::word_lengths,
          {.name = "word_lengths", .def = Default::none(), .annotation = "torch.Tensor | None"}}},
        "dict[str, torch.Tensor]",
        "Logits of a batch of sentences.\n\n"
        "\"p2g_logits\" for every character position; with word positions given, also\n"
        "\"pos_logits\" and \"morpho_<feature>_logits\" for every word slot."),
    function<get_config>("get_config", {{&SelfArgs::self, {"self"}}}, "dict",
                         "The network's configuration: a new dict of its eleven constructor values."),
};

const FunctionSpec kFromConfig = function<from_config>(
    "from_config", {{&FromConfigArgs::cls, {"cls"}}, {&FromConfigArgs::config, {"config", Type::Dict}}}, nullptr,
    "A new network of the same structure, built from a configuration dict such\n"
    "as get_config() returns; its parameters are freshly initialised.");

}  // namespace

void register_unified_p2g(PyObject* module, State& st) {
  Ref bases = tuple({nn_attr(st, st.Module)});
  Ref cls = make_python_class(module, "UnifiedP2G", bases, kMethods,
                              "Modèle unifié multi-tâche P2G char-level sur la phrase entière.");
  Ref fn = make_function(kFromConfig, module, "UnifiedP2G.from_config");
  setattr(cls, "from_config", call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), {fn}));
  st.unified_p2g = cls;
  add_object(module, "UnifiedP2G", cls);
}

}  // namespace talvero::modele
