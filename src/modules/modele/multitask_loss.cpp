// MultiTaskLoss: the weighted sum of the P2G, POS and morphology
// cross-entropies of UnifiedP2G's outputs, with a record of every term.
// As in the network, each attribute of the loss is read where the Python
// code would read it, once per use.
#include "modele.h"

using namespace talvero::py;

namespace talvero::modele {

namespace {

Ref binop(PyObject* r) { return Ref::steal(r); }

// nn.CrossEntropyLoss(ignore_index=0, label_smoothing=label_smoothing): the
// class is looked up before the smoothing (a value, or a callable that reads
// it) is evaluated.
template <class L>
Ref cross_entropy(const State& st, const L& label_smoothing) {
  Ref loss_class = nn_attr(st, st.CrossEntropyLoss);
  Ref smoothing = argument(label_smoothing);
  return call(loss_class, {}, {{"ignore_index", 0}, {"label_smoothing", smoothing}});
}

// One task's term, loss(scores.reshape(-1, scores.size(-1)), ids.reshape(-1)):
// every position of every sentence is one row.
Ref task_term(const State& st, PyObject* loss, PyObject* scores, PyObject* ids) {
  Ref reshape = getattr(scores, st.reshape);
  Ref classes = call_method(scores, st.size, {-1});
  Ref rows = call(reshape, {-1, classes});
  Ref targets = call_method(ids, st.reshape, {-1});
  Ref term = call(loss, {rows, targets});
  // With no labelled position the mean runs over nothing and gives NaN, whose
  // gradient would poison every weight at the next step: such a term counts
  // as zero, still attached to the scores.
  PyObject* ignored_raw = PyObject_GetAttr(loss, st.ignore_index);
  if (!ignored_raw) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    return term;
  }
  Ref ignored = Ref::steal(ignored_raw);
  Ref labelled = binop(PyObject_RichCompare(targets, ignored, Py_NE));
  if (!truthy(call_method(labelled, st.any))) {
    // (x * 0.0 is -0.0 for a negative x; adding 0.0 makes it +0.0.)
    Ref summed = call_method(rows, st.sum);
    term = binop(PyNumber_Add(binop(PyNumber_Multiply(summed, flt(0.0))), flt(0.0)));
  }
  return term;
}

Ref item(const State& st, PyObject* tensor) { return call_method(tensor, st.item); }

// dict[key] of an exact dict, with the dict's KeyError.
Ref lookup(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    fail();
  }
  return Ref::borrow(v);
}

bool has_key(PyObject* dict, PyObject* key) {
  const int r = PyDict_Contains(dict, key);
  if (r < 0) fail();
  return r == 1;
}

// ------------------------------------------------------------ __init__ ---

struct InitArgs {
  Arg self, w_p2g, w_pos, w_morpho, label_smoothing;
};

Ref init(const Call& call_info, const InitArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* self = a.self;
  // Every conversion first: a refused value leaves nothing built.
  Ref w_p2g = float_arg(a.w_p2g);
  Ref w_pos = float_arg(a.w_pos);
  Ref w_morpho = float_arg(a.w_morpho);
  Ref label_smoothing = float_arg(a.label_smoothing);

  Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), {st.multitask_loss, self});
  call_method(sup, st.init);
  setattr(self, st.w_p2g, w_p2g);
  setattr(self, st.w_pos, w_pos);
  setattr(self, st.w_morpho, w_morpho);
  setattr(self, st.label_smoothing, label_smoothing);
  setattr(self, st.p2g_loss, cross_entropy(st, label_smoothing));
  setattr(self, st.pos_loss, cross_entropy(st, label_smoothing));
  // A plain dict: its losses hold no tensor and need not be submodules.
  setattr(self, st.morpho_losses, new_dict());
  return none();
}

// ------------------------------------------------------------- forward ---

struct ForwardArgs {
  Arg self, outputs, targets;
};

// The term of one morphological feature, through the feature's entry of
// `self.morpho_losses`, made the first time the feature is met.
Ref morpho_term(const State& st, PyObject* self, PyObject* feat, PyObject* scores, PyObject* ids) {
  if (!contains(getattr(self, st.morpho_losses), feat)) {
    // nn.CrossEntropyLoss(...).to(scores.device): `to` is looked up on the
    // new loss before the device is read.
    Ref fresh = cross_entropy(st, [&] { return getattr(self, st.label_smoothing); });
    Ref to = getattr(fresh, st.to);
    Ref device = getattr(scores, st.device);
    Ref loss = call(to, {device});
    setitem(getattr(self, st.morpho_losses), feat, loss);
  }
  Ref loss = getitem(getattr(self, st.morpho_losses), feat);
  return task_term(st, loss, scores, ids);
}

