// The packed copies the native engine runs on, each tied to the very Python
// lists it was copied from, and the rows one stage of an analysis hands to
// the next.
//
// A copy is made from lists of exact floats and ints (ints of at most 2**53,
// whose products round as the interpreter's do) and serves a look-up only
// while the list found is that list, with the same rows of the same lengths.
// Copies are made when the engine builds its model and otherwise on first
// use; an engine keeps its own between calls, a cell of the module keeps its
// own, and a call holds what it uses for its whole duration (caller code it
// runs may rebuild the engine).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/lstm_kernels.h"
#include "natif.h"

namespace talvero::natif {

class ListSnapshot {
 public:
  ListSnapshot() = default;
  ListSnapshot(const ListSnapshot&) = delete;
  ListSnapshot& operator=(const ListSnapshot&) = delete;
  ~ListSnapshot();

  // A list of numbers, or of equally long lists of numbers; false (and
  // nothing held) when `o` is anything else.
  bool read_vector(PyObject* o, std::vector<double>& data);
  bool read_matrix(PyObject* o, std::vector<double>& data, size_t& rows, size_t& cols);

  PyObject* object() const noexcept { return obj_; }
  // `o` is the list copied, with the same rows of the same lengths.
  bool matches(PyObject* o) const;
  // Row r as it was when copied.
  PyObject* row(size_t r) const noexcept { return rows_[r]; }

 private:
  void hold(PyObject* o);
  PyObject* obj_ = nullptr;
  Py_ssize_t size_ = 0;
  Py_ssize_t row_len_ = 0;
  std::vector<PyObject*> rows_;
};

// A dense layer: weight (rows x cols) and bias (at least rows numbers).
struct HeadPack {
  ListSnapshot weight, bias;
  core::PackedMatrix m;
  static std::shared_ptr<const HeadPack> make(PyObject* weight, PyObject* bias);
  bool matches(PyObject* w, PyObject* b) const { return weight.matches(w) && bias.matches(b); }
};

// An embedding table (rows x cols).
struct EmbeddingPack {
  ListSnapshot table;
  std::vector<double> data;
  size_t rows = 0, cols = 0;
  static std::shared_ptr<const EmbeddingPack> make(PyObject* table);
  // The row `table[id]` reads for an int id within the table; none for any
  // other id (the literal route then says what the interpreter says).
  std::optional<size_t> row_of(PyObject* id) const;
};

// One direction of one LSTM layer: the hidden size and four tensors of a cell.
struct CellPack {
  long long hidden = 0;
  ListSnapshot w_ih, b_ih, w_hh, b_hh;
  core::LstmDirection d;
  // The input half of the gate sums for every row of one embedding table,
  // made at first use: the first layer of the character stack then reads a
  // token's row of it instead of multiplying the token's embedding.
  const double* projections(const std::shared_ptr<const EmbeddingPack>& table) const;

 private:
  mutable std::shared_ptr<const EmbeddingPack> projected_table_;
  mutable core::DoubleBuffer projected_;
};

// A cell's tensors taken one at a time, in the order its `forward` reads
// them; each is refused as soon as it could not run packed (so that the
// literal step that takes over reads the rest where the Python definition
// reads them). The cell's kept pack is used while every tensor is its own.
class CellPackBuilder {
 public:
  CellPackBuilder(std::shared_ptr<const CellPack> kept, long long hidden) : kept_(std::move(kept)), hidden_(hidden) {}
  bool take_w_ih(PyObject* o);
  bool take_b_ih(PyObject* o);
  bool take_w_hh(PyObject* o);
  bool take_b_hh(PyObject* o);
  size_t input_width() const noexcept { return in_cols_; }
  // After all four: the kept pack, or a new one from the four tensors.
  std::shared_ptr<const CellPack> finish();

 private:
  struct Fresh;
  bool take(PyObject* o, int which);
  std::shared_ptr<const CellPack> kept_;
  std::shared_ptr<Fresh> fresh_;
  long long hidden_;
  PyObject* objects_[4] = {};
  size_t in_cols_ = 0;
};

// A cell's own pack (kept as the payload of a cell of the module), or null.
std::shared_ptr<const CellPack> kept_cell_pack(const State& st, PyObject* cell);
void keep_cell_pack(const State& st, PyObject* cell, std::shared_ptr<const CellPack> pack);
// The pack of a cell built from these tensors, kept in the cell (the engine
// packs the cells it builds).
void pack_new_cell(const State& st, PyObject* cell, PyObject* hidden, PyObject* w_ih, PyObject* w_hh,
                   PyObject* b_ih, PyObject* b_hh);

// The packs of one engine's heads and embedding tables.
class EngineData {
 public:
  // A pack of these lists, made if need be; null when they cannot be packed.
  std::shared_ptr<const HeadPack> head(PyObject* weight, PyObject* bias);
  std::shared_ptr<const EmbeddingPack> table(PyObject* table);

 private:
  std::vector<std::shared_ptr<const HeadPack>> heads_;
  std::vector<std::shared_ptr<const EmbeddingPack>> tables_;
};

// The engine's own packs, made on first use; for an object that is not an
// engine of the module, packs for this call only.
std::shared_ptr<EngineData> engine_data(const State& st, PyObject* self);
// A fresh set of packs for an engine that builds its model anew.
std::shared_ptr<EngineData> renew_engine_data(const State& st, PyObject* self);

// ------------------------------------------------------------- sequences ---

// T rows of numbers as one stage hands them to the next: packed doubles,
// token rows of a packed embedding table, or a Python list (the caller's, or
// one the literal route made). The Python form is made at most once.
class Sequence {
 public:
  // `ours`: a list this module made during the call, which no caller code
  // holds, so that its numbers may be read once and for all.
  static Sequence python(Ref list, bool ours);
  static Sequence doubles(core::DoubleBuffer buf, size_t n, size_t width);
  static Sequence tokens(std::shared_ptr<const EmbeddingPack> table, std::vector<size_t> ids);

  size_t size() const noexcept { return n_; }
  // Rows held as numbers (packed doubles or token rows).
  bool packed() const noexcept { return kind_ != Kind::Python; }
  // Token rows: the table and the row of each token; null otherwise.
  const std::shared_ptr<const EmbeddingPack>& table() const noexcept { return table_; }
  const std::vector<size_t>& token_rows() const noexcept { return ids_; }

  // Every row as `width()` doubles, `width()` apart, at least `cols` of them:
  // for token rows, copies of the table's rows; for a list of ours (or any
  // list, with `callers_too`), its rows when each is an exact list of at
  // least `cols` exact numbers. Null when the rows cannot be read so.
  const double* dense(size_t cols, bool callers_too = false);
  size_t width() const noexcept { return width_; }

  // The Python list: the list itself, or a new list of new row lists.
  PyObject* python();
  // `seq[i]` with the list's index rules (negative from the end, IndexError
  // out of range).
  Ref python_row(Py_ssize_t i);
  // For packed rows: the row `seq[i]` reads (list index rules), or IndexError.
  size_t row_index(Py_ssize_t i) const;

 private:
  enum class Kind { Python, Doubles, Tokens };
  Kind kind_ = Kind::Python;
  bool ours_ = false;
  size_t n_ = 0, width_ = 0;
  bool dense_ready_ = false;
  core::DoubleBuffer buf_;
  std::shared_ptr<const EmbeddingPack> table_;
  std::vector<size_t> ids_;
  Ref py_;
};

}  // namespace talvero::natif
