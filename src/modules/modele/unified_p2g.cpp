// UnifiedP2G: the character-level multi-task network that every inference
// engine computes. A subclass of torch.nn.Module made at import; every tensor
// operation below is a call into PyTorch through its Python API, and every
// submodule is called as a module so that its hooks fire.
#include "modele.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

// The class object, for super(UnifiedP2G, self); lives as long as the process.
PyObject* g_class = nullptr;

Ref kw_true() { return boolean(true); }

// Positional index into the output of a call returning a tuple.
Ref first(Ref tuple) { return getitem(tuple, Py_ssize_t{0}); }

Ref size_of(PyObject* tensor, long long dim) { return call_method(tensor, "size", {integer(dim)}); }

// torch.onnx.is_in_onnx_export(), looked up afresh so that a replaced
// function is honoured.
bool in_onnx_export() {
  Ref onnx = getattr(global("torch"), "onnx");
  return truthy(call(getattr(onnx, "is_in_onnx_export")));
}

// Runs `lstm` over `seq`, packed by `lengths` (moved to the CPU and raised to
// at least 1, since a length of 0 cannot be packed) and unpacked again.
Ref run_packed(PyObject* lstm, PyObject* seq, PyObject* lengths) {
  Ref cpu = call_method(call_method(lengths, "cpu"), "clamp", {}, {{"min", integer(1)}});
  Ref packed = call(global("pack_padded_sequence"), {seq, cpu},
                    {{"batch_first", kw_true()}, {"enforce_sorted", boolean(false)}});
  Ref out = first(call(lstm, {packed}));
  return first(call(global("pad_packed_sequence"), {out}, {{"batch_first", kw_true()}}));
}

Ref cat_last(PyObject* a, PyObject* b) {
  Ref parts = new_list();
  list_append(parts, a);
  list_append(parts, b);
  return call(getattr(global("torch"), "cat"), {parts}, {{"dim", integer(-1)}});
}

// x[:, :, lo:hi] with either bound possibly NULL (open).
Ref last_axis_slice(PyObject* x, PyObject* lo, PyObject* hi) {
  Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
  Ref part = Ref::steal(PySlice_New(lo, hi, nullptr));
  return getitem(x, tuple({all, all, part}));
}

// index.unsqueeze(-1).expand(-1, -1, width)
Ref expand_index(PyObject* index, PyObject* width) {
  Ref u = call_method(index, "unsqueeze", {integer(-1)});
  return call_method(u, "expand", {integer(-1), integer(-1), width});
}

Ref binop(PyObject* r) { return Ref::steal(r); }

// ------------------------------------------------------------ __init__ ---

