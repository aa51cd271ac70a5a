// The model files as the engines read them. The vocabulary file has one
// reader, used by every engine; the weights file's tensors have one table of
// names, by which the two engines that load the weights file fetch them. Each
// of those two lays the weights file out in its own form (rows as lists for
// the native engine, float32 arrays for the array engine), so its layout stays
// with the engine.
#pragma once

#include "py/engine_common.h"
#include "py/layer.h"
#include "py/route.h"

namespace talvero::py {

// ------------------------------------------------------- vocabulary ---

// The vocabulary file's members and the engine attributes they fill
// ("config" and "char2idx" name both).
struct VocabularyNames {
  explicit VocabularyNames(ModuleState* owner);
  // Attributes of the engine.
  Name config;
  Name char2idx;
  Name idx2p2g;
  Name idx2pos;
  Name idx2morpho;
  // Members of the file.
  Name vocabs;
  Name p2g_label2idx;
  Name pos2idx;
  Name morpho_vocabs;
};

// How each feature's inverted map reaches `idx2morpho`: through the engine's
// attribute, read anew once the map is made (`self.idx2morpho[feature] =
// ...`), or into the dict just attached, held by the reader.
enum class FeatureStore { ThroughAttribute, IntoNewDict };

// Reads the vocabulary file at `path` with json_load_path and sets on `self`,
// in this order: `config` (the member as parsed), `char2idx` (the member of
// "vocabs" as parsed), `idx2p2g` and `idx2pos` (inverted with invert_ids,
// each attached once complete), then `idx2morpho`: a new dict attached at
// once, then each member of "morpho_vocabs", in its order, inverted and
// stored under its feature. "vocabs" is not kept. Errors are the
// interpreter's: KeyError for the first member missing in the order config,
// vocabs, char2idx, p2g_label2idx, pos2idx, morpho_vocabs; TypeError when
// the top level or "vocabs" is not an object; AttributeError for a map to
// invert that has no `items`; int()'s error for an id it refuses.
void read_vocabulary(const EngineNames& names, const VocabularyNames& vocabulary, PyObject* self, PyObject* path,
                     FeatureStore store);

// ---------------------------------------------------- tensor names ---

// The tensors of the weights file, named as the network names its
// parameters:
//   char_embedding.weight
//   <stack>.weight_ih_l<k>, <stack>.weight_hh_l<k>, <stack>.bias_ih_l<k>,
//   <stack>.bias_hh_l<k>: layer k of the stack "char_lstm" or "word_lstm",
//       forward direction; with "_reverse" appended, backward direction
//   p2g_head.weight, p2g_head.bias, pos_head.weight, pos_head.bias
//   morpho_heads.<feature>.weight, morpho_heads.<feature>.bias
struct TensorNames {
  explicit TensorNames(ModuleState* owner);
  Name char_embedding;  // "char_embedding.weight"
  Name char_lstm;       // the stacks' prefixes
  Name word_lstm;
  Name p2g_weight;      // "p2g_head.weight"
  Name p2g_bias;
  Name pos_weight;      // "pos_head.weight"
  Name pos_bias;
  Name morpho_heads;    // "morpho_heads."
  Name weight_suffix;   // ".weight"
  Name bias_suffix;     // ".bias"
};

// The four tensors of one cell, in the order the cell takes them.
enum class CellTensor { WeightIh, WeightHh, BiasIh, BiasHh };
inline constexpr CellTensor kCellTensors[] = {CellTensor::WeightIh, CellTensor::WeightHh, CellTensor::BiasIh,
                                              CellTensor::BiasHh};

// prefix + ".weight_ih_l" + str(layer), "_reverse" appended for the backward
// direction (likewise for the other three); `prefix` is an exact str.
Ref cell_tensor_name(PyObject* prefix, CellTensor tensor, long long layer, bool reverse);
// "morpho_heads." + feature + ".weight" (".bias" with `bias`), by the
// interpreter's +: a feature that is not a str fails as that expression does.
Ref morpho_tensor_name(const TensorNames& names, PyObject* feature, bool bias);

// ------------------------------------------------------------ names ---

// The names of the engines that load a weights file (the native and the
// array engine), whose Python surfaces share their attributes, methods and
// file keys; each such module's State derives from it.
struct ModelNames : VocabularyNames {
  explicit ModelNames(ModuleState* owner);
  TensorNames tensors;
  // Attributes of the LSTM cells and stacks.
  Name forward;
  Name weight_ih;
  Name weight_hh;
  Name bias_ih;
  Name bias_hh;
  Name hidden_size;
  Name cells_fwd;
  Name cells_bwd;
  Name num_layers;
  // Attributes and methods of the engine.
  Name weights;
  Name char_embedding;
  Name char_bilstm;
  Name p2g_weight;
  Name p2g_bias;
  Name word_bilstm;
  Name pos_weight;
  Name pos_bias;
  Name morpho_weights;
  Name morpho_biases;
  Name get_tensor;
  Name build_lstm;
  Name build_model;
  Name linear;
  Name encode_sentence;
  // Module globals.
  Name sigmoid;
  Name tanh;
  Name logger;
  // Keys of `config` and of the weights file's entries.
  Name char_num_layers;
  Name word_num_layers;
  Name char_hidden_dim;
  Name shape;
  Name data;
};

// ------------------------------------------------------------ tensors ---

// The body of the engines' own `_get`: `self.weights[name]`, `name` an exact
// str as a call of `_get` requires.
Ref own_get(const ModelNames& names, PyObject* self, PyObject* name);

// `self._get(name)` as the interpreter evaluates it: `_get` is found through
// the instance first, then `name` (a value, or a callable that makes it) is
// evaluated; the library's own `_get` (`own`) runs directly, any other is
// called.
template <class N>
Ref get_tensor(const ModelNames& names, PyObject* own, PyObject* self, const N& name_arg) {
  const Found get = find_attribute(self, names.get_tensor, own);
  const Ref name = argument(name_arg);
  return get.own() ? own_get(names, self, name) : get.call({name});
}

}  // namespace talvero::py
