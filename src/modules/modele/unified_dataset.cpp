// UnifiedP2GDataset: annotated sentences as training examples of the whole
// network. The grapheme labels are derived once, at construction, through the
// aligner; the items keep strings and every access encodes one of them anew
// through the maps the dataset holds at that moment.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

// Every entry of `dec_ortho` without its markers, joined.
Ref joined_without_markers(const State& st, PyObject* dec_ortho) {
  Ref parts = new_list();
  Ref it = Ref::steal(PyObject_GetIter(dec_ortho));
  while (Ref g = Ref::steal_or_null(PyIter_Next(it))) {
    // The silent marker goes first, then the diacritic marker, each replaced by the empty string.
    Ref unmarked = call_method(g, st.replace, {st.grapheme_markers.silent, st.empty});
    list_append(parts, call_method(unmarked, st.replace, {st.grapheme_markers.diacritic, st.empty}));
  }
  if (PyErr_Occurred()) fail();
  // The unmarked graphemes are joined with no separator, which gives the plain spelling that
  // aligned_labels compares with the reconstructed one.
  return Ref::steal(PyUnicode_Join(st.empty, parts));
}

// The functions of other modules that label a word, imported at each
// construction.
struct Collaborators {
  Ref aligner, labels_from_alignment, reconstruct_ortho;
};

// The word's labels when its alignment passes both checks, else nullptr.
Ref aligned_labels(const State& st, const Collaborators& c, PyObject* form_lower, PyObject* phone,
                   PyObject* phone_to_graphs) {
  // An empty or falsy pronunciation is never aligned, and build_item then gives the word one
  // "<UNK>" position.
  if (!truthy(phone)) return nullptr;
  for (PyObject* skip : {st.space.get(), st.apostrophe.get(), st.hyphen.get(), st.right_quote.get()}) {
    if (contains(form_lower, skip)) return nullptr;
  }
  Ref result = call(c.aligner, {form_lower, phone, phone_to_graphs});
  // Only the first, second and fourth of the aligner's four results are read; a falsy fourth
  // result rejects the alignment before any labels are derived.
  std::vector<Ref> parts = unpack(result, 4);
  PyObject* dec_phone = parts[0];
  PyObject* dec_ortho = parts[1];
  if (!truthy(parts[3])) return nullptr;
  Ref labels = call(c.labels_from_alignment, {phone, dec_phone, dec_ortho});
  // len(labels) != len(phone): both may be the caller's, the labels' first.
  const Py_ssize_t n_labels = length(labels);
  // One label per IPA code point is required, because build_item reads the labels by the code
  // point's index k.
  if (n_labels != length(phone)) return nullptr;
  Ref spelt = call(c.reconstruct_ortho, {labels});
  // The labels are kept only when the spelling rebuilt from them matches the aligned spelling with
  // its markers removed.
  if (!equals(spelt, joined_without_markers(st, dec_ortho))) return nullptr;
  return labels;
}