Ref forward(const Call& call_info, const ForwardArgs& a) {
  const State& st = call_info.state<State>();
  PyObject* self = a.self;
  PyObject* outputs = a.outputs;
  PyObject* targets = a.targets;
  Ref record = new_dict();

  Ref p2g_logits = lookup(outputs, st.p2g_logits);
  Ref p2g_ids = lookup(targets, st.p2g_ids);
  Ref p2g = task_term(st, getattr(self, st.p2g_loss), p2g_logits, p2g_ids);
  setitem(record, st.p2g, item(st, p2g));
  Ref total = binop(PyNumber_Multiply(getattr(self, st.w_p2g), p2g));

  if (has_key(outputs, st.pos_logits)) {
    Ref pos_logits = lookup(outputs, st.pos_logits);
    Ref pos_ids = lookup(targets, st.pos_ids);
    Ref pos = task_term(st, getattr(self, st.pos_loss), pos_logits, pos_ids);
    setitem(record, st.pos, item(st, pos));
    Ref weighted = binop(PyNumber_Multiply(getattr(self, st.w_pos), pos));
    total = binop(PyNumber_Add(total, weighted));
  }

  Ref morpho_sum = flt(0.0);
  if (has_key(targets, st.morpho_ids)) {
    Ref morpho_ids = lookup(targets, st.morpho_ids);
    Ref it = Ref::steal(PyObject_GetIter(morpho_ids));
    while (Ref feat = Ref::steal_or_null(PyIter_Next(it))) {
      Ref named = binop(PyNumber_Add(st.morpho_prefix, feat));
      Ref key = binop(PyNumber_Add(named, st.logits_suffix));
      if (!has_key(outputs, key)) continue;
      Ref scores = getitem(outputs, key);
      Ref ids = getitem(morpho_ids, feat);
      Ref term = morpho_term(st, self, feat, scores, ids);
      setitem(record, named, item(st, term));
      morpho_sum = binop(PyNumber_Add(morpho_sum, term));
    }
    if (PyErr_Occurred()) fail();
  }
  if (truthy(morpho_sum)) {
    Ref weighted = binop(PyNumber_Multiply(getattr(self, st.w_morpho), morpho_sum));
    total = binop(PyNumber_Add(total, weighted));
  }
  setitem(record, st.total, item(st, total));
  return tuple({total, record});
}

// ------------------------------------------------------------- surface ---

const std::vector<FunctionSpec> kMethods = {
    function<init>(
        "__init__",
        {{&InitArgs::self, {"self"}},
         {&InitArgs::w_p2g, {.name = "w_p2g", .def = Default::of_float(1.0), .annotation = "float"}},
         {&InitArgs::w_pos, {.name = "w_pos", .def = Default::of_float(1.0), .annotation = "float"}},
         {&InitArgs::w_morpho, {.name = "w_morpho", .def = Default::of_float(0.5), .annotation = "float"}},
         {&InitArgs::label_smoothing,
          {.name = "label_smoothing", .def = Default::of_float(0.0), .annotation = "float"}}},
        nullptr,
        "Weights of the P2G, POS and morphology terms, and the label smoothing of\n"
        "every cross-entropy."),
    function<forward>(
        "forward",
        {{&ForwardArgs::self, {"self"}},
         {&ForwardArgs::outputs, {"outputs", Type::Dict}},
         {&ForwardArgs::targets, {"targets", Type::Dict}}},
        "tuple[torch.Tensor, dict[str, float]]",
        "Compute multi-task loss.\n\nReturns:\n    (total_loss, loss_dict) with individual losses for logging."),
};

}  // namespace

void register_multitask_loss(PyObject* module, State& st) {
  Ref bases = tuple({nn_attr(st, st.Module)});
  Ref cls = make_python_class(module, "MultiTaskLoss", bases, kMethods,
                              "Weighted multi-task loss for the unified P2G model (no liaison).");
  st.multitask_loss = cls;
  add_object(module, "MultiTaskLoss", cls);
}

}  // namespace talvero::modele
