// collate_lexique and collate_unified: examples of the two datasets padded
// into batches, right-padded with 0 (the padding character and the class
// every loss ignores), batch first.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

// pad_sequence(sequences, batch_first=True, padding_value=0)
Ref pad(PyObject* pad_sequence, PyObject* sequences) {
  // Stacks the tensors along a new first dimension, right-padding each to the longest one with 0.
  // For example, lengths 3 and 5 give a [2, 5] tensor whose first row ends in two zeros.
  return call(pad_sequence, {sequences}, {{"batch_first", Py_True}, {"padding_value", 0}});
}

// torch.nn.utils.rnn.pad_sequence as PyTorch holds it at the time of the call.
Ref import_pad_sequence(const State& st) { return getattr(import("torch.nn.utils.rnn"), st.pad_sequence); }

// The first dimension of every tensor of `sequences`, as a torch.long tensor.
Ref lengths_of(const State& st, PyObject* sequences) {
  // Takes any iterable, not just a list. The length of each item is recorded before padding, so it
  // is the true, unpadded length.
  Ref lengths = new_list();
  Ref it = Ref::steal(PyObject_GetIter(sequences));
  while (Ref t = Ref::steal_or_null(PyIter_Next(it))) list_append(lengths, integer(length(t)));
  // PyIter_Next returns null both at the end and on an error, so this check tells the two apart.
  if (PyErr_Occurred()) fail();
  return long_tensor(st, lengths);
}

// [example[key] for example in batch]
Ref column(PyObject* batch, PyObject* key) {
  // Looks up `key` on each example in batch order. An example without the key makes getitem raise,
  // and the whole call fails.
  Ref out = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
    Ref example = Ref::borrow(PyList_GET_ITEM(batch, i));
    list_append(out, getitem(example, key));
  }
  return out;
}

struct BatchArgs {
  Arg batch;
};

// Each example is unpacked as a (chars, labels) pair. Only the character lengths are returned;
// label lengths are lost once the labels are padded.
Ref collate_lexique(const Call& call_info, const BatchArgs& a) {
  const State& st = call_info.state<State>();
  Ref pad_sequence = import_pad_sequence(st);
  // chars, labels = zip(*batch)
  Ref zip = global(st, st.zip);
  Ref args = Ref::steal(PyList_AsTuple(a.batch));
  // zip yields as many columns as the shortest example has items. The two-way unpack below then
  // fails on any other count, including an empty batch, which yields no columns.
  Ref columns = Ref::steal(PyObject_Call(zip, args, nullptr));
  std::vector<Ref> cols = unpack(columns, 2);
  // Turns zip's tuples into new lists before lengths are taken and padding is done.
  Ref chars = Ref::steal(PySequence_List(cols[0]));
  Ref labels = Ref::steal(PySequence_List(cols[1]));
  Ref lengths = lengths_of(st, chars);
  Ref chars_padded = pad(pad_sequence, chars);
  Ref labels_padded = pad(pad_sequence, labels);
  return tuple({chars_padded, labels_padded, lengths});
}

Ref collate_unified(const Call& call_info, const BatchArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* batch = a.batch;
  Ref pad_sequence = import_pad_sequence(st);
  Ref char_ids = column(batch, st.char_ids);
  Ref p2g_ids = column(batch, st.p2g_ids);
  // Character and word columns are padded separately, so char_ids and the word tensors can have
  // different widths T and W.
  Ref char_lengths = lengths_of(st, char_ids);
  Ref char_padded = pad(pad_sequence, char_ids);
  Ref p2g_padded = pad(pad_sequence, p2g_ids);

  Ref starts = column(batch, st.word_starts);
  Ref ends = column(batch, st.word_ends);
  Ref pos = column(batch, st.pos_ids);
  // word_lengths counts the entries of word_starts only; word_ends and pos_ids are padded without
  // their own lengths.
  Ref word_lengths = lengths_of(st, starts);
  Ref starts_padded = pad(pad_sequence, starts);
  Ref ends_padded = pad(pad_sequence, ends);
  Ref pos_padded = pad(pad_sequence, pos);

  // The features are those of the first example, in its order.
  Ref morpho = new_dict();
  // Reads batch[0], so an empty batch raises here. A feature missing from a later example raises
  // KeyError, and features found only in later examples are dropped.
  Ref first = getitem(getitem(batch, Py_ssize_t{0}), st.morpho_ids);
  Ref names = Ref::steal(PySequence_List(call_method(first, st.keys)));
  for (Py_ssize_t f = 0; f < PyList_GET_SIZE(names.get()); ++f) {
    PyObject* name = PyList_GET_ITEM(names.get(), f);
    Ref values = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
      Ref example = Ref::borrow(PyList_GET_ITEM(batch, i));
      list_append(values, getitem(getitem(example, st.morpho_ids), name));
    }
    // Each feature is padded to its own longest sequence, independent of the others.
    setitem(morpho, name, pad(pad_sequence, values));
  }

  Ref out = new_dict();
  setitem(out, st.char_ids, char_padded);
  setitem(out, st.char_lengths, char_lengths);
  setitem(out, st.p2g_ids, p2g_padded);
  setitem(out, st.word_starts, starts_padded);
  setitem(out, st.word_ends, ends_padded);
  setitem(out, st.word_lengths, word_lengths);
  setitem(out, st.pos_ids, pos_padded);
  setitem(out, st.morpho_ids, morpho);
  return out;
}

const FunctionSpec kCollateLexique = function<collate_lexique>(
    "collate_lexique", {{&BatchArgs::batch, {.name = "batch", .type = Type::List, .annotation = "list"}}},
    "tuple[torch.Tensor, torch.Tensor, torch.Tensor]",
    "Pads word examples into (chars_padded [B, T], labels_padded [B, L], lengths [B]);\n"
    "lengths count the character ids.");

const FunctionSpec kCollateUnified = function<collate_unified>(
    "collate_unified", {{&BatchArgs::batch, {.name = "batch", .type = Type::List, .annotation = "list"}}},
    "dict[str, Any]",
    "Pads sentence examples into one batch: \"char_ids\", \"char_lengths\", \"p2g_ids\",\n"
    "\"word_starts\", \"word_ends\", \"word_lengths\", \"pos_ids\" and \"morpho_ids\"\n"
    "(the first example's features), every tensor right-padded with 0.");

}  // namespace

// The state is not needed here; the functions fetch it per call.
void register_collate(PyObject* module, State&) {
  add_function(module, kCollateLexique);
  add_function(module, kCollateUnified);
}

}  // namespace talvero::modele
