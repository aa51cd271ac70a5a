#include "core/aligner.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace talvero::core {

// ------------------------------------------------------- segmentations ---

std::vector<std::vector<std::u32string>> generate_segmentations(
    const std::vector<std::u32string>& phonemes, const std::vector<BlockDef>& blocks,
    int max_segmentations) {
  std::vector<std::vector<std::u32string>> segs;
  if (max_segmentations <= 0) return segs;

  // Largest blocks first; a stable sort keeps the table's order among equals.
  std::vector<size_t> order;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!blocks[b].phonemes.empty()) order.push_back(b);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return blocks[x].phonemes.size() > blocks[y].phonemes.size();
  });
  const size_t n = phonemes.size();
  auto fits = [&](size_t b, size_t pos) {
    const auto& toks = blocks[b].phonemes;
    if (toks.size() > n - pos) return false;
    for (size_t k = 0; k < toks.size(); ++k) {
      if (toks[k] != phonemes[pos + k]) return false;
    }
    return true;
  };
  // The blocks that fit at each position, in trial order; the walk comes back
  // to the same positions many times.
  std::vector<std::vector<size_t>> fitting(n);
  if (order.size() * n <= 65536) {
    for (size_t pos = 0; pos < n; ++pos) {
      for (size_t b : order) {
        if (fits(b, pos)) fitting[pos].push_back(b);
      }
    }
  } else {
    // Large tables or long pronunciations: only blocks that begin with the
    // phoneme at hand are tried there.
    std::unordered_map<std::u32string, std::vector<size_t>> by_first;
    for (size_t b : order) by_first[blocks[b].phonemes.front()].push_back(b);
    for (size_t pos = 0; pos < n; ++pos) {
      auto it = by_first.find(phonemes[pos]);
      if (it == by_first.end()) continue;
      for (size_t b : it->second) {
        if (fits(b, pos)) fitting[pos].push_back(b);
      }
    }
  }

  // Depth-first with an explicit stack: a pronunciation may be long.
  struct Frame {
    size_t pos;
    size_t next;  // next fitting block; == count: the bare phoneme; past it: done
    bool owns_element;
  };
  std::vector<std::u32string> current;
  std::vector<Frame> stack;
  auto open = [&](size_t pos, bool owns) { stack.push_back({pos, 0, owns}); };
  open(0, false);
  while (!stack.empty()) {
    // Once the cap is reached every further step returns at once.
    if (static_cast<int>(segs.size()) >= max_segmentations) break;
    Frame& f = stack.back();
    if (f.pos == n) {
      segs.push_back(current);
      if (f.owns_element) current.pop_back();
      stack.pop_back();
      continue;
    }
    const size_t pos = f.pos;
    const auto& cands = fitting[pos];
    if (f.next < cands.size()) {
      const size_t b = cands[f.next++];
      current.push_back(blocks[b].key);
      open(pos + blocks[b].phonemes.size(), true);
      continue;
    }
    if (f.next == cands.size()) {
      ++f.next;
      current.push_back(phonemes[pos]);
      open(pos + 1, true);
      continue;
    }
    if (f.owns_element) current.pop_back();
    stack.pop_back();
  }
  return segs;
}

// ------------------------------------------------------------- scoring ---

int64_t silent_mark_penalty(const std::vector<std::u32string>& graphemes) {
  int64_t penalty = 0, pos = 0;
  for (const auto& g : graphemes) {
    for (char32_t c : g) {
      if (c == kSilentMark) {
        penalty += pos;
      } else {
        ++pos;
      }
    }
  }
  return penalty;
}

static Score add(const Score& a, const Score& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
}

