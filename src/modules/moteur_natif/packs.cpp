// Packed copies of an engine's weights and the rows an analysis hands from
// stage to stage (see packs.h).
#include "packs.h"

#include <cstring>

namespace talvero::natif {

// ------------------------------------------------------------ snapshots ---

ListSnapshot::~ListSnapshot() {
  // Releases the list held by `hold` (none if nothing was ever read) and the row references that
  // `read_matrix` took; for a vector `rows_` is empty, so only the list is released.
  Py_XDECREF(obj_);
  for (PyObject* r : rows_) Py_DECREF(r);
}

// Records the list's length and the length of its first row, taken only when that row is an exact
// list; `matches` later compares every kept row against this single length, which `read_matrix`
// has already made common to all rows.
void ListSnapshot::hold(PyObject* o) {
  Py_INCREF(o);
  obj_ = o;
  size_ = PyList_GET_SIZE(o);
  row_len_ = size_ > 0 && PyList_CheckExact(PyList_GET_ITEM(o, 0)) ? PyList_GET_SIZE(PyList_GET_ITEM(o, 0)) : 0;
}

bool ListSnapshot::read_vector(PyObject* o, std::vector<double>& data) {
  // A snapshot is filled at most once: once a list is held, any further read is refused. On a
  // refusal, `data` may already be partly written, but no list is held.
  if (obj_ || !PyList_CheckExact(o)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(o);
  data.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!exact_double(PyList_GET_ITEM(o, i), &data[static_cast<size_t>(i)])) return false;
  hold(o);
  return true;
}

// Works in two passes. The shape is checked first, taking the column count from row 0, so a ragged
// list such as [[1, 2], [3]] fails at row 1 before any number is converted. An empty list gives 0
// rows and 0 columns.
bool ListSnapshot::read_matrix(PyObject* o, std::vector<double>& data, size_t& rows, size_t& cols) {
  if (obj_ || !PyList_CheckExact(o)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(o);
  rows = static_cast<size_t>(n);
  cols = 0;
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GET_ITEM(o, r);
    if (!PyList_CheckExact(row)) return false;
    if (r == 0) cols = static_cast<size_t>(PyList_GET_SIZE(row));
    if (static_cast<size_t>(PyList_GET_SIZE(row)) != cols) return false;
  }
  data.resize(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    PyObject* row = PyList_GET_ITEM(o, static_cast<Py_ssize_t>(r));
    for (size_t c = 0; c < cols; ++c)
      if (!exact_double(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(c)), &data[r * cols + c])) return false;
  }
  hold(o);
  // Holding each row lets `matches` compare rows by identity: a row list replaced by an equal but
  // different list no longer matches. A held row cannot be freed, so its address cannot be reused
  // by another list.
  rows_.reserve(rows);
  for (size_t r = 0; r < rows; ++r) rows_.push_back(Py_NewRef(PyList_GET_ITEM(o, static_cast<Py_ssize_t>(r))));
  return true;
}

bool ListSnapshot::matches(PyObject* o) const {
  // Checks identity and lengths only, never the numbers inside: the list object, its length, each
  // row object at its index, and each row's length.
  if (!obj_ || o != obj_ || PyList_GET_SIZE(o) != size_) return false;
  for (size_t r = 0; r < rows_.size(); ++r) {
    PyObject* row = PyList_GET_ITEM(o, static_cast<Py_ssize_t>(r));
    if (row != rows_[r] || PyList_GET_SIZE(row) != row_len_) return false;
  }
  return true;
}

// ----------------------------------------------------------------- packs ---

std::shared_ptr<const HeadPack> HeadPack::make(PyObject* weight, PyObject* bias) {
  auto h = std::make_shared<HeadPack>();
  std::vector<double> w, b;
  size_t rows = 0, cols = 0;
  // The bias may be longer than the weight has rows; a shorter bias refuses the pack. A null bias
  // pointer is passed only for an empty bias, which this check allows only when there are zero
  // rows.
  if (!h->weight.read_matrix(weight, w, rows, cols) || !h->bias.read_vector(bias, b) || b.size() < rows)
    return nullptr;
  h->m.pack_rows(w.data(), rows, cols, cols, b.empty() ? nullptr : b.data());
  return h;
}

std::shared_ptr<const EmbeddingPack> EmbeddingPack::make(PyObject* table) {
  auto e = std::make_shared<EmbeddingPack>();
  if (!e->table.read_matrix(table, e->data, e->rows, e->cols)) return nullptr;
  return e;
}

std::optional<size_t> EmbeddingPack::row_of(PyObject* id) const {
  // Accepts exact ints and bools (True reads row 1) and applies list indexing. With 5 rows: -5
  // gives row 0, -1 gives row 4, and 5, -6 or an overflowing int give none.
  if (!PyLong_CheckExact(id) && !PyBool_Check(id)) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
  const long long n = static_cast<long long>(rows);
  if (overflow || v >= n || v < -n) return std::nullopt;
  return static_cast<size_t>(v < 0 ? v + n : v);
}

