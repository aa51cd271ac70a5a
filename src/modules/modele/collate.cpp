// collate_lexique and collate_unified: examples of the two datasets padded
// into batches, right-padded with 0 (the padding character and the class
// every loss ignores), batch first.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

Ref pad(PyObject* sequences) {
  Ref pad_sequence = getattr(import("torch.nn.utils.rnn"), "pad_sequence");
  return call(pad_sequence, {sequences}, {{"batch_first", Py_True}, {"padding_value", integer(0)}});
}

// The first dimension of every tensor of `sequences`, as a torch.long tensor.
Ref lengths_of(PyObject* sequences) {
  Ref lengths = new_list();
  Ref it = Ref::steal(PyObject_GetIter(sequences));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref t = Ref::steal(raw);
    list_append(lengths, integer(length(t)));
  }
  if (PyErr_Occurred()) fail();
  return long_tensor(lengths);
}

// [example[key] for example in batch]
Ref column(PyObject* batch, const char* key) {
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
    Ref example = Ref::borrow(PyList_GET_ITEM(batch, i));
    list_append(out, getitem(example, key));
  }
  return out;
}

Ref py_collate_lexique(Args& a) {
  PyObject* batch = a[0];
  // chars, labels = zip(*batch)
  Ref zip = getattr(import("builtins"), "zip");
  Ref args = Ref::steal(PyList_AsTuple(batch));
  Ref columns = Ref::steal(PyObject_Call(zip, args, nullptr));
  std::vector<Ref> cols = unpack(columns, 2);
  Ref chars = Ref::steal(PySequence_List(cols[0]));
  Ref labels = Ref::steal(PySequence_List(cols[1]));
  Ref lengths = lengths_of(chars);
  Ref chars_padded = pad(chars);
  Ref labels_padded = pad(labels);
  return tuple({chars_padded, labels_padded, lengths});
}

Ref py_collate_unified(Args& a) {
  PyObject* batch = a[0];
  Ref char_ids = column(batch, "char_ids");
  Ref p2g_ids = column(batch, "p2g_ids");
  Ref char_lengths = lengths_of(char_ids);
  Ref char_padded = pad(char_ids);
  Ref p2g_padded = pad(p2g_ids);

  Ref starts = column(batch, "word_starts");
  Ref ends = column(batch, "word_ends");
  Ref pos = column(batch, "pos_ids");
  Ref word_lengths = lengths_of(starts);
  Ref starts_padded = pad(starts);
  Ref ends_padded = pad(ends);
  Ref pos_padded = pad(pos);

  // The features are those of the first example, in its order.
  Ref morpho = new_dict();
  Ref first = getitem(getitem(batch, Py_ssize_t{0}), "morpho_ids");
  Ref names = Ref::steal(PySequence_List(call_method(first, "keys")));
  for (Py_ssize_t f = 0; f < PyList_GET_SIZE(names.get()); ++f) {
    PyObject* name = PyList_GET_ITEM(names.get(), f);
    Ref values = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
      Ref example = Ref::borrow(PyList_GET_ITEM(batch, i));
      list_append(values, getitem(getitem(example, "morpho_ids"), name));
    }
    setitem(morpho, name, pad(values));
  }

  Ref out = new_dict();
  setitem(out, "char_ids", char_padded);
  setitem(out, "char_lengths", char_lengths);
  setitem(out, "p2g_ids", p2g_padded);
  setitem(out, "word_starts", starts_padded);
  setitem(out, "word_ends", ends_padded);
  setitem(out, "word_lengths", word_lengths);
  setitem(out, "pos_ids", pos_padded);
  setitem(out, "morpho_ids", morpho);
  return out;
}

const FunctionSpec kCollateLexique = {
    "collate_lexique", py_collate_lexique, {{"batch", Type::List, {}, false, "list"}},
    "tuple[torch.Tensor, torch.Tensor, torch.Tensor]",
    "Pads word examples into (chars_padded [B, T], labels_padded [B, L], lengths [B]);\n"
    "lengths count the character ids."};

const FunctionSpec kCollateUnified = {
    "collate_unified", py_collate_unified, {{"batch", Type::List, {}, false, "list"}},
    "dict[str, Any]",
    "Pads sentence examples into one batch: \"char_ids\", \"char_lengths\", \"p2g_ids\",\n"
    "\"word_starts\", \"word_ends\", \"word_lengths\", \"pos_ids\" and \"morpho_ids\"\n"
    "(the first example's features), every tensor right-padded with 0."};

}  // namespace

void register_collate(PyObject* module) {
  add_function(module, kCollateLexique);
  add_function(module, kCollateUnified);
}

}  // namespace talvero::modele