Ref build_item(const State& st, PyObject* tokens, PyObject* morpho_vocabs, PyObject* phone_to_graphs,
               const Collaborators& c) {
  // A label rides along with every token: "<PAD>" on the markers; a word
  // without pronunciation takes the single token "<UNK>".
  SequenceBuilder layout(st.markers, st.pad);
  Ref pos = new_list();
  Ref morpho = new_dict();
  {
    // Each feature of `morpho_vocabs` starts with an empty list, and each token then appends one
    // value to it, so every list ends up as long as the `pos` list.
    Ref it = Ref::steal(PyObject_GetIter(morpho_vocabs));
    while (Ref feature = Ref::steal_or_null(PyIter_Next(it))) setitem(morpho, feature, new_list());
    if (PyErr_Occurred()) fail();
  }

  Ref it = Ref::steal(PyObject_GetIter(tokens));
  while (Ref token = Ref::steal_or_null(PyIter_Next(it))) {
    layout.begin_word();
    // The form is lowercased before both the separator checks and the alignment.
    Ref form_lower = call_method(getitem(token, st.form), st.lower);
    Ref phone = getitem(token, st.phone);
    Ref word_labels = aligned_labels(st, c, form_lower, phone, phone_to_graphs);
    if (truthy(phone)) {
      Ref code_points = Ref::steal(PyObject_GetIter(phone));
      Py_ssize_t k = 0;
      while (Ref code_point = Ref::steal_or_null(PyIter_Next(code_points))) {
        // An unaligned word still yields one position per code point, each labelled "<PAD>". For a
        // three-code-point phone whose alignment fails, that gives three "<PAD>" labels, all
        // outside the loss once encoded.
        Ref label = word_labels ? getitem(word_labels, k) : Ref::borrow(st.pad);
        layout.add(code_point, label);
        ++k;
      }
      if (PyErr_Occurred()) fail();
    } else {
      // A word without a pronunciation keeps exactly one character position, so its word slot
      // still has a span for its POS and morphology labels.
      layout.add(st.unk, st.pad);
    }
    layout.end_word();
    list_append(pos, getitem(token, st.pos_tag));

    Ref features = Ref::steal(PyObject_GetIter(morpho_vocabs));
    while (Ref feature = Ref::steal_or_null(PyIter_Next(features))) {
      // A feature missing from the token's morphology is recorded as "_", through a direct lookup
      // when the token's map is an exact dict.
      Ref value = lookup_or(st, getitem(token, st.morpho), feature, st.absent);
      list_append(getitem(morpho, feature), value);
    }
    if (PyErr_Occurred()) fail();
  }
  // This check catches a failure of the outer token iterator, which the inner check after each
  // word cannot see.
  if (PyErr_Occurred()) fail();
  layout.finish();

  Ref item = new_dict();
  setitem(item, st.chars, layout.tokens);
  setitem(item, st.etiquettes, layout.entries);
  // The builder's word starts and ends become Python int lists, so the item holds only plain
  // Python values until get_item encodes it.
  setitem(item, st.word_starts, int_list(layout.starts));
  setitem(item, st.word_ends, int_list(layout.ends));
  setitem(item, st.pos_labels, pos);
  setitem(item, st.morpho_labels, morpho);
  return item;
}

struct InitArgs {
  Arg self, sentences, vocabs, phone_to_graphs;
};

Ref init(const Call& call_info, const InitArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* self = a.self;
  // Imported at every construction, so that importing the module alone
  // loads neither the aligner nor the domain data it needs.
  Collaborators c;
  // A missing aligner or etiquettes module raises here, before any attribute is set.
  c.aligner = import_from("talvero_p2g.utils.aligneur", "aligner");
  c.labels_from_alignment = import_from("talvero_p2g.utils.etiquettes", "labels_from_p2g_alignment");
  c.reconstruct_ortho = import_from("talvero_p2g.utils.etiquettes", "reconstruct_ortho");

  setattr(self, st.vocabs, a.vocabs);
  // Each map is also stored as its own attribute, and get_item reads these attributes rather than
  // `vocabs`, so replacing `self.char2idx` changes later encodings and replacing `vocabs` does
  // not.
  setattr(self, st.char2idx, getitem(a.vocabs, st.char2idx));
  setattr(self, st.p2g_label2idx, getitem(a.vocabs, st.p2g_label2idx));
  setattr(self, st.pos2idx, getitem(a.vocabs, st.pos2idx));
  Ref morpho_vocabs = getitem(a.vocabs, st.morpho_vocabs);
  setattr(self, st.morpho_vocabs, morpho_vocabs);
  Ref items = new_list();
  // The list is attached before it is filled, so a failure partway through leaves the items built
  // so far on the instance.
  setattr(self, st.items, items);

  // Walked by index, with the size read again at every step: caller code run
  // meanwhile may shorten the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.sentences.get()); ++i) {
    Ref record = Ref::borrow(PyList_GET_ITEM(a.sentences.get(), i));
    Ref tokens = getitem(record, st.tokens);
    // A sentence with no tokens is skipped, so item indices can be fewer than, and fall out of
    // step with, the input sentences.
    if (!truthy(tokens)) continue;
    list_append(items, build_item(st, tokens, morpho_vocabs, a.phone_to_graphs, c));
  }
  return none();
}

