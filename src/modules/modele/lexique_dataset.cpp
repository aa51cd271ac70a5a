// LexiqueP2GDataset: isolated words with one grapheme label per IPA code
// point, the data of the word pre-training. It keeps the caller's objects and
// encodes a record at each access.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

Ref py_init(Args& a) {
  PyObject* self = a[0];
  setattr(self, "data", a[1]);
  setattr(self, "char2idx", a[2]);
  setattr(self, "p2g_label2idx", a[3]);
  return none();
}

Ref py_len(Args& a) { return integer(length(getattr(a[0], "data"))); }


Ref py_getitem(Args& a) {
  PyObject* self = a[0];
  Ref record = Ref::steal(PyObject_GetItem(getattr(self, "data"), a[1]));
  Ref ipa = getitem(record, "ipa");
  Ref labels = getitem(record, "labels");
  // An unknown character is id 1; an unknown label is 0, the padding class
  // that the loss ignores, so it teaches nothing.
  Ref char_ids = encode_ids(ipa, getattr(self, "char2idx"), integer(1));
  Ref label_ids = encode_ids(labels, getattr(self, "p2g_label2idx"), integer(0));
  return tuple({char_ids, label_ids});
}

const std::vector<FunctionSpec> kMethods = {
    {"__init__",
     py_init,
     {{"self"},
      {"data", Type::List, {}, false, "list[dict]"},
      {"char2idx", Type::Dict, {}, false, "dict[str, int]"},
      {"p2g_label2idx", Type::Dict, {}, false, "dict[str, int]"}},
     "None",
     "Keeps the word records {\"ipa\", \"labels\"} and the two maps as they are."},
    {"__len__", py_len, {{"self"}}, "int", "The number of word records."},
    {"__getitem__",
     py_getitem,
     {{"self"}, {"idx", Type::Int}},
     "tuple[torch.Tensor, torch.Tensor]",
     "(char_ids, label_ids) of record `idx`, two torch.long tensors encoded now."},
};

const ClassSpec kClass = {"LexiqueP2GDataset",
                          "Dataset de mots isolés : caractères IPA et étiquettes P2G.",
                          &kMethods};

}  // namespace

void register_lexique_dataset(PyObject* module) { make_data_class(module, kClass); }

}  // namespace talvero::modele
