// A set of literal texts searched for in a text without regard to letter
// case: two characters match when their simple case foldings are equal (so K,
// k and the Kelvin sign match, as do s, S and the long s).
// A search takes the leftmost start at which any literal matches and, there,
// the literal that comes first in the list given at construction, which need
// not be the longest; the match ends where the walk over the text ended, not
// a literal's byte length after its start, since folded characters can differ
// in UTF-8 length. A search reads each character of the text once and, at a
// start where some literal's first characters may stand, looks up one hash
// per length of the literals that begin so: its time grows with the text,
// not with the number of literals. The set keeps no copy of the literals'
// texts: it views the caller's, and keeps the list of them (16 bytes per
// literal) and tables of some 20 to 30 bytes more per literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Sets of at least this many literals are folded in parts at once.
inline constexpr size_t kParallelFold = size_t{1} << 15;

class LiteralSet {
 public:
  struct Hit {
    size_t start = 0;  // byte offsets into the text, end exclusive
    size_t end = 0;
    size_t index = 0;  // the literal's position in the construction list
    bool operator==(const Hit&) const = default;
  };

  // `literals` in order of preference; empty literals never match. Literals
  // and searched texts are UTF-8 (an ill-formed byte reads as U+FFFD). The
  // set keeps the list; the texts it views must outlive the set.
  explicit LiteralSet(std::vector<std::string_view> literals);
  // The same, the set keeping the strings themselves.
  explicit LiteralSet(std::vector<std::string> literals);
  explicit LiteralSet(std::initializer_list<std::string> literals);
  LiteralSet(LiteralSet&&) noexcept;
  LiteralSet& operator=(LiteralSet&&) noexcept;
  ~LiteralSet();

  // The first match that starts at or after byte offset `from`, which must be
  // a character boundary.
  std::optional<Hit> find(std::string_view text, size_t from = 0) const;
  // Every match of one walk over the text, appended to `hits` in text order:
  // the first match, then the first that starts at or after its end, and so
  // on. The same as calling find() again from each match's end.
  void find_all(std::string_view text, std::vector<Hit>& hits) const;
  // The matches of find_all() that stand as whole words: no Unicode
  // alphanumeric character directly before or after them. A match passed
  // over is not tried shorter at its start; the search goes on after its end.
  void find_words(std::string_view text, std::vector<Hit>& hits) const;
  bool empty() const { return literals_ == 0; }

 private:
  struct Tables;
  template <class Take>
  void search(std::string_view text, size_t from, Take take) const;
  void build();  // the tables of the list in tables_

  size_t literals_ = 0;  // distinct folded literals
  std::unique_ptr<Tables> tables_;
};

}  // namespace kivo
