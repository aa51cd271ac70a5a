// Shared pieces of the module talvero_p2g.modele: its state (the names it
// looks up and the objects it keeps, one line each), the registration of
// each part of its surface, and the few helpers those parts share.
//
// No route is chosen here between own and replaced: every collaborator
// (PyTorch's objects, the aligner's and etiquettes' functions) is looked up
// and called as the Python code calls it. Packed here only: a map of ids or
// of features that is an exact dict is read by the dict's own lookup in
// place of its `get` (lookup_or).
#pragma once

#include <initializer_list>

#include "py/layer.h"
#include "py/graphemes.h"
#include "py/route.h"
#include "py/sentence.h"

namespace talvero::modele {

struct State : py::ModuleState {
  using ModuleState::ModuleState;

  // Module globals, read at call time through the module's namespace (then
  // the builtins), as the functions' own code would read them.
  py::Name torch{this, "torch"};
  py::Name nn{this, "nn"};
  py::Name pack_padded_sequence{this, "pack_padded_sequence"};
  py::Name pad_packed_sequence{this, "pad_packed_sequence"};
  py::Name zip{this, "zip"};

  // PyTorch's functions, classes and tensor members.
  py::Name onnx{this, "onnx"};
  py::Name is_in_onnx_export{this, "is_in_onnx_export"};
  py::Name Module{this, "Module"};
  py::Name Embedding{this, "Embedding"};
  py::Name LSTM{this, "LSTM"};
  py::Name Dropout{this, "Dropout"};
  py::Name Linear{this, "Linear"};
  py::Name ModuleDict{this, "ModuleDict"};
  py::Name CrossEntropyLoss{this, "CrossEntropyLoss"};
  py::Name pad_sequence{this, "pad_sequence"};
  py::Name tensor{this, "tensor"};
  py::Name long_{this, "long"};
  py::Name float_{this, "float"};
  py::Name cat{this, "cat"};
  py::Name zeros{this, "zeros"};
  py::Name gather{this, "gather"};
  py::Name arange{this, "arange"};
  py::Name size{this, "size"};
  py::Name cpu{this, "cpu"};
  py::Name clamp{this, "clamp"};
  py::Name unsqueeze{this, "unsqueeze"};
  py::Name expand{this, "expand"};
  py::Name view{this, "view"};
  py::Name argmax{this, "argmax"};
  py::Name any{this, "any"};
  py::Name reshape{this, "reshape"};
  py::Name sum{this, "sum"};
  py::Name item{this, "item"};
  py::Name to{this, "to"};
  py::Name dtype{this, "dtype"};
  py::Name device{this, "device"};
  py::Name ignore_index{this, "ignore_index"};

  // Members of the interpreter's own types.
  py::Name init{this, "__init__"};
  py::Name items{this, "items"};  // dict.items, and the sentence dataset's attribute
  py::Name keys{this, "keys"};
  py::Name get{this, "get"};
  py::Name lower{this, "lower"};
  py::Name replace{this, "replace"};

  // The network's configuration keys and attributes.
  py::Name n_chars{this, "n_chars"};
  py::Name n_etiquettes{this, "n_etiquettes"};
  py::Name n_pos_labels{this, "n_pos_labels"};
  py::Name morpho_label_sizes{this, "morpho_label_sizes"};
  py::Name char_embed_dim{this, "char_embed_dim"};
  py::Name char_hidden_dim{this, "char_hidden_dim"};
  py::Name char_num_layers{this, "char_num_layers"};
  py::Name word_hidden_dim{this, "word_hidden_dim"};
  py::Name word_num_layers{this, "word_num_layers"};
  py::Name dropout{this, "dropout"};
  py::Name word_feedback{this, "word_feedback"};
  py::Name char_embedding{this, "char_embedding"};
  py::Name char_lstm{this, "char_lstm"};
  py::Name char_dropout{this, "char_dropout"};
  py::Name word_lstm{this, "word_lstm"};
  py::Name word_dropout{this, "word_dropout"};
  py::Name p2g_head{this, "p2g_head"};
  py::Name pos_head{this, "pos_head"};
  py::Name morpho_heads{this, "morpho_heads"};
  py::Name config{this, "_config"};