// -------------------------------------------------------------- search ---
//
// The search is defined as an exhaustive depth-first walk that records every
// complete alignment and keeps the first one of smallest score. Walked
// literally it is exponential (a few letters that may each be taken several
// ways already give millions of candidates), so it is computed as a memoised
// walk instead: every score component is a sum of contributions that depend
// only on the walk's state at the step where they arise, so the best
// completion of a state does not depend on how the state was reached. Children
// are visited in the literal order and a later child replaces the best only
// when strictly better, so the winner is the candidate the literal walk
// records first among the smallest scores.

namespace {

// The part of a grapheme (or of the text waiting for the next grapheme) that
// the rest of the search depends on. Once it is longer than every table key
// its exact text no longer matters (it can never equal a key), which keeps
// states small whatever the spelling.
struct Piece {
  std::u32string text;  // exact while not `long_text`
  bool long_text = false;
  int64_t plain = 0;     // characters other than the silent mark
  int64_t marks = 0;     // silent marks
  int64_t mark_sum = 0;  // over its marks: plain characters before it in the piece

  bool empty() const { return plain == 0 && marks == 0; }
  void push(char32_t c, size_t limit) {
    if (c == kSilentMark) {
      ++marks;
      mark_sum += plain;
    } else {
      ++plain;
    }
    if (!long_text) {
      text.push_back(c);
      if (text.size() > limit) {
        long_text = true;
        text.clear();
        text.shrink_to_fit();
      }
    }
  }
  bool operator==(const Piece& o) const {
    return long_text == o.long_text && plain == o.plain && marks == o.marks &&
           mark_sum == o.mark_sum && text == o.text;
  }
};

struct State {
  int suffix = 0;        // interned list of the elements still to match
  int64_t pos = 0;       // next position of the spelling
  int64_t elements = 0;  // elements of the current segmentation (grows by splits)
  int64_t plain = 0;     // characters other than silent marks in the graphemes
  bool allow_split = true;
  Piece pending;
  Piece last;  // the last grapheme (empty while there is none)

  bool operator==(const State& o) const {
    return suffix == o.suffix && pos == o.pos && elements == o.elements && plain == o.plain &&
           allow_split == o.allow_split && pending == o.pending && last == o.last;
  }
};

struct StateHash {
  size_t operator()(const State& s) const {
    std::hash<std::u32string> hs;
    size_t h = static_cast<size_t>(s.suffix);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<size_t>(s.pos));
    mix(static_cast<size_t>(s.elements));
    mix(static_cast<size_t>(s.plain));
    mix(s.allow_split);
    mix(hs(s.pending.text));
    mix(static_cast<size_t>(s.pending.plain));
    mix(static_cast<size_t>(s.pending.marks));
    mix(static_cast<size_t>(s.pending.mark_sum));
    mix(s.pending.long_text);
    mix(hs(s.last.text));
    mix(s.last.long_text);
    return h;
  }
};

enum class Move { None, End, Consume, Split, Silent };

struct Node {
  State state;
  bool done = false;
  bool alive = false;
  Score best{};
  Move move = Move::None;  // the move of the best completion
  size_t grapheme = 0;     // for Consume: index in the element's table list
  int child = -1;
};

struct Element {
  std::u32string text;
  bool resolved = false;
  bool is_key = false;
  std::vector<std::u32string> graphemes;  // as listed, tags included
  std::vector<std::u32string> norms;      // without tags
  bool split_resolved = false;
  std::vector<int> pieces;
};

struct Transition {
  Move move = Move::None;
  size_t grapheme = 0;
  Score edge{};
  State child;
  int child_node = -1;
};

class Search {
 public:
  Search(const Spelling& spelling, const std::vector<std::u32string>& phonemes, const AlignmentTable& table)
      : orig_(spelling.text), norm_(spelling.lower), flags_(spelling.flags),
        m_(static_cast<int64_t>(spelling.text.size())),
        n_phonemes_(static_cast<int64_t>(phonemes.size())), table_(table) {
    keys_.reserve(table.keys.size());
    for (const auto& k : table.keys) {
      keys_.push_back(k.key);
      key_limit_ = std::max(key_limit_, k.key.size());
    }
    std::sort(keys_.begin(), keys_.end());
    suffix_head_.push_back(-1);
    suffix_tail_.push_back(-1);
    suffix_len_.push_back(0);
  }

