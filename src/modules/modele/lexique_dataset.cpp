// LexiqueP2GDataset: isolated words with one grapheme label per IPA code
// point, the data of the word pre-training. It keeps the caller's objects and
// encodes a record at each access.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

struct InitArgs {
  Arg self, data, char2idx, p2g_label2idx;
};

Ref init(const Call& call_info, const InitArgs& a) {
  const State& st = call_info.state<State>();
  setattr(a.self, st.data, a.data);
  setattr(a.self, st.char2idx, a.char2idx);
  setattr(a.self, st.p2g_label2idx, a.p2g_label2idx);
  return none();
}

struct SelfArgs {
  Arg self;
};

Ref len(const Call& call_info, const SelfArgs& a) {
  return integer(length(getattr(a.self, call_info.state<State>().data)));
}

struct GetItemArgs {
  Arg self, idx;
};

Ref get_item(const Call& call_info, const GetItemArgs& a) {
  const State& st = call_info.state<State>();
  Ref data = getattr(a.self, st.data);
  Ref record = getitem(data, a.idx);
  Ref ipa = getitem(record, st.ipa);
  Ref labels = getitem(record, st.labels);
  // An unknown character is id 1; an unknown label is 0, the padding class
  // that the loss ignores, so it teaches nothing.
  Ref char_ids = encode_ids(st, ipa, getattr(a.self, st.char2idx), integer(1));
  Ref label_ids = encode_ids(st, labels, getattr(a.self, st.p2g_label2idx), integer(0));
  return tuple({char_ids, label_ids});
}

const std::vector<FunctionSpec> kMethods = {
    function<init>("__init__",
                   {{&InitArgs::self, {"self"}},
                    {&InitArgs::data, {.name = "data", .type = Type::List, .annotation = "list[dict]"}},
                    {&InitArgs::char2idx, {.name = "char2idx", .type = Type::Dict, .annotation = "dict[str, int]"}},
                    {&InitArgs::p2g_label2idx,
                     {.name = "p2g_label2idx", .type = Type::Dict, .annotation = "dict[str, int]"}}},
                   "None", "Keeps the word records {\"ipa\", \"labels\"} and the two maps as they are."),
    function<len>("__len__", {{&SelfArgs::self, {"self"}}}, "int", "The number of word records."),
    function<get_item>("__getitem__", {{&GetItemArgs::self, {"self"}}, {&GetItemArgs::idx, {"idx", Type::Int}}},
                       "tuple[torch.Tensor, torch.Tensor]",
                       "(char_ids, label_ids) of record `idx`, two torch.long tensors encoded now."),
};

const ClassSpec kClass = {"LexiqueP2GDataset", "Dataset de mots isolés : caractères IPA et étiquettes P2G.",
                          &kMethods};

}  // namespace

void register_lexique_dataset(PyObject* module, State&) { make_data_class(module, kClass); }

}  // namespace talvero::modele
