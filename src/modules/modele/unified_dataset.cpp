// UnifiedP2GDataset: annotated sentences as training examples of the whole
// network. The grapheme labels are derived once, at construction, through the
// aligner; the items keep strings and every access encodes one of them anew
// through the maps the dataset holds at that moment.
#include "training_data.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

// A spelling holding one of these is not aligned: its words would need a
// segmentation that the pronunciation does not carry.
constexpr char32_t kAlignSkipChars[] = {U' ', U'\'', U'-', U'\u2019'};

// The interned strings of the items, made once per construction.
struct Tokens {
  Ref bos = str("<BOS>"), sep = str("<SEP>"), eos = str("<EOS>"), unk = str("<UNK>");
  Ref pad = str("<PAD>"), absent = str("_");
};

// `from module import name`, with the interpreter's error when it is missing.
Ref import_name(const char* module, const char* name) {
  Ref m = import(module);
  Ref v = getattr_or_null(m, name);
  if (!v) {
    raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  }
  return v;
}

bool contains(PyObject* container, char32_t ch) {
  int r = PySequence_Contains(container, str(std::u32string(1, ch)));
  if (r < 0) fail();
  return r == 1;
}

// Every entry of `dec_ortho` without its markers, joined.
Ref joined_without_markers(PyObject* dec_ortho) {
  Ref silent = str("\u00b0"), variant = str("\u00b2"), empty = str("");
  Ref parts = new_list();
  Ref it = Ref::steal(PyObject_GetIter(dec_ortho));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref g = Ref::steal(raw);
    Ref clean = call_method(call_method(g, "replace", {silent, empty}), "replace", {variant, empty});
    list_append(parts, clean);
  }
  if (PyErr_Occurred()) fail();
  return Ref::steal(PyUnicode_Join(empty, parts));
}

struct Collaborators {
  Ref aligner, labels_from_alignment, reconstruct_ortho;
};

// The word's labels when its alignment passes both checks, else nullptr.
Ref aligned_labels(const Collaborators& c, PyObject* form_lower, PyObject* phone,
                   PyObject* phone_to_graphs) {
  if (!truthy(phone)) return nullptr;
  for (char32_t ch : kAlignSkipChars) {
    if (contains(form_lower, ch)) return nullptr;
  }
  Ref result = call(c.aligner, {form_lower, phone, phone_to_graphs});
  std::vector<Ref> parts = unpack(result, 4);
  PyObject* dec_phone = parts[0];
  PyObject* dec_ortho = parts[1];
  if (!truthy(parts[3])) return nullptr;
  Ref labels = call(c.labels_from_alignment, {phone, dec_phone, dec_ortho});
  if (length(labels) != length(phone)) return nullptr;
  Ref spelt = call(c.reconstruct_ortho, {labels});
  if (!equal(spelt, joined_without_markers(dec_ortho))) return nullptr;
  return labels;
}

Ref build_item(PyObject* tokens, PyObject* morpho_vocabs, PyObject* phone_to_graphs,
               const Collaborators& c, const Tokens& t) {
  Ref chars = new_list(), labels = new_list();
  list_append(chars, t.bos);
  list_append(labels, t.pad);
  Ref starts = new_list(), ends = new_list(), pos = new_list();
  Ref morpho = new_dict();
  {
    Ref it = Ref::steal(PyObject_GetIter(morpho_vocabs));
    while (PyObject* feature = PyIter_Next(it)) {
      Ref f = Ref::steal(feature);
      setitem(morpho, f, new_list());
    }
    if (PyErr_Occurred()) fail();
  }

  Ref it = Ref::steal(PyObject_GetIter(tokens));
  Py_ssize_t w = 0;
  while (PyObject* raw = PyIter_Next(it)) {
    Ref token = Ref::steal(raw);
    if (w++ > 0) {
      list_append(chars, t.sep);
      list_append(labels, t.pad);
    }
    Ref form_lower = call_method(getitem(token, "form"), "lower");
    Ref phone = getitem(token, "phone");
    Ref start = integer(PyList_GET_SIZE(chars.get()));
    Ref word_labels = aligned_labels(c, form_lower, phone, phone_to_graphs);
    if (truthy(phone)) {
      Ref chars_it = Ref::steal(PyObject_GetIter(phone));
      Py_ssize_t k = 0;
      while (PyObject* ch = PyIter_Next(chars_it)) {
        Ref code_point = Ref::steal(ch);
        list_append(chars, code_point);
        if (word_labels) {
          list_append(labels, getitem(word_labels, k));
        } else {
          list_append(labels, t.pad);
        }
        ++k;
      }
      if (PyErr_Occurred()) fail();
    } else {
      list_append(chars, t.unk);
      list_append(labels, t.pad);
    }
    list_append(starts, start);
    list_append(ends, integer(PyList_GET_SIZE(chars.get()) - 1));
    list_append(pos, getitem(token, "pos_tag"));

    Ref features = Ref::steal(PyObject_GetIter(morpho_vocabs));
    while (PyObject* feature = PyIter_Next(features)) {
      Ref f = Ref::steal(feature);
      Ref value = lookup_or(getitem(token, "morpho"), f, t.absent);
      list_append(getitem(morpho, f), value);
    }
    if (PyErr_Occurred()) fail();
  }
  if (PyErr_Occurred()) fail();
  list_append(chars, t.eos);
  list_append(labels, t.pad);

  Ref item = new_dict();
  setitem(item, "chars", chars);
  setitem(item, "etiquettes", labels);
  setitem(item, "word_starts", starts);
  setitem(item, "word_ends", ends);
  setitem(item, "pos_labels", pos);
  setitem(item, "morpho_labels", morpho);
  return item;
}