  SearchResult run(const std::vector<std::vector<std::u32string>>& segmentations) {
    int best_node = -1;
    for (const auto& seg : segmentations) {
      State start;
      int suffix = 0;
      for (auto it = seg.rbegin(); it != seg.rend(); ++it) suffix = cons(intern(*it), suffix);
      start.suffix = suffix;
      start.elements = static_cast<int64_t>(seg.size());
      skip_ignored(start);
      const int node = solve(start);
      if (nodes_[node].alive &&
          (best_node < 0 || nodes_[node].best < nodes_[best_node].best)) {
        best_node = node;
      }
    }
    SearchResult result;
    if (best_node < 0) return result;
    replay(best_node, result);
    result.ok = true;
    return result;
  }

 private:
  bool is_key(const std::u32string& text) const {
    return std::binary_search(keys_.begin(), keys_.end(), text);
  }
  bool is_key(const Piece& p) const { return !p.long_text && is_key(p.text); }

  int intern(const std::u32string& text) {
    auto [it, added] = element_ids_.try_emplace(text, static_cast<int>(elements_.size()));
    if (added) {
      Element e;
      e.text = text;
      elements_.push_back(std::move(e));
    }
    return it->second;
  }

  int cons(int head, int tail) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(head)) << 32) |
                         static_cast<uint32_t>(tail);
    auto [it, added] = suffix_ids_.try_emplace(key, static_cast<int>(suffix_head_.size()));
    if (added) {
      suffix_head_.push_back(head);
      suffix_tail_.push_back(tail);
      suffix_len_.push_back(suffix_len_[static_cast<size_t>(tail)] + 1);
    }
    return it->second;
  }

  Element& resolve(int id) {
    if (!elements_[static_cast<size_t>(id)].resolved) {
      std::vector<std::u32string> graphemes;
      // The callback may intern nothing, but copy the text: it may throw.
      const std::u32string text = elements_[static_cast<size_t>(id)].text;
      const bool is_key = table_.graphemes_of(text, graphemes);
      Element& e = elements_[static_cast<size_t>(id)];
      e.is_key = is_key;
      if (is_key) {
        e.graphemes = std::move(graphemes);
        e.norms.reserve(e.graphemes.size());
        for (const auto& g : e.graphemes) {
          std::u32string n;
          for (char32_t c : g) {
            if (c != kDiacriticTag) n.push_back(c);
          }
          e.norms.push_back(std::move(n));
        }
      }
      e.resolved = true;
    }
    return elements_[static_cast<size_t>(id)];
  }

  const std::vector<int>& pieces(int id) {
    if (!elements_[static_cast<size_t>(id)].split_resolved) {
      const std::u32string text = elements_[static_cast<size_t>(id)].text;
      std::vector<int> ids;
      for (const auto& p : table_.split(text)) ids.push_back(intern(p));
      Element& e = elements_[static_cast<size_t>(id)];
      e.pieces = std::move(ids);
      e.split_resolved = true;
    }
    return elements_[static_cast<size_t>(id)].pieces;
  }

  int64_t consumed(const State& s) const {
    return s.elements - suffix_len_[static_cast<size_t>(s.suffix)];
  }

  bool fits_at(const std::u32string& norm, int64_t pos) const {
    if (static_cast<size_t>(pos) + norm.size() > norm_.size()) return false;
    return norm_.compare(static_cast<size_t>(pos), norm.size(), norm) == 0;
  }

  bool has(int64_t pos, CharFlag flag) const { return (flags_[static_cast<size_t>(pos)] & flag) != 0; }

  // Appends `c` to the last grapheme and returns what it adds to the
  // position penalty: a silent mark is scored at once, behind every plain
  // character of the graphemes so far. (The text waiting in `pending` is
  // scored when it lands in a grapheme.)
  int64_t append_to_last(State& s, char32_t c) const {
    s.last.push(c, key_limit_);
    if (c == kSilentMark) return s.plain;
    ++s.plain;
    return 0;
  }

  // Ignored characters go to the end of the last grapheme, or wait for the
  // next one when text already waits or no grapheme exists yet. Returns what
  // they add to the position penalty.
  int64_t skip_ignored(State& s) const {
    int64_t penalty = 0;
    while (s.pos < m_ && has(s.pos, kIgnoredChar)) {
      const char32_t c = orig_[static_cast<size_t>(s.pos)];
      if (s.pending.empty() && consumed(s) > 0) {
        penalty += append_to_last(s, c);
      } else {
        s.pending.push(c, key_limit_);
      }
      ++s.pos;
    }
    return penalty;
  }

  // The end of a segmentation: the letters left over must all be silent.
  void finish(Node& node) const {
    const State& s = node.state;
    node.done = true;
    node.move = Move::End;
    if (consumed(s) == 0) {
      // No grapheme to hold leftover letters or waiting text: with characters
      // of the spelling unaccounted for, this is no alignment.
      node.alive = s.pos == m_ && s.pending.empty();
      node.best = {0, 0, 0, 0};
      return;
    }
    if (!s.pending.empty()) return;  // cannot happen: the last match emptied it
    State end = s;
    int64_t silent = 0, penalty = 0;
    for (int64_t k = s.pos; k < m_; ++k) {
      if (!has(k, kMayBeSilent)) return;
      penalty += append_to_last(end, orig_[static_cast<size_t>(k)]);
      penalty += append_to_last(end, kSilentMark);
      ++silent;
    }
    node.alive = true;
    node.best = {silent, penalty, is_key(end.last) ? 0 : 1, 0};
  }

  std::vector<Transition> moves(const State& s) {
    std::vector<Transition> out;
    const int head = suffix_head_[static_cast<size_t>(s.suffix)];
    const int tail = suffix_tail_[static_cast<size_t>(s.suffix)];
    const Element& e = resolve(head);
    bool possible_here = false;
    if (e.is_key) {
      for (size_t j = 0; j < e.norms.size(); ++j) {
        if (!fits_at(e.norms[j], s.pos)) continue;
        possible_here = true;
        Transition t;
        t.move = Move::Consume;
        t.grapheme = j;
        Piece gr = s.pending;
        for (char32_t c : e.graphemes[j]) gr.push(c, key_limit_);
        const int64_t previous_not_key = (consumed(s) > 0 && !is_key(s.last)) ? 1 : 0;
        t.edge = {0, gr.marks * s.plain + gr.mark_sum, previous_not_key, 1};
        State& c = t.child;
        c.suffix = tail;
        c.pos = s.pos + static_cast<int64_t>(e.norms[j].size());
        c.elements = s.elements;
        c.plain = s.plain + gr.plain;
        c.allow_split = true;
        c.last = std::move(gr);
        t.edge[1] += skip_ignored(c);
        out.push_back(std::move(t));
      }
    }
    if (possible_here) return out;

    if (s.allow_split) {
      const std::vector<int> parts = pieces(head);  // copy: interning may reallocate
      const int64_t grown = s.elements + static_cast<int64_t>(parts.size()) - 1;
      // A split never yields more elements than phonemes; a phoneme cutter
      // that did would let the search grow the segmentation without end.
      if (parts.size() >= 2 && grown <= n_phonemes_) {
        Transition t;
        t.move = Move::Split;
        State c = s;
        int suffix = tail;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) suffix = cons(*it, suffix);
        c.suffix = suffix;
        c.elements = grown;
        c.allow_split = false;
        t.child = std::move(c);
        out.push_back(std::move(t));
      }
    }

    if (s.pos < m_ && has(s.pos, kMayBeSilent)) {
      const char32_t ch = orig_[static_cast<size_t>(s.pos)];
      Transition t;
      t.move = Move::Silent;
      State c = s;
      c.pos = s.pos + 1;
      c.allow_split = true;
      if (has(s.pos, kLowerIsH) || consumed(s) == 0) {
        // A silent h always waits for the next grapheme; so does any silent
        // letter before the first grapheme. Its mark is scored when it lands.
        c.pending.push(ch, key_limit_);
        c.pending.push(kSilentMark, key_limit_);
        t.edge = {1, 0, 0, 0};
      } else {
        const int64_t penalty = append_to_last(c, ch) + append_to_last(c, kSilentMark);
        t.edge = {1, penalty, 0, 0};
      }
      t.edge[1] += skip_ignored(c);
      t.child = std::move(c);
      out.push_back(std::move(t));
    }
    return out;
  }

  int node_for(const State& s) {
    auto [it, added] = memo_.try_emplace(s, static_cast<int>(nodes_.size()));
    if (added) {
      Node n;
      n.state = s;
      nodes_.push_back(std::move(n));
    }
    return it->second;
  }

  // Best completion of `start`, depth first with an explicit stack so that a
  // long word cannot exhaust the machine stack.
  int solve(const State& start) {
    const int root = node_for(start);
    if (nodes_[static_cast<size_t>(root)].done) return root;
    struct Frame {
      int node;
      std::vector<Transition> moves;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](int id) {
      Node& n = nodes_[static_cast<size_t>(id)];
      if (suffix_len_[static_cast<size_t>(n.state.suffix)] == 0) {
        finish(n);
        return;
      }
      const State s = n.state;  // nodes_ may reallocate below
      stack.push_back(Frame{id, moves(s)});
    };
    open(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.moves.size()) {
        nodes_[static_cast<size_t>(f.node)].done = true;
        stack.pop_back();
        continue;
      }
      Transition& t = f.moves[f.next];
      if (t.child_node < 0) t.child_node = node_for(t.child);
      const int child = t.child_node;
      if (!nodes_[static_cast<size_t>(child)].done) {
        open(child);  // may invalidate `f` and `t`
        continue;
      }
      const Node& c = nodes_[static_cast<size_t>(child)];
      Node& n = nodes_[static_cast<size_t>(f.node)];
      if (c.alive) {
        const Score total = add(t.edge, c.best);
        if (!n.alive || total < n.best) {
          n.alive = true;
          n.best = total;
          n.move = t.move;
          n.grapheme = t.grapheme;
          n.child = child;
        }
      }
      ++f.next;
    }
    return root;
  }

  // Walks the chosen moves again with the full texts, as the literal search
  // would have built the winning candidate, then restores the spelling's case.
  void replay(int root, SearchResult& out) const {
    std::vector<std::u32string>& ph = out.phonemes;
    std::vector<std::u32string>& gr = out.graphemes;
    std::u32string pending;
    int64_t pos = 0, silent = 0;
    auto skip = [&] {
      while (pos < m_ && has(pos, kIgnoredChar)) {
        const char32_t c = orig_[static_cast<size_t>(pos)];
        if (pending.empty() && !gr.empty()) {
          gr.back().push_back(c);
        } else {
          pending.push_back(c);
        }
        ++pos;
      }
    };
    skip();
    int id = root;
    while (true) {
      const Node& n = nodes_[static_cast<size_t>(id)];
      const State& s = n.state;
      if (n.move == Move::End) {
        for (int64_t k = pos; k < m_; ++k) {
          gr.back().push_back(orig_[static_cast<size_t>(k)]);
          gr.back().push_back(kSilentMark);
          ++silent;
        }
        break;
      }
      const int head = suffix_head_[static_cast<size_t>(s.suffix)];
      if (n.move == Move::Consume) {
        const Element& e = elements_[static_cast<size_t>(head)];
        ph.push_back(e.text);
        gr.push_back(pending + e.graphemes[n.grapheme]);
        pending.clear();
        pos += static_cast<int64_t>(e.norms[n.grapheme].size());
      } else if (n.move == Move::Silent) {
        const char32_t ch = orig_[static_cast<size_t>(pos)];
        if (has(pos, kLowerIsH) || gr.empty()) {
          pending.push_back(ch);
          pending.push_back(kSilentMark);
        } else {
          gr.back().push_back(ch);
          gr.back().push_back(kSilentMark);
        }
        ++pos;
        ++silent;
      }
      if (n.move != Move::Split) skip();
      id = n.child;
    }

    // The memoised scores must be those of the candidate itself.
    const Node& best = nodes_[static_cast<size_t>(root)];
    int64_t not_keys = 0;
    for (const auto& g : gr) not_keys += is_key(g) ? 0 : 1;
    const Score literal = {silent, silent_mark_penalty(gr), not_keys,
                           static_cast<int64_t>(gr.size())};
    if (literal != best.best) throw std::logic_error("aligner: inconsistent candidate score");

    // Table letters are lower case: give every character the spelling's case.
    size_t idx = 0;
    for (auto& g : gr) {
      for (char32_t& c : g) {
        if (is_grapheme_marker(c)) continue;
        if (idx < orig_.size()) c = orig_[idx++];
      }
    }
  }

  const std::u32string& orig_;
  const std::u32string& norm_;
  const std::vector<uint8_t>& flags_;
  const int64_t m_;
  const int64_t n_phonemes_;
  const AlignmentTable& table_;
  std::vector<std::u32string> keys_;  // sorted
  size_t key_limit_ = 0;

  std::vector<Element> elements_;
  std::unordered_map<std::u32string, int> element_ids_;
  std::vector<int> suffix_head_, suffix_tail_;
  std::vector<int64_t> suffix_len_;
  std::unordered_map<uint64_t, int> suffix_ids_;

  std::vector<Node> nodes_;
  std::unordered_map<State, int, StateHash> memo_;
};

}  // namespace

