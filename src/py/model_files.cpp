/*
 * Builds the interned names that the engines' module states hold, and reads model files through
 * them. read_vocabulary loads the vocabulary JSON and sets the config and the forward and inverted
 * id maps on the engine object. cell_tensor_name and morpho_tensor_name compose the weights file's
 * keys, and own_get fetches one tensor from `self.weights`. Every failure is the interpreter's own
 * error, carried out as PyErrorSet.
 */
#include "py/model_files.h"

namespace talvero::py {

// ------------------------------------------------------- vocabulary ---

VocabularyNames::VocabularyNames(ModuleState* owner)
    : config(owner, "config"),
      char2idx(owner, "char2idx"),
      idx2p2g(owner, "idx2p2g"),
      idx2pos(owner, "idx2pos"),
      idx2morpho(owner, "idx2morpho"),
      vocabs(owner, "vocabs"),
      p2g_label2idx(owner, "p2g_label2idx"),
      pos2idx(owner, "pos2idx"),
      morpho_vocabs(owner, "morpho_vocabs") {}

void read_vocabulary(const EngineNames& names, const VocabularyNames& vocabulary, PyObject* self, PyObject* path,
                     FeatureStore store) {
  const VocabularyNames& v = vocabulary;
  // The JSON is parsed whole before any attribute is set, so a file that fails to parse leaves
  // `self` untouched.
  Ref data = json_load_path(path);
  setattr(self, v.config, getitem(data, v.config));
  Ref vocabs = getitem(data, v.vocabs);
  setattr(self, v.char2idx, getitem(vocabs, v.char2idx));
  // Each inverted map is attached only once it is complete, so a failing id leaves `idx2p2g` or
  // `idx2pos` unset rather than half filled.
  setattr(self, v.idx2p2g, invert_ids(getitem(vocabs, v.p2g_label2idx)));
  setattr(self, v.idx2pos, invert_ids(getitem(vocabs, v.pos2idx)));
  Ref idx2morpho = new_dict();
  // The empty dict is attached before the loop, so a failure part way leaves `self.idx2morpho`
  // holding the features stored so far.
  setattr(self, v.idx2morpho, idx2morpho);
  for_each_item(getitem(vocabs, v.morpho_vocabs), names.items, [&](PyObject* feature, PyObject* values) {
    // The map is inverted before the attribute is read again, as in `self.idx2morpho[feature] =
    // ...`, where the right side is evaluated before the target.
    Ref inverse = invert_ids(values);
    // Rebinding the local means this and every later feature goes into whatever object the
    // attribute holds now.
    if (store == FeatureStore::ThroughAttribute) idx2morpho = getattr(self, v.idx2morpho);
    setitem(idx2morpho, feature, inverse);
  });
}

// ---------------------------------------------------- tensor names ---

TensorNames::TensorNames(ModuleState* owner)
    : char_embedding(owner, "char_embedding.weight"),
      char_lstm(owner, "char_lstm"),
      word_lstm(owner, "word_lstm"),
      p2g_weight(owner, "p2g_head.weight"),
      p2g_bias(owner, "p2g_head.bias"),
      pos_weight(owner, "pos_head.weight"),
      pos_bias(owner, "pos_head.bias"),
      morpho_heads(owner, "morpho_heads."),
      weight_suffix(owner, ".weight"),
      bias_suffix(owner, ".bias") {}

// Example: prefix "word_lstm", BiasIh, layer 2, reverse true gives "word_lstm.bias_ih_l2_reverse".
Ref cell_tensor_name(PyObject* prefix, CellTensor tensor, long long layer, bool reverse) {
  const char* part = "";
  switch (tensor) {
    case CellTensor::WeightIh: part = ".weight_ih_l"; break;
    case CellTensor::WeightHh: part = ".weight_hh_l"; break;
    case CellTensor::BiasIh: part = ".bias_ih_l"; break;
    case CellTensor::BiasHh: part = ".bias_hh_l"; break;
  }
  // `%U` takes a str object, which is why `prefix` must be an exact str.
  return Ref::steal(PyUnicode_FromFormat("%U%s%lld%s", prefix, part, layer, reverse ? "_reverse" : ""));
}

Ref morpho_tensor_name(const TensorNames& names, PyObject* feature, bool bias) {
  // With feature "case" and bias set, the result is "morpho_heads.case.bias". A feature that is
  // not a str fails with the TypeError that `+` raises.
  Ref head = Ref::steal(PyNumber_Add(names.morpho_heads, feature));
  return Ref::steal(PyNumber_Add(head, bias ? names.bias_suffix : names.weight_suffix));
}

// ------------------------------------------------------------ names ---

ModelNames::ModelNames(ModuleState* owner)
    : VocabularyNames(owner),
      tensors(owner),
      forward(owner, "forward"),
      weight_ih(owner, "weight_ih"),
      weight_hh(owner, "weight_hh"),
      bias_ih(owner, "bias_ih"),
      bias_hh(owner, "bias_hh"),
      hidden_size(owner, "hidden_size"),
      cells_fwd(owner, "cells_fwd"),
      cells_bwd(owner, "cells_bwd"),
      num_layers(owner, "num_layers"),
      weights(owner, "weights"),
      char_embedding(owner, "char_embedding"),
      char_bilstm(owner, "char_bilstm"),
      p2g_weight(owner, "p2g_weight"),
      p2g_bias(owner, "p2g_bias"),
      word_bilstm(owner, "word_bilstm"),
      pos_weight(owner, "pos_weight"),
      pos_bias(owner, "pos_bias"),
      morpho_weights(owner, "morpho_weights"),
      morpho_biases(owner, "morpho_biases"),
      get_tensor(owner, "_get"),
      build_lstm(owner, "_build_lstm"),
      build_model(owner, "_build_model"),
      linear(owner, "_linear"),
      encode_sentence(owner, "_encode_sentence"),
      sigmoid(owner, "_sigmoid"),
      tanh(owner, "_tanh"),
      logger(owner, "logger"),
      char_num_layers(owner, "char_num_layers"),
      word_num_layers(owner, "word_num_layers"),
      char_hidden_dim(owner, "char_hidden_dim"),
      shape(owner, "shape"),
      data(owner, "data") {}

// ------------------------------------------------------------ tensors ---

Ref own_get(const ModelNames& names, PyObject* self, PyObject* name) {
  // Runs the parser's Str rule first, so a name that is not a str fails with the argument
  // TypeError before `weights` is read.
  require_str(name, "name");
  return getitem(getattr(self, names.weights), name);
}

}  // namespace talvero::py