  // The loss's attributes and record keys.
  py::Name w_p2g{this, "w_p2g"};
  py::Name w_pos{this, "w_pos"};
  py::Name w_morpho{this, "w_morpho"};
  py::Name label_smoothing{this, "label_smoothing"};
  py::Name p2g_loss{this, "p2g_loss"};
  py::Name pos_loss{this, "pos_loss"};
  py::Name morpho_losses{this, "morpho_losses"};
  py::Name p2g{this, "p2g"};
  py::Name pos{this, "pos"};
  py::Name total{this, "total"};
  py::Name morpho_prefix{this, "morpho_"};
  py::Name logits_suffix{this, "_logits"};

  // Keys of the network's output, the examples and the batches.
  py::Name p2g_logits{this, "p2g_logits"};
  py::Name pos_logits{this, "pos_logits"};
  py::Name char_ids{this, "char_ids"};
  py::Name char_lengths{this, "char_lengths"};
  py::Name p2g_ids{this, "p2g_ids"};
  py::Name word_starts{this, "word_starts"};
  py::Name word_ends{this, "word_ends"};
  py::Name word_lengths{this, "word_lengths"};
  py::Name pos_ids{this, "pos_ids"};
  py::Name morpho_ids{this, "morpho_ids"};

  // The datasets' attributes and the keys of their records and items.
  py::Name data{this, "data"};
  py::Name vocabs{this, "vocabs"};
  py::Name char2idx{this, "char2idx"};
  py::Name p2g_label2idx{this, "p2g_label2idx"};
  py::Name pos2idx{this, "pos2idx"};
  py::Name morpho_vocabs{this, "morpho_vocabs"};
  py::Name ipa{this, "ipa"};
  py::Name labels{this, "labels"};
  py::Name tokens{this, "tokens"};
  py::Name form{this, "form"};
  py::Name phone{this, "phone"};
  py::Name pos_tag{this, "pos_tag"};
  py::Name morpho{this, "morpho"};
  py::Name chars{this, "chars"};
  py::Name etiquettes{this, "etiquettes"};
  py::Name pos_labels{this, "pos_labels"};
  py::Name morpho_labels{this, "morpho_labels"};

  // The strings the sentence dataset writes or compares.
  py::SentenceMarkers markers{this};
  py::Name unk{this, "<UNK>"};
  py::Name pad{this, "<PAD>"};
  py::Name absent{this, "_"};
  py::Name empty{this, ""};
  py::GraphemeMarkers grapheme_markers{this};
  // A spelling holding one of these is not aligned: its words would need a
  // segmentation that the pronunciation does not carry.
  py::Name space{this, " "};
  py::Name apostrophe{this, "'"};
  py::Name hyphen{this, "-"};
  py::Name right_quote{this, "\u2019"};

  // The two network classes, for super() in their constructors.
  py::Kept unified_p2g{this};
  py::Kept multitask_loss{this};
};

// Each registers its names in the module, in the module's order of names.
void register_unified_p2g(PyObject* module, State& st);
void register_unified_dataset(PyObject* module, State& st);
void register_lexique_dataset(PyObject* module, State& st);
void register_collate(PyObject* module, State& st);
void register_multitask_loss(PyObject* module, State& st);

// The interpreter's float conversion of a real number, float(value), with
// its own TypeError for a str or None (the constructors' rates and weights).
py::Ref float_arg(PyObject* value);

// torch.<name> through the module's `torch` now; nn.<name> likewise.
py::Ref torch_attr(const State& st, PyObject* name);
py::Ref nn_attr(const State& st, PyObject* name);

}  // namespace talvero::modele