Ref init(Args& a) {
  PyObject* self = a[0];
  static const char* const kSizeNames[] = {"n_chars",         "n_etiquettes",    "n_pos_labels",
                                           "char_embed_dim",  "char_hidden_dim", "char_num_layers",
                                           "word_hidden_dim", "word_num_layers"};
  static const size_t kSizeSlots[] = {1, 2, 3, 5, 6, 7, 8, 9};
  // All conversions and the dict test come before anything is built.
  Ref sizes[8];
  for (size_t i = 0; i < 8; ++i) sizes[i] = int_arg(kSizeNames[i], a[kSizeSlots[i]]);
  Ref &n_chars = sizes[0], &n_etiquettes = sizes[1], &n_pos_labels = sizes[2], &char_embed_dim = sizes[3],
      &char_hidden_dim = sizes[4], &char_num_layers = sizes[5], &word_hidden_dim = sizes[6],
      &word_num_layers = sizes[7];
  Ref dropout = float_arg(a[10]);
  Ref word_feedback = boolean(truthy(a[11]));
  PyObject* morpho_label_sizes = a[4];
  if (!PyDict_CheckExact(morpho_label_sizes)) {
    raise_arg_type("morpho_label_sizes", &PyDict_Type, morpho_label_sizes);
  }

  Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), {g_class, self});
  call_method(sup, "__init__");

  setattr(self, "n_chars", n_chars);
  setattr(self, "char_hidden_dim", char_hidden_dim);
  setattr(self, "word_hidden_dim", word_hidden_dim);
  setattr(self, "word_feedback", word_feedback);

  Ref nn = global("nn");
  Ref zero_rate = flt(0.0);
  setattr(self, "char_embedding",
          call(getattr(nn, "Embedding"), {n_chars, char_embed_dim}, {{"padding_idx", integer(0)}}));
  // A single-layer LSTM has no layer to drop between.
  bool char_stacked = PyObject_RichCompareBool(char_num_layers, integer(1), Py_GT) == 1;
  setattr(self, "char_lstm",
          call(getattr(nn, "LSTM"), {char_embed_dim, char_hidden_dim},
               {{"num_layers", char_num_layers},
                {"batch_first", kw_true()},
                {"bidirectional", kw_true()},
                {"dropout", char_stacked ? dropout : zero_rate}}));
  setattr(self, "char_dropout", call(getattr(nn, "Dropout"), {dropout}));

  Ref char_out_dim = binop(PyNumber_Multiply(integer(2), char_hidden_dim));
  bool word_stacked = PyObject_RichCompareBool(word_num_layers, integer(1), Py_GT) == 1;
  setattr(self, "word_lstm",
          call(getattr(nn, "LSTM"), {char_out_dim, word_hidden_dim},
               {{"num_layers", word_num_layers},
                {"batch_first", kw_true()},
                {"bidirectional", kw_true()},
                {"dropout", word_stacked ? dropout : zero_rate}}));
  setattr(self, "word_dropout", call(getattr(nn, "Dropout"), {dropout}));

  Ref word_out_dim = binop(PyNumber_Multiply(integer(2), word_hidden_dim));
  Ref p2g_in_dim = truthy(word_feedback) ? binop(PyNumber_Add(char_out_dim, word_out_dim)) : char_out_dim;
  Ref linear = getattr(nn, "Linear");
  setattr(self, "p2g_head", call(linear, {p2g_in_dim, n_etiquettes}));
  setattr(self, "pos_head", call(linear, {word_out_dim, n_pos_labels}));

  setattr(self, "morpho_heads", call(getattr(nn, "ModuleDict")));
  Ref heads = getattr(self, "morpho_heads");
  // A snapshot of the items: building a head runs PyTorch code.
  Ref items = Ref::steal(PyDict_Items(morpho_label_sizes));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    setitem(heads, PyTuple_GET_ITEM(item, 0), call(linear, {word_out_dim, PyTuple_GET_ITEM(item, 1)}));
  }

  Ref config = new_dict();
  setitem(config, "n_chars", n_chars);
  setitem(config, "n_etiquettes", n_etiquettes);
  setitem(config, "n_pos_labels", n_pos_labels);
  setitem(config, "morpho_label_sizes", morpho_label_sizes);
  setitem(config, "char_embed_dim", char_embed_dim);
  setitem(config, "char_hidden_dim", char_hidden_dim);
  setitem(config, "char_num_layers", char_num_layers);
  setitem(config, "word_hidden_dim", word_hidden_dim);
  setitem(config, "word_num_layers", word_num_layers);
  setitem(config, "dropout", dropout);
  setitem(config, "word_feedback", word_feedback);
  setattr(self, "_config", config);
  return none();
}

// ------------------------------------------------------------- forward ---

