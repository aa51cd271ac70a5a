// The literal route of `_alignement_v2`: the search walked as its Python
// reading writes it, for calls in which the caller's objects (a key of a str
// subclass, a grapheme that is no str, a value that is iterated by its own
// code, a cutter or character sets of the caller's) may run code. Every
// operation on them is made where, in which order and as often as the
// reading makes it, and what cannot be used fails with the interpreter's own
// error at the first operation that needs it. Like the reading, it walks
// every branch; the packed route is the one that scales.
//
// The reading it follows, in the terms of its locals:
//   ortho_norm = ortho.lower(); phone_tokens = iter_phonemes(phone.lower())
//   bloc_defs = [(k, iter_phonemes(k.lower())) for k in phone_to_graphs],
//               sorted by len of the phonemes, largest first, stably
//   segmentations: dfs_seg, at most 32
//   dfs(elements, i_el, pos_ortho, align_ph, align_gr, pending, muettes, allow_split):
//     ignored characters, the end of the segmentation, then
//     for g in phone_to_graphs.get(phon, []):
//         g_norm = g.replace("²", "")
//         if ortho_norm.startswith(g_norm, pos_ortho): ... dfs(..., pos_ortho + len(g_norm), ...)
//     then, when no grapheme fitted, the block split and the silent letter.
//   best = min(all_results, key=_score), then the spelling's case restored.
// Nesting is kept on explicit stacks, never on the machine stack.
#include <algorithm>
#include <optional>

#include "aligneur.h"
#include "core/aligner.h"

namespace talvero::aligneur {

namespace {

using py::equals;
using py::fail;
using py::length;
using py::truthy;

Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
Ref add_in_place(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_InPlaceAdd(a, b)); }

// seq[start:stop], a bound left out as None.
Ref index(Py_ssize_t i) { return Ref::steal(PyLong_FromSsize_t(i)); }

Ref method(PyObject* o, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(o, name)); }