const double* CellPack::projections(const std::shared_ptr<const EmbeddingPack>& table) const {
  // A cache: a table of many rows and a large hidden size must not make it
  // grow without bound.
  constexpr size_t kMaxEntries = size_t(1) << 24;
  // The cache is keyed by the identity of the table pack. For H = 256 the width is 1024, so at
  // most 2**24 / 1024 = 16384 rows are projected. A table narrower than the cell's input, or one
  // over that bound, gets null and leaves the previous cache in place.
  const size_t width = 4 * d.hidden;
  if (projected_table_ == table) return projected_.data();
  if (!table || d.input > table->cols || (width && table->rows > kMaxEntries / width)) return nullptr;
  projected_.resize(table->rows * width);
  core::linear_rows(d.w_ih, table->data.data(), table->rows, table->cols, projected_.data(), width);
  projected_table_ = table;
  return projected_.data();
}

// ------------------------------------------------------------ cell packs ---

namespace {

// `data[k]` holds the numbers of tensor `k`, indexed the same way as `snapshot`: 0 `w_ih`, 1
// `b_ih`, 2 `w_hh`, 3 `b_hh`.
struct FreshCell {
  std::shared_ptr<CellPack> pack = std::make_shared<CellPack>();
  std::vector<double> data[4];
  size_t rows_ih = 0, cols_ih = 0, rows_hh = 0, cols_hh = 0;
};

ListSnapshot& snapshot(CellPack& p, int which) {
  switch (which) {
    case 0: return p.w_ih;
    case 1: return p.b_ih;
    case 2: return p.w_hh;
    default: return p.b_hh;
  }
}

// The const overload reuses the mutable one; its callers only read through the result.
const ListSnapshot& snapshot(const CellPack& p, int which) { return snapshot(const_cast<CellPack&>(p), which); }

// The shape the gates are sliced by: 4H rows in both matrices, biases at
// least as long, recurrent rows no longer than the state. Anything else
// slices otherwise or fails where the interpreter says: the literal route.
bool read_tensor(FreshCell& f, int which, PyObject* o, long long hidden) {
  // With hidden 3, G is 12: both matrices need 12 rows, `w_hh` at most 3 columns, and each bias at
  // least 12 numbers.
  const size_t G = 4 * static_cast<size_t>(hidden);
  ListSnapshot& s = snapshot(*f.pack, which);
  switch (which) {
    case 0: return s.read_matrix(o, f.data[0], f.rows_ih, f.cols_ih) && f.rows_ih == G;
    case 2:
      return s.read_matrix(o, f.data[2], f.rows_hh, f.cols_hh) && f.rows_hh == G &&
             f.cols_hh <= static_cast<size_t>(hidden);
    default: return s.read_vector(o, f.data[which]) && f.data[which].size() >= G;
  }
}

}  // namespace

struct CellPackBuilder::Fresh : FreshCell {};

bool CellPackBuilder::take_w_ih(PyObject* o) { return take(o, 0); }
bool CellPackBuilder::take_b_ih(PyObject* o) { return take(o, 1); }
bool CellPackBuilder::take_w_hh(PyObject* o) { return take(o, 2); }
bool CellPackBuilder::take_b_hh(PyObject* o) { return take(o, 3); }

// While there is a kept pack of the same hidden size and each tensor matches its snapshot, nothing
// is copied. At the first mismatch the kept pack is dropped and the tensors already taken are
// re-read from `objects_`, so that all four come from the lists found in this call.
bool CellPackBuilder::take(PyObject* o, int which) {
  objects_[which] = o;
  if (kept_ && kept_->hidden == hidden_ && snapshot(*kept_, which).matches(o)) {
    in_cols_ = kept_->d.input;
    return true;
  }
  if (!fresh_) {
    // The tensors taken so far were the kept pack's own: read them too.
    kept_ = nullptr;
    fresh_ = std::make_shared<Fresh>();
    for (int k = 0; k < which; ++k)
      if (!read_tensor(*fresh_, k, objects_[k], hidden_)) return false;
  }
  if (!read_tensor(*fresh_, which, o, hidden_)) return false;
  // Until `w_ih` has been read, this is 0.
  in_cols_ = fresh_->cols_ih;
  return true;
}