Ref py_init(Args& a) {
  PyObject* self = a[0];
  PyObject* sentences = a[1];
  PyObject* vocabs = a[2];
  PyObject* phone_to_graphs = a[3];
  // Imported at every construction, so that importing the module alone
  // loads neither the aligner nor the domain data it needs.
  Collaborators c;
  c.aligner = import_name("talvero_p2g.utils.aligneur", "aligner");
  c.labels_from_alignment = import_name("talvero_p2g.utils.etiquettes", "labels_from_p2g_alignment");
  c.reconstruct_ortho = import_name("talvero_p2g.utils.etiquettes", "reconstruct_ortho");

  setattr(self, "vocabs", vocabs);
  setattr(self, "char2idx", getitem(vocabs, "char2idx"));
  setattr(self, "p2g_label2idx", getitem(vocabs, "p2g_label2idx"));
  setattr(self, "pos2idx", getitem(vocabs, "pos2idx"));
  Ref morpho_vocabs = getitem(vocabs, "morpho_vocabs");
  setattr(self, "morpho_vocabs", morpho_vocabs);
  Ref items = new_list();
  setattr(self, "items", items);

  Tokens t;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sentences); ++i) {
    Ref record = Ref::borrow(PyList_GET_ITEM(sentences, i));
    Ref tokens = getitem(record, "tokens");
    if (!truthy(tokens)) continue;
    list_append(items, build_item(tokens, morpho_vocabs, phone_to_graphs, c, t));
  }
  return none();
}

Ref py_len(Args& a) { return integer(length(getattr(a[0], "items"))); }

Ref py_getitem(Args& a) {
  PyObject* self = a[0];
  Ref item = Ref::steal(PyObject_GetItem(getattr(self, "items"), a[1]));
  Ref unknown_char = integer(1), padding = integer(0);

  Ref example = new_dict();
  setitem(example, "char_ids", encode_ids(getitem(item, "chars"), getattr(self, "char2idx"), unknown_char));
  setitem(example, "p2g_ids",
          encode_ids(getitem(item, "etiquettes"), getattr(self, "p2g_label2idx"), padding));
  setitem(example, "word_starts", long_tensor(getitem(item, "word_starts")));
  setitem(example, "word_ends", long_tensor(getitem(item, "word_ends")));
  setitem(example, "pos_ids", encode_ids(getitem(item, "pos_labels"), getattr(self, "pos2idx"), padding));

  Ref morpho_ids = new_dict();
  Ref morpho_labels = getitem(item, "morpho_labels");
  Ref features = call_method(getattr(self, "morpho_vocabs"), "items");
  Ref it = Ref::steal(PyObject_GetIter(features));
  while (PyObject* raw = PyIter_Next(it)) {
    Ref pair = Ref::steal(raw);
    std::vector<Ref> fv = unpack(pair, 2);
    setitem(morpho_ids, fv[0], encode_ids(getitem(morpho_labels, fv[0]), fv[1], padding));
  }
  if (PyErr_Occurred()) fail();
  setitem(example, "morpho_ids", morpho_ids);
  return example;
}

// ------------------------------------------------------------- surface ---

const std::vector<FunctionSpec> kMethods = {
    {"__init__",
     py_init,
     {{"self"},
      {"sentences", Type::List, {}, false, "list[dict]"},
      {"vocabs", Type::Dict, {}, false, "dict"},
      {"phone_to_graphs", Type::Dict, {}, false, "dict[str, list[str]]"}},
     "None",
     "Aligns every eligible word of `sentences` and keeps one item of strings per\n"
     "sentence with tokens; `vocabs` gives the four maps read at each access."},
    {"__len__", py_len, {{"self"}}, "int", "The number of sentence items."},
    {"__getitem__",
     py_getitem,
     {{"self"}, {"idx", Type::Int}},
     "dict[str, Any]",
     "The training example of item `idx`: \"char_ids\", \"p2g_ids\", \"word_starts\",\n"
     "\"word_ends\", \"pos_ids\" (torch.long tensors) and \"morpho_ids\" (feature name\n"
     "to tensor), encoded now through the dataset's maps."},
};

const ClassSpec kClass = {"UnifiedP2GDataset",
                          "Dataset pour phrases avec toutes les annotations (P2G, POS, morpho).",
                          &kMethods};

}  // namespace

void register_unified_dataset(PyObject* module) { make_data_class(module, kClass); }

}  // namespace talvero::modele