Ref forward(Args& a) {
  PyObject* self = a[0];
  PyObject* char_ids = a[1];
  PyObject* char_lengths = a[2];
  PyObject* word_starts = a[3];
  PyObject* word_ends = a[4];
  PyObject* word_lengths = a[5];

  // Character level.
  Ref batch_size = size_of(char_ids, 0);
  Ref char_dropout = getattr(self, "char_dropout");
  Ref emb = call(char_dropout, {call(getattr(self, "char_embedding"), {char_ids})});
  Ref char_lstm = getattr(self, "char_lstm");
  Ref char_out;
  // While an ONNX export traces the network neither level is packed: the
  // graph must accept any length without a packed-sequence operator.
  if (char_lengths != Py_None && !in_onnx_export()) {
    char_out = run_packed(char_lstm, emb, char_lengths);
  } else {
    char_out = first(call(char_lstm, {emb}));
  }
  char_out = call(char_dropout, {char_out});

  Ref result = new_dict();
  const bool feedback = truthy(getattr(self, "word_feedback"));
  Ref p2g_head = getattr(self, "p2g_head");

  // Character-only call (word pre-training).
  if (word_starts == Py_None || word_ends == Py_None || word_lengths == Py_None) {
    if (feedback) {
      Ref word_out_dim = binop(PyNumber_Multiply(integer(2), getattr(self, "word_hidden_dim")));
      Ref zeros = call(getattr(global("torch"), "zeros"), {batch_size, size_of(char_out, 1), word_out_dim},
                       {{"dtype", getattr(char_out, "dtype")}, {"device", getattr(char_out, "device")}});
      setitem(result, "p2g_logits", call(p2g_head, {cat_last(char_out, zeros)}));
    } else {
      setitem(result, "p2g_logits", call(p2g_head, {char_out}));
    }
    return result;
  }

  // Word vectors: forward state at the word's last character, backward
  // state at its first.
  Ref torch = global("torch");
  Ref hc = getattr(self, "char_hidden_dim");
  Ref fwd = last_axis_slice(char_out, nullptr, hc);
  Ref bwd = last_axis_slice(char_out, hc, nullptr);
  Ref word_end_idx = expand_index(word_ends, hc);
  Ref word_start_idx = expand_index(word_starts, hc);
  Ref max_seq = binop(PyNumber_Subtract(size_of(fwd, 1), integer(1)));
  word_end_idx = call_method(word_end_idx, "clamp", {integer(0), max_seq});
  word_start_idx = call_method(word_start_idx, "clamp", {integer(0), max_seq});
  Ref gather = getattr(torch, "gather");
  Ref fwd_at_end = call(gather, {fwd, integer(1), word_end_idx});
  Ref bwd_at_start = call(gather, {bwd, integer(1), word_start_idx});
  Ref word_repr = cat_last(fwd_at_end, bwd_at_start);

  // Word level.
  Ref word_lstm = getattr(self, "word_lstm");
  Ref word_out;
  if (!in_onnx_export()) {
    word_out = run_packed(word_lstm, word_repr, word_lengths);
  } else {
    word_out = first(call(word_lstm, {word_repr}));
  }
  word_out = call(getattr(self, "word_dropout"), {word_out});

  // Heads.
  if (feedback) {
    Ref max_char_len = size_of(char_out, 1);
    Ref word_out_dim = size_of(word_out, -1);
    Ref positions = call(getattr(torch, "arange"), {max_char_len}, {{"device", getattr(char_ids, "device")}});
    positions = call_method(positions, "view", {integer(1), integer(-1), integer(1)});
    Ref starts = call_method(word_starts, "unsqueeze", {integer(1)});
    Ref ends = call_method(word_ends, "unsqueeze", {integer(1)});
    Ref after_start = binop(PyObject_RichCompare(starts, positions, Py_LE));
    Ref before_end = binop(PyObject_RichCompare(positions, ends, Py_LE));
    Ref in_word = binop(PyNumber_And(after_start, before_end));
    // argmax gives the first maximum: the lowest slot containing the
    // position, or slot 0 when none does (masked out below).
    Ref char_to_word_idx = call_method(call_method(in_word, "long"), "argmax", {}, {{"dim", integer(-1)}});
    Ref word_at_char = call(gather, {word_out, integer(1), expand_index(char_to_word_idx, word_out_dim)});
    Ref any_word = call_method(call_method(call_method(in_word, "any", {}, {{"dim", integer(-1)}}), "unsqueeze",
                                           {integer(-1)}),
                               "float");
    word_at_char = binop(PyNumber_Multiply(word_at_char, any_word));
    setitem(result, "p2g_logits", call(p2g_head, {cat_last(char_out, word_at_char)}));
  } else {
    setitem(result, "p2g_logits", call(p2g_head, {char_out}));
  }
  setitem(result, "pos_logits", call(getattr(self, "pos_head"), {word_out}));

  Ref items = call_method(getattr(self, "morpho_heads"), "items");
  Ref it = Ref::steal(PyObject_GetIter(items));
  Ref prefix = str("morpho_");
  Ref suffix = str("_logits");
  while (Ref pair = Ref::steal_or_null(PyIter_Next(it))) {
    Ref feat_name = getitem(pair, Py_ssize_t{0});
    Ref head = getitem(pair, Py_ssize_t{1});
    Ref key = binop(PyNumber_Add(binop(PyNumber_Add(prefix, feat_name)), suffix));
    setitem(result, key, call(head, {word_out}));
  }
  if (PyErr_Occurred()) fail();
  return result;
}