std::shared_ptr<const CellPack> CellPackBuilder::finish() {
  // Expects all four takes to have succeeded. Each bias is packed into the matrix it follows:
  // `b_ih` with `w_ih`, `b_hh` with `w_hh`.
  if (kept_) return kept_;
  FreshCell& f = *fresh_;
  const size_t G = 4 * static_cast<size_t>(hidden_);
  CellPack& p = *f.pack;
  p.hidden = hidden_;
  p.d.hidden = static_cast<size_t>(hidden_);
  p.d.input = f.cols_ih;
  p.d.w_ih.pack_rows(f.data[0].data(), G, f.cols_ih, f.cols_ih, f.data[1].data());
  p.d.w_hh.pack_rows(f.data[2].data(), G, f.cols_hh, f.cols_hh, f.data[3].data(),
                     core::PackedMatrix::kRecurrentGroup);
  return f.pack;
}

namespace {

struct CellPayload : Payload {
  std::shared_ptr<const CellPack> pack;
};

struct EnginePayload : Payload {
  std::shared_ptr<EngineData> data = std::make_shared<EngineData>();
};

bool is_instance(PyObject* o, PyObject* type) {
  // Is false while the type is still unset. Subclass instances pass.
  return type && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace

// Returns null for non-cells and for cells built without a pack, which then run the literal route.
std::shared_ptr<const CellPack> kept_cell_pack(const State& st, PyObject* cell) {
  if (!is_instance(cell, st.cell_type)) return nullptr;
  auto* p = get_payload<CellPayload>(cell);
  return p ? p->pack : nullptr;
}

void keep_cell_pack(const State& st, PyObject* cell, std::shared_ptr<const CellPack> pack) {
  // Objects that are not cells of the module carry no pack; the call is ignored.
  if (!is_instance(cell, st.cell_type)) return;
  auto* holder = new CellPayload;
  holder->pack = std::move(pack);
  set_payload(cell, holder);
}

void pack_new_cell(const State& st, PyObject* cell, PyObject* hidden, PyObject* w_ih, PyObject* w_hh,
                   PyObject* b_ih, PyObject* b_hh) {
  // Silently leaves the cell without a pack when `hidden` is not an exact int in [0, 2**24] or
  // when any tensor is refused. The takes run in the index order that `take` relies on.
  if (!is_instance(cell, st.cell_type) || !PyLong_CheckExact(hidden)) return;
  int overflow = 0;
  const long long h = PyLong_AsLongLongAndOverflow(hidden, &overflow);
  if (overflow || h < 0 || h > (1LL << 24)) return;
  CellPackBuilder b(nullptr, h);
  if (b.take_w_ih(w_ih) && b.take_b_ih(b_ih) && b.take_w_hh(w_hh) && b.take_b_hh(b_hh))
    keep_cell_pack(st, cell, b.finish());
}

// ----------------------------------------------------------- engine data ---

namespace {
// Packs of lists found at call time are kept too, the newest few.
constexpr size_t kMaxKept = 16;

template <class T>
void keep_newest(std::vector<std::shared_ptr<const T>>& v, std::shared_ptr<const T> p) {
  // The oldest entry is at the front and is dropped once more than 16 are kept; look-ups scan the
  // vector linearly.
  v.push_back(std::move(p));
  if (v.size() > kMaxKept) v.erase(v.begin());
}
}  // namespace

std::shared_ptr<const HeadPack> EngineData::head(PyObject* weight, PyObject* bias) {
  // Entries are found by list identity. A stale entry for the same lists is erased and rebuilt, so
  // each pair has at most one entry. A failed build keeps nothing, so the next call tries again.
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (heads_[i]->weight.object() != weight || heads_[i]->bias.object() != bias) continue;
    if (heads_[i]->matches(weight, bias)) return heads_[i];
    heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  auto h = HeadPack::make(weight, bias);
  if (h) keep_newest(heads_, h);
  return h;
}

std::shared_ptr<const EmbeddingPack> EngineData::table(PyObject* table) {
  // Follows the same rules as `head`, for a single table list.
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i]->table.object() != table) continue;
    if (tables_[i]->table.matches(table)) return tables_[i];
    tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  auto e = EmbeddingPack::make(table);
  if (e) keep_newest(tables_, e);
  return e;
}

std::shared_ptr<EngineData> engine_data(const State& st, PyObject* self) {
  // A non-engine object gets packs that live only as long as the caller holds them. An engine with
  // no payload yet gets one installed.
  if (!is_instance(self, st.engine_type)) return std::make_shared<EngineData>();
  if (auto* p = get_payload<EnginePayload>(self)) return p->data;
  return renew_engine_data(st, self);
}

std::shared_ptr<EngineData> renew_engine_data(const State& st, PyObject* self) {
  if (!is_instance(self, st.engine_type)) return std::make_shared<EngineData>();
  auto* holder = new EnginePayload;
  // The shared pointer is copied before the holder is handed over, and a call still holding the
  // old data keeps it alive after the engine's payload is replaced.
  std::shared_ptr<EngineData> data = holder->data;
  set_payload(self, holder);
  return data;
}

