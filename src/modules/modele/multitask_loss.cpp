// MultiTaskLoss: the weighted sum of the P2G, POS and morphology
// cross-entropies of UnifiedP2G's outputs, with a record of every term.
#include "modele.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

PyObject* g_class = nullptr;  // for super(MultiTaskLoss, self)

Ref binop(PyObject* r) { return Ref::steal(r); }

Ref cross_entropy(PyObject* label_smoothing) {
  return call(getattr(global("nn"), "CrossEntropyLoss"), {},
              {{"ignore_index", integer(0)}, {"label_smoothing", label_smoothing}});
}

// One task's term: every position of every sentence is one row.
Ref task_term(PyObject* loss, PyObject* scores, PyObject* ids) {
  Ref rows = call_method(scores, "reshape", {integer(-1), call_method(scores, "size", {integer(-1)})});
  Ref targets = call_method(ids, "reshape", {integer(-1)});
  Ref term = call(loss, {rows, targets});
  // With no labelled position the mean runs over nothing and gives NaN, whose
  // gradient would poison every weight at the next step: such a term counts
  // as zero, still attached to the scores.
  Ref ignored = getattr_or_null(loss, "ignore_index");
  if (ignored) {
    Ref labelled = binop(PyObject_RichCompare(targets, ignored, Py_NE));
    if (!truthy(call_method(labelled, "any"))) {
      // (x * 0.0 is -0.0 for a negative x; adding 0.0 makes it +0.0.)
      term = binop(PyNumber_Add(binop(PyNumber_Multiply(call_method(rows, "sum"), flt(0.0))), flt(0.0)));
    }
  }
  return term;
}

Ref item(PyObject* tensor) { return call_method(tensor, "item"); }

Ref lookup(PyObject* dict, const char* key) {
  Ref k = str(key);
  PyObject* v = PyDict_GetItemWithError(dict, k);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
    fail();
  }
  return Ref::borrow(v);
}

bool has_key(PyObject* dict, PyObject* key) {
  int r = PyDict_Contains(dict, key);
  if (r < 0) fail();
  return r == 1;
}

Ref init(Args& a) {
  PyObject* self = a[0];
  // Every conversion first: a refused value leaves nothing built.
  Ref w_p2g = float_arg(a[1]);
  Ref w_pos = float_arg(a[2]);
  Ref w_morpho = float_arg(a[3]);
  Ref label_smoothing = float_arg(a[4]);

  call_method(call(reinterpret_cast<PyObject*>(&PySuper_Type), {g_class, self}), "__init__");
  setattr(self, "w_p2g", w_p2g);
  setattr(self, "w_pos", w_pos);
  setattr(self, "w_morpho", w_morpho);
  setattr(self, "label_smoothing", label_smoothing);
  setattr(self, "p2g_loss", cross_entropy(label_smoothing));
  setattr(self, "pos_loss", cross_entropy(label_smoothing));
  // A plain dict: its losses hold no tensor and need not be submodules.
  setattr(self, "morpho_losses", new_dict());
  return none();
}

Ref forward(Args& a) {
  PyObject* self = a[0];
  PyObject* outputs = a[1];
  PyObject* targets = a[2];
  Ref record = new_dict();

  Ref p2g_logits = lookup(outputs, "p2g_logits");
  Ref p2g_ids = lookup(targets, "p2g_ids");
  Ref p2g = task_term(getattr(self, "p2g_loss"), p2g_logits, p2g_ids);
  setitem(record, "p2g", item(p2g));
  Ref total = binop(PyNumber_Multiply(getattr(self, "w_p2g"), p2g));

  Ref pos_key = str("pos_logits");
  if (has_key(outputs, pos_key)) {
    Ref pos_logits = lookup(outputs, "pos_logits");
    Ref pos_ids = lookup(targets, "pos_ids");
    Ref pos = task_term(getattr(self, "pos_loss"), pos_logits, pos_ids);
    setitem(record, "pos", item(pos));
    total = binop(PyNumber_Add(total, binop(PyNumber_Multiply(getattr(self, "w_pos"), pos))));
  }

  Ref morpho_sum = flt(0.0);
  Ref morpho_ids_key = str("morpho_ids");
  if (has_key(targets, morpho_ids_key)) {
    Ref morpho_ids = lookup(targets, "morpho_ids");
    Ref losses = getattr(self, "morpho_losses");
    Ref prefix = str("morpho_");
    Ref suffix = str("_logits");
    Ref it = Ref::steal(PyObject_GetIter(morpho_ids));
    while (Ref feat = Ref::steal_or_null(PyIter_Next(it))) {
      Ref named = binop(PyNumber_Add(prefix, feat));
      Ref key = binop(PyNumber_Add(named, suffix));
      if (!has_key(outputs, key)) continue;
      Ref scores = getitem(outputs, key);
      Ref ids = getitem(morpho_ids, feat);
      Ref loss = Ref::steal_or_null(PyObject_GetItem(losses, feat));
      if (!loss) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
        PyErr_Clear();
        loss = call_method(cross_entropy(getattr(self, "label_smoothing")), "to", {getattr(scores, "device")});
        setitem(losses, feat, loss);
      }
      Ref term = task_term(loss, scores, ids);
      setitem(record, named, item(term));
      morpho_sum = binop(PyNumber_Add(morpho_sum, term));
    }
    if (PyErr_Occurred()) fail();
  }
  if (truthy(morpho_sum)) {
    total = binop(PyNumber_Add(total, binop(PyNumber_Multiply(getattr(self, "w_morpho"), morpho_sum))));
  }
  setitem(record, "total", item(total));
  return tuple({total, record});
}

const std::vector<FunctionSpec> kMethods = {
    {"__init__",
     init,
     {{"self"},
      {"w_p2g", Type::Any, Default::of_float(1.0), false, "float"},
      {"w_pos", Type::Any, Default::of_float(1.0), false, "float"},
      {"w_morpho", Type::Any, Default::of_float(0.5), false, "float"},
      {"label_smoothing", Type::Any, Default::of_float(0.0), false, "float"}},
     nullptr,
     "Weights of the P2G, POS and morphology terms, and the label smoothing of\n"
     "every cross-entropy."},
    {"forward",
     forward,
     {{"self"}, {"outputs", Type::Dict}, {"targets", Type::Dict}},
     "tuple[torch.Tensor, dict[str, float]]",
     "Compute multi-task loss.\n\nReturns:\n    (total_loss, loss_dict) with individual losses for logging."},
};

}  // namespace

void register_multitask_loss(PyObject* module) {
  Ref bases = tuple({getattr(global("nn"), "Module")});
  Ref cls = make_python_class(module, "MultiTaskLoss", bases, kMethods,
                              "Weighted multi-task loss for the unified P2G model (no liaison).");
  g_class = cls.new_ref();
  add_object(module, "MultiTaskLoss", cls);
}

}  // namespace talvero::modele