Ref method(PyObject* o, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* args[] = {o, a, b};
  return Ref::steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

class Walk {
 public:
  Walk(State& st, PyObject* ortho, PyObject* table)
      : st_(st), ortho_(ortho), m_(PyUnicode_GET_LENGTH(ortho)), table_(table),
        chars_(static_cast<size_t>(m_)) {}

  LiteralResult run(PyObject* phone) {
    norm_ = py::str(lower_by_position(st_, ortho_));
    phone_tokens_ = cut_object(st_, [&] { return method(phone, st_.lower); });
    prepare_blocks();
    segment();
    for (const auto& seg : segs_) {
      Ref elements = py::new_list(static_cast<Py_ssize_t>(seg.size()));
      for (size_t i = 0; i < seg.size(); ++i) py::list_set(elements, static_cast<Py_ssize_t>(i), seg[i]);
      search(elements);
    }
    LiteralResult out;
    if (results_.empty()) return out;
    const Candidate& best = results_[choose()];
    out.ok = true;
    out.phonemes = list_of(best.ph);
    out.graphemes = restore_case(best.gr);
    return out;
  }

 private:
  struct Block {
    Ref key;
    Ref phonemes;
  };
  struct Candidate {
    std::vector<Ref> ph, gr;
    int64_t silent;
  };
  using Score = std::array<int64_t, 4>;

  // ------------------------------------------------------------ blocks ---

  void prepare_blocks() {
    // Walked as `for k in phone_to_graphs`: a table changed by the caller's
    // code meanwhile raises the interpreter's RuntimeError.
    Ref it = Ref::steal(PyObject_GetIter(table_));
    while (Ref key = Ref::steal_or_null(PyIter_Next(it))) {
      Ref phonemes = cut_object(st_, [&] { return method(key, st_.lower); });
      blocks_.push_back({key, phonemes});
    }
    if (PyErr_Occurred()) fail();
    // sort(key=lambda b: len(b[1]), reverse=True): every key first, then a
    // stable sort, largest first.
    std::vector<Py_ssize_t> sizes;
    for (const Block& b : blocks_) sizes.push_back(length(b.phonemes));
    for (size_t i = 0; i < blocks_.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(), [&](size_t x, size_t y) { return sizes[x] > sizes[y]; });
  }

  // ----------------------------------------------------- segmentations ---

  void segment() {
    struct Frame {
      Py_ssize_t pos;
      size_t next = 0;
      bool entered = false;
      bool child_out = false;  // an element was appended for a step now over
      bool bare_done = false;
    };
    std::vector<Ref> current;
    std::vector<Frame> stack{Frame{0}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.child_out) {
        current.pop_back();
        f.child_out = false;
      }
      if (!f.entered) {
        f.entered = true;
        if (static_cast<int>(segs_.size()) >= core::kMaxSegmentations) {
          stack.pop_back();
          continue;
        }
        if (f.pos == length(phone_tokens_)) {
          segs_.push_back(current);
          stack.pop_back();
          continue;
        }
      }
      if (f.next < order_.size()) {
        const Block& b = blocks_[order_[f.next++]];
        // `toks and phone_tokens[pos:pos + len(toks)] == toks`; a key that
        // stands for no phoneme would fit everywhere without advancing.
        if (!truthy(b.phonemes)) continue;
        Ref start = index(f.pos);
        Ref stop = index(f.pos + length(b.phonemes));
        if (!equals(get_slice(phone_tokens_, start, stop), b.phonemes)) continue;
        current.push_back(b.key);
        f.child_out = true;
        const Py_ssize_t next = f.pos + length(b.phonemes);
        stack.push_back(Frame{next});
        continue;
      }
      if (!f.bare_done) {
        f.bare_done = true;
        current.push_back(py::getitem(phone_tokens_, f.pos));
        f.child_out = true;
        const Py_ssize_t next = f.pos + 1;
        stack.push_back(Frame{next});
        continue;
      }
      stack.pop_back();
    }
  }

  // ------------------------------------------------------------ search ---

  enum class Stage { Enter, Graphemes, Split, Silent, Exit, Done };
  // What a step does when the step it started is over.
  enum class After { Nothing, DropPair, PutLastBack };

  struct Step {
    Step(Ref elements_in, Py_ssize_t i_el_in, Py_ssize_t pos_in, Ref pending_in, int64_t silent_in,
         bool allow_split_in)
        : elements(std::move(elements_in)), i_el(i_el_in), pos(pos_in), pending(std::move(pending_in)),
          silent(silent_in), allow_split(allow_split_in) {}

    Ref elements;
    Py_ssize_t i_el;
    Py_ssize_t pos;
    Ref pending;  // always an exact str
    int64_t silent;
    bool allow_split;
    Stage stage = Stage::Enter;
    After after = After::Nothing;
    size_t saved_size = 0;
    Ref saved_last;
    Ref phon;
    Ref graphemes;  // iterator over the table's value
    bool possible_here = false;
    Ref before;
  };

  Step child(const Step& s, Py_ssize_t i_el, Py_ssize_t pos, Ref pending, int64_t silent, bool allow_split) {
    return Step{s.elements, i_el, pos, std::move(pending), silent, allow_split};
  }

  Ref char_at(Py_ssize_t k) {
    Ref& c = chars_[static_cast<size_t>(k)];
    if (!c) c = Ref::steal(PyUnicode_Substring(ortho_, k, k + 1));
    return c;
  }

  // `ch.lower() in _LETTRES_MUETTES_POSSIBLES`, with the lower-case form.
  bool may_be_silent(Py_ssize_t k, Ref& lowered) {
    lowered = py::str(lower_char(PyUnicode_READ_CHAR(ortho_, k)));
    return contains(py::global(st_, st_.silent_letters), lowered);
  }

  void search(PyObject* segmentation) {
    std::vector<Step> stack;
    stack.push_back(Step{Ref::borrow(segmentation), 0, 0, Ref::borrow(st_.empty), 0, true});
    // The walk may be long: a pending signal (Ctrl-C) stops it as it would
    // stop the reading.
    unsigned steps = 0;
    while (!stack.empty()) {
      if ((++steps & 0xFFF) == 0 && PyErr_CheckSignals() < 0) fail();
      std::optional<Step> next = advance(stack.back());
      if (next) {
        stack.push_back(std::move(*next));
        continue;
      }
      stack.pop_back();
      if (stack.empty()) break;
      Step& parent = stack.back();
      switch (parent.after) {
        case After::DropPair:
          ph_.pop_back();
          gr_.pop_back();
          break;
        case After::PutLastBack:
          gr_.back() = parent.before;
          break;
        case After::Nothing:
          break;
      }
      parent.after = After::Nothing;
    }
  }

  // Runs step `s` until it starts a step of its own (returned) or is over
  // (nothing returned, the lists as it found them).
  std::optional<Step> advance(Step& s) {
    switch (s.stage) {
      case Stage::Enter: {
        s.saved_size = gr_.size();
        if (!gr_.empty()) s.saved_last = gr_.back();
        const Py_ssize_t n = length(s.elements);
        skip_ignored(s);
        if (s.i_el == n) {
          finish(s);
          return done(s);
        }
        s.phon = py::getitem(s.elements, s.i_el);
        PyObject* value = PyDict_GetItemWithError(table_, s.phon);
        if (!value && PyErr_Occurred()) fail();
        Ref graphs = value ? Ref::borrow(value) : py::new_list();
        s.graphemes = Ref::steal(PyObject_GetIter(graphs));
        s.stage = Stage::Graphemes;
        [[fallthrough]];
      }
      case Stage::Graphemes: {
        while (Ref g = Ref::steal_or_null(PyIter_Next(s.graphemes))) {
          Ref g_norm = method(g, st_.replace, st_.grapheme_markers.diacritic, st_.empty);
          if (!starts_here(g_norm, s.pos)) continue;
          s.possible_here = true;
          ph_.push_back(s.phon);
          gr_.push_back(add(s.pending, g));
          const Py_ssize_t next = s.pos + length(g_norm);
          s.after = After::DropPair;
          return child(s, s.i_el + 1, next, Ref::borrow(st_.empty), s.silent, true);
        }
        if (PyErr_Occurred()) fail();
        if (s.possible_here) return done(s);
        s.stage = Stage::Split;
        [[fallthrough]];
      }
      case Stage::Split: {
        s.stage = Stage::Silent;
        if (s.allow_split) {
          Ref parts = cut_object(st_, [&] { return method(s.phon, st_.lower); });
          const Py_ssize_t n_parts = length(parts);
          // A split never yields more elements than phonemes: a cutter of the
          // caller's that splits a block into itself and more would let the
          // walk grow without end. Both lengths may be asked of the caller's
          // objects: the elements' first.
          const auto fits = [&] {
            const Py_ssize_t grown = length(s.elements) - 1 + n_parts;
            return grown <= length(phone_tokens_);
          };
          if (n_parts >= 2 && fits()) {
            Ref head = get_slice(s.elements, Py_None, index(s.i_el));
            Ref tail = get_slice(s.elements, index(s.i_el + 1), Py_None);
            Ref elements = add(add(head, parts), tail);
            Step c = child(s, s.i_el, s.pos, s.pending, s.silent, false);
            c.elements = elements;
            return c;
          }
        }
        [[fallthrough]];
      }
      case Stage::Silent: {
        s.stage = Stage::Exit;
        Ref lowered;
        if (s.pos < m_ && may_be_silent(s.pos, lowered)) {
          Ref mu = add(char_at(s.pos), st_.grapheme_markers.silent);
          if (PyUnicode_Compare(lowered, st_.h) == 0) {
            return child(s, s.i_el, s.pos + 1, add(s.pending, mu), s.silent + 1, true);
          }
          if (!gr_.empty()) {
            s.before = gr_.back();
            gr_.back() = add_in_place(gr_.back(), mu);
            s.after = After::PutLastBack;
            return child(s, s.i_el, s.pos + 1, s.pending, s.silent + 1, true);
          }
          return child(s, s.i_el, s.pos + 1, add(s.pending, mu), s.silent + 1, true);
        }
        [[fallthrough]];
      }
      case Stage::Exit:
      case Stage::Done:
        return done(s);
    }
    return done(s);
  }

  std::optional<Step> done(Step& s) {
    ph_.resize(std::min(ph_.size(), s.saved_size));
    gr_.resize(std::min(gr_.size(), s.saved_size));
    if (s.saved_size > 0 && gr_.size() == s.saved_size) gr_.back() = s.saved_last;
    s.stage = Stage::Done;
    return std::nullopt;
  }

  // `ortho_norm.startswith(g_norm, pos_ortho)`
  bool starts_here(PyObject* g_norm, Py_ssize_t pos) {
    if (PyUnicode_CheckExact(g_norm)) {
      const Py_ssize_t r = PyUnicode_Tailmatch(norm_, g_norm, pos, PY_SSIZE_T_MAX, -1);
      if (r < 0) fail();
      return r != 0;
    }
    return truthy(method(norm_, st_.startswith, g_norm, index(pos)));
  }

  void skip_ignored(Step& s) {
    while (s.pos < m_) {
      Ref ch = char_at(s.pos);
      if (!contains(py::global(st_, st_.ignored_chars), ch)) break;
      if (PyUnicode_GET_LENGTH(s.pending) == 0 && !gr_.empty()) {
        gr_.back() = add_in_place(gr_.back(), ch);
      } else {
        s.pending = add(s.pending, ch);
      }
      ++s.pos;
    }
  }

  // The end of a segmentation: every letter left over must be silent. With
  // no grapheme to hold them, leftover characters or waiting text refuse it.
  void finish(Step& s) {
    int64_t silent = s.silent;
    if (gr_.empty()) {
      if (s.pos < m_ || PyUnicode_GET_LENGTH(s.pending) > 0) return;
    } else {
      for (Py_ssize_t k = s.pos; k < m_; ++k) {
        Ref lowered;
        if (!may_be_silent(k, lowered)) return;
        gr_.back() = add_in_place(gr_.back(), add(char_at(k), st_.grapheme_markers.silent));
        ++silent;
      }
    }
    results_.push_back({ph_, gr_, silent});
  }

  // ------------------------------------------------------------ choice ---

  // The first candidate of smallest score, every score computed in order.
  size_t choose() {
    size_t best = 0;
    Score best_score{};
    for (size_t i = 0; i < results_.size(); ++i) {
      const Score sc = score(results_[i]);
      if (i == 0 || sc < best_score) {
        best = i;
        best_score = sc;
      }
    }
    return best;
  }

  // (muettes, the position penalty, graphemes that are no key, graphemes).
  Score score(const Candidate& c) {
    int64_t not_keys = 0;
    for (const Ref& g : c.gr) not_keys += contains(table_, g) ? 0 : 1;
    int64_t penalty = 0, pos = 0;
    for (const Ref& g : c.gr) {
      for_each_char(g, [&](PyObject* ch, char32_t code) {
        const bool mark = ch ? equals(ch, st_.grapheme_markers.silent) : code == core::kSilentMark;
        if (mark) {
          penalty += pos;
        } else {
          ++pos;
        }
      });
    }
    return {c.silent, penalty, not_keys, static_cast<int64_t>(c.gr.size())};
  }

  // Calls fn(nullptr, code point) for each code point of an exact str, and
  // fn(item, 0) for each item of anything else, as `for c in g` walks it.
  template <class F>
  void for_each_char(PyObject* g, F&& fn) {
    if (PyUnicode_CheckExact(g)) {
      py::StrView v(g);
      for (Py_ssize_t i = 0; i < v.len; ++i) fn(nullptr, v[i]);
      return;
    }
    Ref it = Ref::steal(PyObject_GetIter(g));
    while (Ref item = Ref::steal_or_null(PyIter_Next(it))) fn(item.get(), 0);
    if (PyErr_Occurred()) fail();
  }

  // Every character but the markers takes the spelling's character at the
  // running position, while the spelling lasts.
  Ref restore_case(const std::vector<Ref>& graphemes) {
    Ref out = py::new_list();
    Py_ssize_t idx = 0;
    for (const Ref& g : graphemes) {
      if (PyUnicode_CheckExact(g.get())) {
        std::u32string rebuilt = py::to_u32(g);
        for (char32_t& c : rebuilt) {
          if (core::is_grapheme_marker(c) || idx >= m_) continue;
          c = PyUnicode_READ_CHAR(ortho_, idx++);
        }
        py::list_append(out, py::str(rebuilt));
        continue;
      }
      Ref rebuilt = Ref::borrow(st_.empty);
      for_each_char(g, [&](PyObject* c, char32_t) {
        if (equals(c, st_.grapheme_markers.silent) || equals(c, st_.grapheme_markers.diacritic) || idx >= m_) {
          rebuilt = add_in_place(rebuilt, c);
        } else {
          rebuilt = add_in_place(rebuilt, char_at(idx++));
        }
      });
      py::list_append(out, rebuilt);
    }
    return out;
  }

  static Ref list_of(const std::vector<Ref>& items) {
    Ref list = py::new_list(static_cast<Py_ssize_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) py::list_set(list, static_cast<Py_ssize_t>(i), items[i]);
    return list;
  }

  State& st_;
  PyObject* ortho_;
  const Py_ssize_t m_;
  PyObject* table_;
  Ref norm_;
  Ref phone_tokens_;
  std::vector<Block> blocks_;
  std::vector<size_t> order_;
  std::vector<std::vector<Ref>> segs_;
  std::vector<Ref> ph_, gr_;  // align_ph, align_gr of the step under way
  std::vector<Candidate> results_;
  std::vector<Ref> chars_;  // ortho_orig[k], made on first use
};

}  // namespace

LiteralResult literal_alignment(State& st, PyObject* ortho, PyObject* phone, PyObject* table) {
  return Walk(st, ortho, table).run(phone);
}

}  // namespace talvero::aligneur