// ------------------------------------------------------------- sequences ---

Sequence Sequence::python(Ref list, bool ours) {
  Sequence s;
  s.kind_ = Kind::Python;
  s.ours_ = ours;
  // A non-list is recorded as having zero rows.
  s.n_ = PyList_CheckExact(list.get()) ? static_cast<size_t>(PyList_GET_SIZE(list.get())) : 0;
  s.py_ = std::move(list);
  return s;
}

Sequence Sequence::doubles(core::DoubleBuffer buf, size_t n, size_t width) {
  Sequence s;
  s.kind_ = Kind::Doubles;
  s.buf_ = std::move(buf);
  s.n_ = n;
  s.width_ = width;
  s.dense_ready_ = true;
  return s;
}

Sequence Sequence::tokens(std::shared_ptr<const EmbeddingPack> table, std::vector<size_t> ids) {
  Sequence s;
  s.kind_ = Kind::Tokens;
  s.n_ = ids.size();
  // `table` must be non-null. Rows are copied out only when `dense` is first called.
  s.width_ = table->cols;
  s.table_ = std::move(table);
  s.ids_ = std::move(ids);
  return s;
}

namespace {

// Rows of a list of lists of numbers into doubles (the first `cols` entries
// of each); false when any row is not an exact list, is shorter, or holds
// anything but an exact number.
bool rows_from_python(PyObject* seq, size_t cols, core::DoubleBuffer& out) {
  // With cols 2, the row [1, 2, 3] yields 1 and 2, while [1] fails.
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(seq));
  out.resize(n * cols);
  for (size_t t = 0; t < n; ++t) {
    PyObject* row = PyList_GET_ITEM(seq, static_cast<Py_ssize_t>(t));
    if (!PyList_CheckExact(row) || static_cast<size_t>(PyList_GET_SIZE(row)) < cols) return false;
    for (size_t j = 0; j < cols; ++j)
      if (!exact_double(PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j)), &out[t * cols + j])) return false;
  }
  return true;
}

}  // namespace

const double* Sequence::dense(size_t cols, bool callers_too) {
  // Token rows are gathered from the table once; empty rows are skipped so no zero-length copy is
  // made.
  if (kind_ == Kind::Tokens && !dense_ready_) {
    buf_.resize(n_ * width_);
    for (size_t t = 0; t < n_ && width_ > 0; ++t)  // no copy from empty rows
      std::memcpy(buf_.data() + t * width_, table_->data.data() + ids_[t] * width_, width_ * sizeof(double));
    dense_ready_ = true;
  }
  // A list already read is reused while its width covers `cols`: read at 3 and asked for 2, it
  // returns rows 3 apart. Asked for 4, it is read again. The length is rechecked against `n_`
  // because a caller's list may have changed.
  if (kind_ == Kind::Python && !(dense_ready_ && width_ >= cols)) {
    // Cleared before re-reading because a failed read leaves `buf_` partly overwritten, and it
    // must not be served afterwards.
    dense_ready_ = false;
    if (!(ours_ || callers_too) || !PyList_CheckExact(py_.get()) ||
        static_cast<size_t>(PyList_GET_SIZE(py_.get())) != n_ || !rows_from_python(py_, cols, buf_))
      return nullptr;
    width_ = cols;
    dense_ready_ = true;
  }
  return width_ >= cols ? buf_.data() : nullptr;
}

PyObject* Sequence::python() {
  // Built once and cached. Token rows become slices of the rows held at copy time, so changes to
  // the returned rows never reach the table.
  if (py_) return py_.get();
  py_ = new_list(static_cast<Py_ssize_t>(n_));
  for (size_t t = 0; t < n_; ++t) {
    Ref row;
    if (kind_ == Kind::Tokens) {
      PyObject* source = table_->table.row(ids_[t]);
      row = Ref::steal(PyList_GetSlice(source, 0, PyList_GET_SIZE(source)));
    } else {
      row = new_list(static_cast<Py_ssize_t>(width_));
      for (size_t j = 0; j < width_; ++j) list_set(row, static_cast<Py_ssize_t>(j), flt(buf_[t * width_ + j]));
    }
    list_set(py_, static_cast<Py_ssize_t>(t), row);
  }
  return py_.get();
}

// Indexing goes through the list itself, so negative indices and IndexError follow the
// interpreter's rules.
Ref Sequence::python_row(Py_ssize_t i) { return getitem(python(), i); }

size_t Sequence::row_index(Py_ssize_t i) const {
  const Py_ssize_t n = static_cast<Py_ssize_t>(n_);
  // With 4 rows: -1 gives 3, while 4 and -5 raise IndexError.
  if (i < 0) i += n;
  if (i < 0 || i >= n) index_error();
  return static_cast<size_t>(i);
}

}  // namespace talvero::natif