struct SelfArgs {
  Arg self;
};

Ref len(const Call& call_info, const SelfArgs& a) {
  return integer(length(getattr(a.self, call_info.state<State>().items)));
}

struct GetItemArgs {
  Arg self, idx;
};

Ref get_item(const Call& call_info, const GetItemArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* self = a.self;
  Ref item = getitem(getattr(self, st.items), a.idx);
  // An unknown character is id 1, while an unknown label, tag or morphological value is 0, the
  // index the loss ignores.
  Ref unknown_char = integer(1), padding = integer(0);

  Ref example = new_dict();
  Ref chars = getitem(item, st.chars);
  setitem(example, st.char_ids, encode_ids(st, chars, getattr(self, st.char2idx), unknown_char));
  Ref labels = getitem(item, st.etiquettes);
  setitem(example, st.p2g_ids, encode_ids(st, labels, getattr(self, st.p2g_label2idx), padding));
  setitem(example, st.word_starts, long_tensor(st, getitem(item, st.word_starts)));
  setitem(example, st.word_ends, long_tensor(st, getitem(item, st.word_ends)));
  Ref tags = getitem(item, st.pos_labels);
  setitem(example, st.pos_ids, encode_ids(st, tags, getattr(self, st.pos2idx), padding));

  Ref morpho_ids = new_dict();
  Ref morpho_labels = getitem(item, st.morpho_labels);
  // Each feature's values are encoded through that feature's own map. A feature added to
  // `morpho_vocabs` after construction has no stored labels, so the lookup of its values raises
  // KeyError.
  Ref features = call_method(getattr(self, st.morpho_vocabs), st.items);
  Ref it = Ref::steal(PyObject_GetIter(features));
  while (Ref pair = Ref::steal_or_null(PyIter_Next(it))) {
    std::vector<Ref> fv = unpack(pair, 2);
    Ref values = getitem(morpho_labels, fv[0]);
    setitem(morpho_ids, fv[0], encode_ids(st, values, fv[1], padding));
  }
  if (PyErr_Occurred()) fail();
  setitem(example, st.morpho_ids, morpho_ids);
  return example;
}

// ------------------------------------------------------------- surface ---

const std::vector<FunctionSpec> kMethods = {
    function<init>(
        "__init__",
        {{&InitArgs::self, {"self"}},
         {&InitArgs::sentences, {.name = "sentences", .type = Type::List, .annotation = "list[dict]"}},
         {&InitArgs::vocabs, {.name = "vocabs", .type = Type::Dict, .annotation = "dict"}},
         {&InitArgs::phone_to_graphs,
          {.name = "phone_to_graphs", .type = Type::Dict, .annotation = "dict[str, list[str]]"}}},
        "None",
        "Aligns every eligible word of `sentences` and keeps one item of strings per\n"
        "sentence with tokens; `vocabs` gives the four maps read at each access."),
    function<len>("__len__", {{&SelfArgs::self, {"self"}}}, "int", "The number of sentence items."),
    function<get_item>(
        "__getitem__", {{&GetItemArgs::self, {"self"}}, {&GetItemArgs::idx, {"idx", Type::Int}}}, "dict[str, Any]",
        "The training example of item `idx`: \"char_ids\", \"p2g_ids\", \"word_starts\",\n"
        "\"word_ends\", \"pos_ids\" (torch.long tensors) and \"morpho_ids\" (feature name\n"
        "to tensor), encoded now through the dataset's maps."),
};

const ClassSpec kClass = {"UnifiedP2GDataset", "Dataset pour phrases avec toutes les annotations (P2G, POS, morpho).",
                          &kMethods};

}  // namespace

// The module state goes unused here, because the dataset reads its names from the call's state at
// each call.
void register_unified_dataset(PyObject* module, State&) { make_data_class(module, kClass); }

}  // namespace talvero::modele