SearchResult align_search(const Spelling& spelling, const std::vector<std::u32string>& phonemes,
                          const AlignmentTable& table) {
  if (spelling.lower.size() != spelling.text.size() || spelling.flags.size() != spelling.text.size()) {
    throw std::invalid_argument("aligner: the lower-cased spelling and its flags must keep its length");
  }
  const auto segmentations = generate_segmentations(phonemes, table.keys, kMaxSegmentations);
  Search search(spelling, phonemes, table);
  return search.run(segmentations);
}

// --------------------------------------------------------------- spans ---

std::vector<Span> build_spans(const std::vector<std::u32string>& graphemes) {
  std::vector<Span> spans;
  spans.reserve(graphemes.size());
  int64_t pos = 0;
  for (const auto& g : graphemes) {
    const int64_t end = pos + static_cast<int64_t>(clean_grapheme(g).size());
    spans.push_back({pos, end});
    pos = end;
  }
  return spans;
}

BlockShare share_block(const std::u32string& grapheme, Span span) {
  BlockShare share;
  if (!grapheme.empty()) share.first_grapheme = grapheme.substr(0, 1);
  const int64_t first_len = static_cast<int64_t>(share.first_grapheme.size());
  share.first_span = {span.start, span.start + first_len};
  if (grapheme.size() >= 2) share.rest_grapheme = grapheme.substr(1);
  if (!share.rest_grapheme.empty()) {
    const int64_t clean = static_cast<int64_t>(clean_grapheme(share.rest_grapheme).size());
    share.rest_span = {span.start + first_len, span.start + first_len + clean};
  } else {
    share.rest_span = {span.end, span.end};
  }
  return share;
}

}  // namespace talvero::core