// -------------------------------------------------------- configuration ---

Ref get_config(Args& a) {
  return call(reinterpret_cast<PyObject*>(&PyDict_Type), {getattr(a[0], "_config")});
}

Ref from_config(Args& a) {
  Ref kwargs = Ref::steal(PyDict_Copy(a[1]));
  Ref no_args = Ref::steal(PyTuple_New(0));
  return Ref::steal(PyObject_Call(a[0], no_args, kwargs));
}

// ------------------------------------------------------------- surface ---

const std::vector<FunctionSpec> kMethods = {
    {"__init__",
     init,
     {{"self"},
      {"n_chars", Type::Any, {}, false, "int"},
      {"n_etiquettes", Type::Any, {}, false, "int"},
      {"n_pos_labels", Type::Any, {}, false, "int"},
      {"morpho_label_sizes", Type::Any, {}, false, "dict[str, int]"},
      {"char_embed_dim", Type::Any, Default::of(64), false, "int"},
      {"char_hidden_dim", Type::Any, Default::of(160), false, "int"},
      {"char_num_layers", Type::Any, Default::of(2), false, "int"},
      {"word_hidden_dim", Type::Any, Default::of(192), false, "int"},
      {"word_num_layers", Type::Any, Default::of(1), false, "int"},
      {"dropout", Type::Any, Default::of_float(0.3), false, "float"},
      {"word_feedback", Type::Any, Default::of_bool(false), false, "bool"}},
     nullptr,
     "Build the network from its eleven configuration values; parameters keep\n"
     "PyTorch's default initialisation."},
    {"forward",
     forward,
     {{"self"},
      {"char_ids", Type::Any, {}, false, "torch.Tensor"},
      {"char_lengths", Type::Any, Default::none(), false, "torch.Tensor | None"},
      {"word_starts", Type::Any, Default::none(), false, "torch.Tensor | None"},
      {"word_ends", Type::Any, Default::none(), false, "torch.Tensor | None"},
      {"word_lengths", Type::Any, Default::none(), false, "torch.Tensor | None"}},
     "dict[str, torch.Tensor]",
     "Logits of a batch of sentences.\n\n"
     "\"p2g_logits\" for every character position; with word positions given, also\n"
     "\"pos_logits\" and \"morpho_<feature>_logits\" for every word slot."},
    {"get_config",
     get_config,
     {{"self"}},
     "dict",
     "The network's configuration: a new dict of its eleven constructor values."},
};

const FunctionSpec kFromConfig = {
    "from_config",
    from_config,
    {{"cls"}, {"config", Type::Dict}},
    nullptr,
    "A new network of the same structure, built from a configuration dict such\n"
    "as get_config() returns; its parameters are freshly initialised."};

}  // namespace

void register_unified_p2g(PyObject* module) {
  Ref bases = tuple({getattr(global("nn"), "Module")});
  Ref cls = make_python_class(module, "UnifiedP2G", bases, kMethods,
                              "Modèle unifié multi-tâche P2G char-level sur la phrase entière.");
  Ref fn = make_function(kFromConfig, module, "UnifiedP2G.from_config");
  setattr(cls, "from_config", call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), {fn}));
  g_class = cls.new_ref();
  add_object(module, "UnifiedP2G", cls);
}

}  // namespace talvero::modele
