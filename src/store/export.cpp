#include "store/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/parallel.hpp"
#include "base/pattern.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/original_texts.hpp"
#include "store/render.hpp"
#include "store/sandbox.hpp"
#include "store/token_memo.hpp"
#include "store/token_text.hpp"
#include "store/vault.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

namespace {

using Path = std::filesystem::path;

constexpr size_t kSlugChars = 60;
// The longest file name the file systems we write to accept, in bytes.
constexpr size_t kMaxFileNameBytes = 255;

// Hand-written: the rules (byte-order mark, quoting only when needed, "\n"
// line ends, a lone empty field written as "") are few and exact, and no
// installed CSV library writes exactly this.
class CsvWriter {
 public:
  // `room`: the bytes expected, reserved at once (pages never written cost
  // nothing). `first`: the text begins here, with the byte-order mark; else
  // it continues another's.
  explicit CsvWriter(size_t room, bool first = true) : record_start_(first ? 3 : 0) {
    out_.reserve(room);
    if (first) out_ = "\xEF\xBB\xBF";
  }

  void field(std::string_view text) {
    if (fields_++ > 0) out_ += ',';
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; })) {
      out_ += text;
      return;
    }
    out_ += '"';
    for (char c : text) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
  }

  void end_record() {
    // A record of bytes-free fields would read back as a blank line.
    if (out_.size() == record_start_) out_ += "\"\"";
    out_ += '\n';
    record_start_ = out_.size();
    fields_ = 0;
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  size_t record_start_;
  size_t fields_ = 0;
};

// The real values of the texts one export asks about. Each is looked up once
// per call: in the memo kept for the vault's version, else by its key in the
// vault's tokens table (or, for many texts, by one pass over that table,
// which answers and fails alike); no vault, no tokens. The memo holds only
// answers a lookup in this version of the file gave, so it changes no
// answer and no error: a text it knows cannot fail.
class TokenLookups {
 public:
  static Result<TokenLookups> open(VaultCache& cache, const Path& dataset_folder,
                                   TokenReads reads) {
    TokenLookups lookups;
    lookups.reads_ = reads;
    lookups.vault_ = vault_path(dataset_folder);
    if (!platform::entry_exists(lookups.vault_)) return lookups;
    lookups.items_ = FileItems::open(cache, lookups.vault_);
    // A quarter of the cache: room for a million tokens and their values.
    const size_t bound = cache.max_bytes() / 4;
    // A vault gone since the test above gets a memo of its own, and fails
    // below as it always did.
    lookups.memo_ =
        lookups.items_ ? token_memo(*lookups.items_, bound) : std::make_shared<TokenMemo>(bound);
    // Asked now, so that a vault without its tokens table fails the export
    // whatever its rows hold.
    auto empty = lookups.value_of("");
    if (!empty) return fail(empty.error());
    return lookups;
  }

  bool any() const { return memo_ != nullptr; }

  // Calls `met` once, on a thread of the look, as soon as it meets a text
  // cell that may hold tokens inside (see may_hold_tokens), so that what such
  // cells need is readied beside the rest of the look. Before the first
  // block is handed over.
  void on_free_text(std::function<void()> met) { look_->on_free_text = std::move(met); }

  // Hands `block` of the result over to the first look at the text cells
  // (see look_up_cells) while the query's rows are still arriving: parts on
  // threads of their own look at each block handed over, so that the look
  // overlaps the query instead of following it. Called on the query's
  // thread, in block order; the block must outlive this object.
  void block_sealed(const PackedResult::Block& block) {
    if (!any()) return;
    if (!look_->running.valid()) {
      const size_t parts = vault_parts_for(size_t{1} << 16);
      // Room for the texts of a result of the first block's kind up to the
      // row cap, within a bound.
      const size_t rows = std::max<uint64_t>(block.rows, 1);
      start_look(parts, std::min<size_t>(block.texts * (kExportRowCap / rows + 1) / parts,
                                         size_t{1} << 21));
      Look* look = look_.get();
      const TokenMemo* memo = memo_.get();
      look->running = run_beside([look, memo] {
        run_in_parallel(look->parts.size(),
                        [&](size_t part) { look_at_blocks(*look, *memo, part); });
      });
    }
    hand_over(block);
  }

  // Looks up every distinct text cell of `result` as a whole, those the
  // memo does not know in byte order: neighbouring tokens share the pages of
  // the tokens table's key, so one sorted pass costs far less than the same
  // lookups in row order, and the first failing text is the one a pass over
  // every text would meet first. Afterwards answer(block_places(b)[i]) is
  // the answer for the i-th text cell of block b, row by row.
  Result<> look_up_cells(const PackedResult& result) {
    if (!any()) return {};
    // The text cells are shared among parts by their text, so that a text
    // is deduped by one part alone. The parts run at once: beside the query
    // when it handed blocks over as they were sealed (a result of two or
    // more blocks), else here; for a small result they are one.
    const bool running = look_->running.valid();
    if (!running) {
      uint64_t texts = 0;
      for (const PackedResult::Block& block : result.blocks) texts += block.texts;
      const size_t parts = vault_parts_for(result.rows * result.columns.size());
      start_look(parts, texts / parts);
    }
    for (size_t b = block_places_.size(); b < result.blocks.size(); ++b)
      hand_over(result.blocks[b]);
    close_look();
    if (running) {
      look_->running.get();
    } else {
      const TokenMemo& memo = *memo_;
      run_in_parallel(look_->parts.size(),
                      [&](size_t part) { look_at_blocks(*look_, memo, part); });
    }
    const std::vector<Unknown>& unknown = look_->parts;
    // The answers of a part's texts follow those of the parts before it.
    size_t total = 0;
    for (size_t part = 0; part < unknown.size(); ++part) {
      part_first_[part] = total;
      total += unknown[part].sorted.size();
    }
    // The memo will learn the answers of many texts: its room for them is
    // made beside their lookups (fresh memory is slow to touch).
    std::future<void> room;
    if (total >= kRoomAhead && items_ && items_->may_keep()) {
      room = run_beside([memo = memo_, count = total] { memo->reserve(count); });
    }
    const std::span<const VaultReader::Numbered> order = merge_sorted_parts(total);
    std::vector<TokenMemo::Answer>& answers = text_answers_;
    answers.resize(order.size());
    auto passed = look_up_in_one_pass(order, answers);
    if (!passed) return fail(passed.error());
    if (!*passed) {
      if (auto searched = search_each(order, answers); !searched) return fail(searched.error());
    }
    passed_order_ = order;
    cells_learned_ = std::move(learned_);
    learned_.clear();
    return {};
  }

  // Where the answers for the text cells of block `b` of the result given
  // to look_up_cells are, in order; answer() finds them.
  const uint32_t* block_places(size_t b) const { return block_places_[b]; }
  const TokenMemo::Answer& answer(uint32_t place) const {
    static constexpr TokenMemo::Answer kNone;
    if (place == kNoToken) return kNone;
    const size_t part = place >> kPartShift;
    const uint32_t index = place & (kHit - 1);
    return (place & kHit) != 0 ? look_->parts[part].hits[index]
                               : text_answers_[part_first_[part] + index];
  }

  TokenLookups() = default;
  TokenLookups(TokenLookups&&) = default;
  TokenLookups& operator=(TokenLookups&&) = default;
  // The look's threads end before the blocks they read may go.
  ~TokenLookups() {
    if (look_ && look_->running.valid()) {
      close_look();
      look_->running.wait();
    }
  }

  // The real value of the token `text`, or nothing when it is none. `text`
  // must outlive this object.
  Result<std::optional<std::string_view>> value_of(std::string_view text) {
    auto asked = asked_.find(text);
    if (asked == asked_.end()) {
      std::optional<TokenMemo::Answer> answer = memo_->read().find(text);
      if (!answer) {
        auto looked_up = look_up(text);
        if (!looked_up) return fail(looked_up.error());
        answer = *looked_up;
      }
      asked = asked_.emplace(text, *answer).first;
    }
    if (!asked->second.token) return std::nullopt;
    return asked->second.value;
  }

  // Hands what this export looked up to the memo, when the vault is still
  // the version the memo belongs to. What the pass or the searches answered
  // for the cells is listed only here, off the export's way. Reads only the
  // result and what the lookups keep, so it may run beside the writing of
  // the file.
  void keep_learned() {
    if (!items_ || !items_->may_keep()) return;
    memo_->add(cells_learned_);
    memo_->add(
        passed_order_.size(),
        [&](size_t i) {
          return TokenMemo::Learned{passed_order_[i].first, text_answers_[passed_order_[i].second]};
        },
        [&](size_t i) { return text_hash(passed_order_[i].second); });
    memo_->add(learned_);
  }

 private:
  // The part (of `parts`) that looks at `text`: a mix of its length and
  // last eight bytes, where texts such as tokens differ, far cheaper than
  // the full hash that each part would otherwise compute for every cell.
  static size_t part_of(std::string_view text, size_t parts) {
    const size_t n = std::min<size_t>(text.size(), 8);
    uint64_t tail = 0;
    if (n > 0) std::memcpy(&tail, text.data() + text.size() - n, n);
    return static_cast<size_t>(((tail ^ text.size()) * 0x9E3779B97F4A7C15) >> 32) % parts;
  }

  // The hash the first look took of the text of place `place` in
  // text_answers_.
  uint64_t text_hash(uint32_t place) const {
    size_t part = look_->parts.size() - 1;
    while (place < part_first_[part]) --part;
    return look_->parts[part].hashes[place - part_first_[part]];
  }

  // A text beside its place and its first bytes read as numbers: most
  // comparisons of a sort or a merge then read no text, which lies all over
  // the result's memory.
  struct Keyed {
    std::array<uint64_t, 2> first;
    std::string_view text;
    uint32_t place;
    bool operator<(const Keyed& other) const {
      return first != other.first ? first < other.first : text < other.text;
    }
    // The first 16 bytes of `text`, zeros past its end, as two big-endian
    // numbers: where they differ they order two texts as their bytes do.
    static std::array<uint64_t, 2> first_bytes(std::string_view text) {
      std::array<unsigned char, 16> bytes{};
      if (!text.empty())
        std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
      std::array<uint64_t, 2> out{};
      for (size_t i = 0; i < bytes.size(); ++i) out[i / 8] = out[i / 8] << 8 | bytes[i];
      return out;
    }
  };

  // The texts of one part of the text cells that the memo does not know,
  // and the memo's answers for its other cells.
  struct Unknown {
    std::vector<std::string_view> texts;  // distinct, in order of first cell
    std::vector<uint64_t> hashes;         // TokenMemo::hash of each of texts
    TextIndex index;                      // of texts
    std::vector<TokenMemo::Answer> hits;  // one per cell the memo answered
    // Once the look has ended: each text beside its place in texts, in
    // byte order (texts and index are then let go).
    std::vector<Keyed> sorted;
  };

  // A text cell's place (4 bytes; a cell costs no more fresh memory than
  // that): its part in the top bits, then whether the memo answered it, and
  // its index in the part's hits, else in its texts. 29 bits of index are
  // room for the row cap times SQLite's most columns (2,000).
  static constexpr unsigned kPartShift = 30;  // vault_parts_for gives at most 4
  static constexpr uint32_t kHit = uint32_t{1} << 29;
  // The place of a text that has no token's form, so no vault knows it:
  // beyond every index the row cap allows.
  static constexpr uint32_t kNoToken = UINT32_MAX;
  static uint32_t place(size_t part, uint32_t hit, size_t index) {
    return static_cast<uint32_t>(part << kPartShift) | hit | static_cast<uint32_t>(index);
  }

  // A block handed over to the first look, with the memory for its cells'
  // places (one per text cell).
  struct Handed {
    const PackedResult::Block* block = nullptr;
    uint32_t* places = nullptr;
  };

  // The first look's blocks, handed over in order, and its parts.
  struct Look {
    std::mutex mutex;
    std::condition_variable more;
    std::vector<Handed> blocks;  // under mutex
    bool closed = false;         // under mutex: no more blocks
    std::vector<Unknown> parts;
    size_t room = 0;            // per part
    std::future<void> running;  // the parts, when they run beside the query
    // Called once, by the part that first meets a cell that may be
    // rewritten free text.
    std::function<void()> on_free_text;
    std::atomic<bool> free_text_met{false};
  };

  // Sets the look's parts up; before any of them runs.
  void start_look(size_t parts, size_t room) {
    look_->parts.resize(std::min(parts, part_first_.size()));
    look_->room = room + 1024;
  }

  // Hands `block` over to the look, with memory for its places (taken
  // here, written by the parts).
  void hand_over(const PackedResult::Block& block) {
    block_memory_.push_back(
        platform::allocate_large(std::max<size_t>(block.texts, 1) * sizeof(uint32_t)));
    block_places_.push_back(static_cast<uint32_t*>(block_memory_.back().get()));
    {
      std::lock_guard lock(look_->mutex);
      look_->blocks.push_back({&block, block_places_.back()});
    }
    look_->more.notify_all();
  }

  void close_look() {
    {
      std::lock_guard lock(look_->mutex);
      look_->closed = true;
    }
    look_->more.notify_all();
  }

  // Part `part` of the look: looks at every block handed over, in order,
  // until the look is closed. Reads only the blocks and the memo.
  static void look_at_blocks(Look& look, const TokenMemo& memo, size_t part) {
    Unknown& out = look.parts[part];
    // Room at once: pages never written cost nothing, and growth would copy.
    out.texts.reserve(look.room);
    out.hits.reserve(look.room);
    for (size_t next = 0;; ++next) {
      Handed handed;
      {
        std::unique_lock lock(look.mutex);
        look.more.wait(lock, [&] { return next < look.blocks.size() || look.closed; });
        if (next == look.blocks.size()) break;
        handed = look.blocks[next];
      }
      // Held per block: other exports' additions to the memo come between.
      first_look(look, handed, memo.read(), part, out);
    }
    // The texts are distinct: the order is total.
    out.index = TextIndex();  // its memory serves what follows
    out.sorted.reserve(out.texts.size());
    for (std::string_view text : out.texts) {
      out.sorted.push_back(
          {Keyed::first_bytes(text), text, static_cast<uint32_t>(out.sorted.size())});
    }
    out.texts = {};
    std::sort(out.sorted.begin(), out.sorted.end());
  }

  // The parts' sorted texts merged into one byte order, each beside its
  // place in text_answers_ (part_first_ set). The merge runs in ranges of
  // texts at once, cut at texts of the largest part, each range written
  // by its own thread into its own stretch of the order.
  std::span<const VaultReader::Numbered> merge_sorted_parts(size_t total) {
    const std::vector<Unknown>& lists = look_->parts;
    order_memory_ =
        platform::allocate_large(std::max<size_t>(total, 1) * sizeof(VaultReader::Numbered));
    auto* order = static_cast<VaultReader::Numbered*>(order_memory_.get());
    const std::vector<Keyed>* largest = &lists[0].sorted;
    for (const Unknown& list : lists) {
      if (list.sorted.size() > largest->size()) largest = &list.sorted;
    }
    const size_t ranges = vault_parts_for(total);
    // Where each range begins in each list; a range's texts come before the
    // cut text of the next.
    std::vector<std::vector<size_t>> starts(ranges + 1, std::vector<size_t>(lists.size()));
    std::vector<size_t> written(ranges + 1);  // in the order, before each range
    for (size_t range = 1; range <= ranges; ++range) {
      for (size_t l = 0; l < lists.size(); ++l) {
        const std::vector<Keyed>& list = lists[l].sorted;
        if (range == ranges) {
          starts[range][l] = list.size();
        } else {
          const Keyed& cut = (*largest)[largest->size() * range / ranges];
          starts[range][l] =
              static_cast<size_t>(std::lower_bound(list.begin(), list.end(), cut) - list.begin());
        }
        written[range] += starts[range][l];
      }
    }
    run_in_parallel(ranges, [&](size_t range) {
      std::vector<size_t> at = starts[range];
      const std::vector<size_t>& end = starts[range + 1];
      for (size_t out = written[range]; out < written[range + 1]; ++out) {
        size_t least = lists.size();
        for (size_t l = 0; l < lists.size(); ++l) {
          if (at[l] < end[l] &&
              (least == lists.size() || lists[l].sorted[at[l]] < lists[least].sorted[at[least]])) {
            least = l;
          }
        }
        const Keyed& next = lists[least].sorted[at[least]++];
        std::construct_at(order + out, next.text,
                          static_cast<uint32_t>(part_first_[least] + next.place));
      }
    });
    return {order, total};
  }

  // Gives each text cell of the handed block whose text falls to `part`
  // (of `parts`) its place: the memo's answer, or the text in `out`'s list
  // of those it does not know. Parts run at once: each writes only its own
  // cells' places.
  static void first_look(Look& look, const Handed& handed, const TokenMemo::Reading& memo,
                         size_t part, Unknown& out) {
    const size_t parts = look.parts.size();
    // Texts are taken in batches: the memo's slots and records of a batch
    // are fetched from memory together, then looked at.
    constexpr size_t kBatch = TokenMemo::kBatch;
    std::array<std::string_view, kBatch> batch;
    std::array<uint64_t, kBatch> hashes{};
    std::array<uint32_t, kBatch> numbers{};  // of the text cells in the block
    size_t held = 0;
    auto take_batch = [&] {
      for (size_t i = 0; i < held; ++i) memo.prefetch_slot(hashes[i]);
      for (size_t i = 0; i < held; ++i) memo.prefetch_record(hashes[i]);
      for (size_t i = 0; i < held; ++i) {
        if (const std::optional<TokenMemo::Answer> known = memo.find(batch[i], hashes[i])) {
          handed.places[numbers[i]] = place(part, kHit, out.hits.size());
          out.hits.push_back(*known);
          continue;
        }
        auto at = out.index.find(hashes[i], [&](uint32_t n) { return out.texts[n] == batch[i]; });
        if (!at) {
          at = static_cast<uint32_t>(out.texts.size());
          out.index.insert(hashes[i], *at);
          out.texts.push_back(batch[i]);
          out.hashes.push_back(hashes[i]);
        }
        handed.places[numbers[i]] = place(part, 0, *at);
      }
      held = 0;
    };
    const std::string& cells = handed.block->cells;
    uint32_t number = 0;
    for (size_t at = 0; at < cells.size();) {
      const std::optional<CellView> cell = unpack_cell(cells, at);
      if (!cell) break;  // never: the result was checked as it arrived
      const auto* text = std::get_if<std::string_view>(&*cell);
      if (!text) continue;
      if (parts > 1 && part_of(*text, parts) != part) {
        ++number;
        continue;
      }
      // Free text (notes, a document's body) is never a token as a whole:
      // it is neither hashed, kept nor looked up.
      if (!is_token(*text)) {
        handed.places[number++] = kNoToken;
        if (look.on_free_text && !look.free_text_met.load(std::memory_order_relaxed) &&
            text->find('_') != std::string_view::npos && !look.free_text_met.exchange(true)) {
          look.on_free_text();
        }
        continue;
      }
      batch[held] = *text;
      hashes[held] = TokenMemo::hash(*text);
      numbers[held] = number++;
      if (++held == kBatch) take_batch();
    }
    take_batch();
  }

  // From this many texts to look up, the memo's room is made ahead.
  static constexpr size_t kRoomAhead = size_t{1} << 16;

  // The pass is taken when the texts are at least this share of the tokens
  // table's rows. Measured on a vault of 1.2 million tokens: a search about
  // 2 us, a row of the pass 0.3-0.45 us, so the pass pays from about a
  // sixth of the rows; taken from a quarter.
  static constexpr uint64_t kRowsPerSearch = 4;
  // The pass steps SQLite through its rows one at a time, on a reader per
  // part, so it takes up to eight parts (one per processor) where other
  // work in parts takes four: on eight processors it takes a third less.
  static constexpr size_t kPassParts = 8;

  Result<> open_reader() {
    if (reader_) return {};
    auto opened = VaultReader::open(vault_);
    if (!opened) return fail(opened.error());
    reader_.emplace(std::move(*opened));
    return {};
  }

  // Answers the texts of `order` (in byte order, each beside its place in
  // `answers`) by one pass over the vault's tokens table, when they are many
  // enough and the vault allows it: true when it did, false to leave them
  // to the searches. A damaged value fails as its search would, and the
  // first in byte order is the one reported.
  Result<bool> look_up_in_one_pass(std::span<const VaultReader::Numbered> order,
                                   std::vector<TokenMemo::Answer>& answers) {
    if (order.empty() || reads_ == TokenReads::kSearches) return false;
    if (auto opened = open_reader(); !opened) return fail(opened.error());
    if (reads_ == TokenReads::kAuto) {
      auto rows = reader_->token_rows_bound();
      // A failing count leaves the searches to report what is wrong.
      if (!rows || order.size() * kRowsPerSearch < static_cast<uint64_t>(*rows)) return false;
    }
    // Many texts are read in parts at once, one reader of this version of
    // the file each, every part keeping its values in an arena of its own.
    std::vector<VaultReader> more;
    if (const size_t parts = vault_parts_for(order.size(), kPassParts); parts > 1 && items_) {
      if (auto opened = more_vault_readers(*items_, parts - 1)) more = std::move(*opened);
    }
    std::vector<VaultReader*> readers{&*reader_};
    std::vector<TextArena> part_values;
    for (VaultReader& reader : more) {
      readers.push_back(&reader);
      part_values.emplace_back(kFirstValues, kLargestValues);
    }
    auto passed = VaultReader::token_values(
        readers, order, [&](size_t part, uint32_t place, std::string_view value) {
          answers[place] = {true, keep(part == 0 ? values_ : part_values[part - 1], value)};
        });
    for (TextArena& values : part_values) values_.absorb(std::move(values));
    if (!passed) return false;
    if (!*passed) return fail(passed->error());
    return true;
  }

  // Answers the texts of `order` (in byte order, each beside its place in
  // `answers`) by a search each. Many are searched in ranges of that order
  // at once, a reader of this version of the file each, every range keeping
  // its values in an arena of its own; a range stops at its first failing
  // text, and the failure reported is that of the first range that met one,
  // so the first in byte order, as one search after another meets it.
  Result<> search_each(std::span<const VaultReader::Numbered> order,
                       std::vector<TokenMemo::Answer>& answers) {
    if (order.empty()) return {};
    if (auto opened = open_reader(); !opened) return fail(opened.error());
    std::vector<VaultReader> more;
    if (const size_t parts = vault_parts_for(order.size(), kPassParts); parts > 1 && items_) {
      if (auto opened = more_vault_readers(*items_, parts - 1)) more = std::move(*opened);
    }
    const size_t parts = more.size() + 1;
    std::vector<TextArena> part_values;
    for (size_t part = 1; part < parts; ++part)
      part_values.emplace_back(kFirstValues, kLargestValues);
    std::vector<Result<>> searched(parts);
    run_in_parallel(parts, [&](size_t part) {
      VaultReader& reader = part == 0 ? *reader_ : more[part - 1];
      TextArena& values = part == 0 ? values_ : part_values[part - 1];
      for (size_t i = order.size() * part / parts; i < order.size() * (part + 1) / parts; ++i) {
        auto value = reader.token_value_view(order[i].first);
        if (!value) {
          searched[part] = fail(value.error());
          return;
        }
        answers[order[i].second] =
            *value ? TokenMemo::Answer{true, keep(values, **value)} : TokenMemo::Answer{};
      }
    });
    for (TextArena& values : part_values) values_.absorb(std::move(values));
    for (Result<>& part : searched) {
      if (!part) return fail(part.error());
    }
    return {};
  }

  // A copy of `value` read from the file, kept in `values` for the call's life.
  static std::string_view keep(TextArena& values, std::string_view value) {
    char* held = value.empty() ? nullptr : values.reserve(value.size());
    if (held != nullptr) std::memcpy(held, value.data(), value.size());
    return {held, value.size()};
  }

  // Looks `text` up in the vault file itself.
  Result<TokenMemo::Answer> look_up(std::string_view text) {
    if (auto opened = open_reader(); !opened) return fail(opened.error());
    auto value = reader_->token_value_view(text);
    if (!value) return fail(value.error());
    TokenMemo::Answer answer;
    if (*value) answer = {true, keep(values_, **value)};
    learned_.push_back({text, answer});
    return answer;
  }

  Path vault_;
  TokenReads reads_ = TokenReads::kAuto;
  std::optional<FileItems> items_;
  std::shared_ptr<TokenMemo> memo_;  // null without a vault
  std::optional<VaultReader> reader_;
  static constexpr size_t kFirstValues = size_t{64} << 10;
  static constexpr size_t kLargestValues = size_t{2} << 20;
  TextArena values_{kFirstValues, kLargestValues};  // read by this call, never moved
  std::vector<TokenMemo::Learned> learned_;         // views into the result and the values
  std::vector<TokenMemo::Learned> cells_learned_;   // what was searched before the cells
  // The answers of the texts the memo did not know, part after part
  // (part_first_), and those texts in byte order, each beside its place in
  // text_answers_, once the pass or the searches answered them.
  std::vector<TokenMemo::Answer> text_answers_;
  std::array<size_t, 4> part_first_{};
  platform::LargeMemory order_memory_;  // of the texts in byte order
  std::span<const VaultReader::Numbered> passed_order_;
  std::unique_ptr<Look> look_ = std::make_unique<Look>();
  // Per block handed over: its cells' places (in block_memory_).
  std::vector<platform::LargeMemory> block_memory_;
  std::vector<uint32_t*> block_places_;
  // Keyed by views into the query result (or literals), which outlive the
  // lookups of one export.
  std::unordered_map<std::string_view, TokenMemo::Answer> asked_;
};

// True when a text cell that is no token as a whole may hold tokens, which
// with_real_values_inside() then looks for.
bool may_hold_tokens(std::string_view text) {
  return text.find('_') != std::string_view::npos && !is_token(text);
}

// `text`, which is no token as a whole, with every token in it replaced by
// its real value; nothing when it holds none. A match is a maximal word of
// the token's shape, so "name_3_4" is looked up whole and stays unless it
// is a token itself.
Result<std::optional<std::string>> with_real_values_inside(std::string_view text,
                                                           TokenLookups& tokens) {
  if (!may_hold_tokens(text)) return std::nullopt;
  auto subject = Subject::check(text);
  if (!subject) return fail(subject.error());
  auto matches = token_pattern().find_all(*subject);
  if (!matches) return fail(matches.error());
  std::string out;
  size_t done = 0;
  for (const Match& match : *matches) {
    auto token = tokens.value_of(text.substr(match.start(), match.end() - match.start()));
    if (!token) return fail(token.error());
    if (!*token) continue;
    out.append(text.substr(done, match.start() - done));
    out += **token;
    done = match.end();
  }
  if (done == 0) return std::nullopt;
  out.append(text.substr(done));
  return out;
}

// The free-text cells of a result (texts that are no token as a whole but
// may hold one), counted in the result's order, each with the text it is
// written as; equal texts are looked at once.
struct FreeTextCells {
  std::vector<std::string_view> texts;  // distinct, in order of first cell
  // Per text: the one original that stands behind it, else its tokens put
  // back (in `replaced`), else nothing: written as it is.
  std::vector<std::optional<std::string_view>> written;
  OriginalTexts::Found found;          // the originals' texts
  std::deque<std::string> replaced;    // texts with their tokens put back
  std::vector<uint32_t> text_of_cell;  // per cell, its text's place in texts
  std::vector<size_t> block_first;     // per block, the number of its first cell

  // What cell `cell` is written as, when not as it is.
  const std::optional<std::string_view>* find(size_t cell) const {
    if (cell >= text_of_cell.size()) return nullptr;
    const std::optional<std::string_view>& text = written[text_of_cell[cell]];
    return text ? &text : nullptr;
  }
};

// Writes the records of the blocks [first, end) of `result`, its tokens put
// back (look_up_cells ran on it) and its free-text cells written as `cells`
// has them.
Result<> csv_rows(const PackedResult& result, TokenLookups& tokens, size_t first, size_t end,
                  const FreeTextCells& cells, CsvWriter& csv) {
  for (size_t b = first; b < end; ++b) {
    const PackedResult::Block& block = result.blocks[b];
    const uint32_t* places = tokens.any() ? tokens.block_places(b) : nullptr;
    // The number of the block's first free-text cell.
    size_t free_text = cells.block_first.empty() ? 0 : cells.block_first[b];
    size_t at = 0;
    for (uint64_t row = 0; row < block.rows; ++row) {
      for (size_t column = 0; column < result.columns.size(); ++column) {
        const std::optional<CellView> cell = unpack_cell(block.cells, at);
        if (!cell) return fail("the query's result ended early");  // never: checked as it arrived
        const auto* text = std::get_if<std::string_view>(&*cell);
        if (!text) {
          csv.field(std::holds_alternative<std::monostate>(*cell) ? std::string()
                                                                  : cell_to_text(*cell));
          continue;
        }
        if (!tokens.any()) {
          csv.field(*text);
          continue;
        }
        if (const TokenMemo::Answer& whole = tokens.answer(*places++); whole.token) {
          csv.field(whole.value);
          continue;
        }
        if (!may_hold_tokens(*text)) {
          csv.field(*text);
          continue;
        }
        const auto* written = cells.find(free_text++);
        csv.field(written ? **written : *text);
      }
      csv.end_record();
    }
  }
  return {};
}

// The bytes of the blocks [first, end) of `result`.
size_t packed_bytes(const PackedResult& result, size_t first, size_t end) {
  size_t bytes = 0;
  for (size_t b = first; b < end; ++b) bytes += result.blocks[b].cells.size();
  return bytes;
}

// The free-text cells of `result`, each text with the one original that
// stands behind it, where the build wrote it as it stands. Needs none of
// the result's tokens looked up, so it may run beside their lookups. The
// blocks are read in parts at once, each cell's text hashed once: for the
// table that dedupes the texts and for the index of originals.
FreeTextCells free_text_cells(const PackedResult& result, const TokenLookups& tokens,
                              const std::function<std::optional<OriginalTexts>()>& open_originals) {
  FreeTextCells out;
  if (!tokens.any()) return out;
  struct Cell {
    std::string_view text;
    uint64_t hash;
  };
  const size_t blocks = result.blocks.size();
  const size_t parts =
      std::max<size_t>(std::min(vault_parts_for(result.rows * result.columns.size()), blocks), 1);
  std::vector<std::vector<Cell>> part_cells(parts);
  std::vector<size_t> block_cells(blocks);
  run_in_parallel(parts, [&](size_t part) {
    for (size_t b = blocks * part / parts; b < blocks * (part + 1) / parts; ++b) {
      const PackedResult::Block& block = result.blocks[b];
      const size_t before = part_cells[part].size();
      for (size_t at = 0; at < block.cells.size();) {
        const std::optional<CellView> cell = unpack_cell(block.cells, at);
        if (!cell) break;  // never: checked as it arrived
        const auto* text = std::get_if<std::string_view>(&*cell);
        // A text that is a token as a whole may hold none inside.
        if (!text || !may_hold_tokens(*text)) continue;
        part_cells[part].push_back({*text, RewrittenIndex::hash(*text)});
      }
      block_cells[b] = part_cells[part].size() - before;
    }
  });
  std::vector<uint64_t> hashes;
  TextIndex distinct;
  for (const std::vector<Cell>& cells : part_cells) {
    for (const Cell& cell : cells) {
      auto at = distinct.find(cell.hash, [&](uint32_t n) { return out.texts[n] == cell.text; });
      if (!at) {
        at = static_cast<uint32_t>(out.texts.size());
        distinct.insert(cell.hash, *at);
        out.texts.push_back(cell.text);
        hashes.push_back(cell.hash);
      }
      out.text_of_cell.push_back(*at);
    }
  }
  if (out.texts.empty()) return FreeTextCells();
  out.block_first.resize(blocks);
  for (size_t b = 1; b < blocks; ++b) {
    out.block_first[b] = out.block_first[b - 1] + block_cells[b - 1];
  }
  if (std::optional<OriginalTexts> originals = open_originals()) {
    out.found = originals->originals_of(out.texts, hashes);
    out.written = std::move(out.found.originals);
  }
  out.written.resize(out.texts.size());
  return out;
}

// Puts back the tokens inside each text of `cells` that has no original
// (look_up_cells ran), text after text in the order of their first cells,
// so that those lookups (and the first of their errors) come in row order.
Result<> put_back_tokens_inside(FreeTextCells& cells, TokenLookups& tokens) {
  for (size_t i = 0; i < cells.texts.size(); ++i) {
    if (cells.written[i]) continue;
    auto replaced = with_real_values_inside(cells.texts[i], tokens);
    if (!replaced) return fail(replaced.error());
    if (*replaced) cells.written[i] = cells.replaced.emplace_back(std::move(**replaced));
  }
  return {};
}

// The CSV text of `result`, its tokens put back (look_up_cells ran on it)
// and its free-text cells written as `cells` has them, in pieces to be
// written one after another: a large result in parts at once, a run of its
// blocks each.
Result<std::vector<std::string>> csv_text(const PackedResult& result, TokenLookups& tokens,
                                          const FreeTextCells& cells) {
  auto header = [&](CsvWriter& csv) {
    for (const std::string& name : result.columns) csv.field(name);
    csv.end_record();
  };
  const size_t blocks = result.blocks.size();
  const size_t parts =
      std::max<size_t>(std::min(vault_parts_for(result.rows * result.columns.size()), blocks), 1);
  // The first block of each part.
  std::vector<size_t> first(parts + 1);
  for (size_t part = 0; part <= parts; ++part) first[part] = blocks * part / parts;
  std::vector<std::string> pieces(parts);
  std::vector<Result<>> written(parts);
  run_in_parallel(parts, [&](size_t part) {
    // Real values run longer than their tokens; twice the cells is roomy.
    CsvWriter csv(2 * packed_bytes(result, first[part], first[part + 1]) + 4096, part == 0);
    if (part == 0) header(csv);
    written[part] = csv_rows(result, tokens, first[part], first[part + 1], cells, csv);
    pieces[part] = csv.take();
  });
  for (const Result<>& part : written) {
    if (!part) return fail(part.error());  // never: checked as it arrived
  }
  return pieces;
}

// The last named component of the folder ("a/b/" names "b"); empty when
// there is none ("/", or a path ending in "..").
Path folder_name(const Path& folder) {
  Path last;
  for (const Path& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  return last == ".." ? Path() : last;
}

// `text` cut to at most `max_bytes` bytes at a character boundary.
std::string_view cut_to_bytes(std::string_view text, size_t max_bytes) {
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    utf8::next(text, i);
    if (i > max_bytes) break;
    end = i;
  }
  return text.substr(0, end);
}

// "{stamp}-{slug}{suffix}.csv", the slug shortened further when the name
// would pass the file system's limit.
std::string file_name(std::string_view stamp, std::string_view slug, std::string_view suffix) {
  size_t fixed = stamp.size() + 1 + suffix.size() + 4;
  size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
  return fmt::format("{}-{}{}.csv", stamp, cut_to_bytes(slug, room), suffix);
}

// Writes the pieces of `content`, one after another, under the first free
// name of "-2", "-3" ... so that no export replaces another; a file whose
// writing fails is removed again.
Result<Path> write_new_file(const Path& folder, std::string_view stamp, std::string_view slug,
                            std::span<const std::string> content) {
  for (uint64_t n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : fmt::format("-{}", n);
    Path path = folder / file_name(stamp, slug, suffix);
    // Claiming the name empty first tells a file of ours from another's.
    bool exists = false;
    auto claimed = platform::create_new_file(path, "", &exists);
    if (!claimed) {
      if (exists) continue;
      return fail(claimed.error());
    }
    Result<> written;
    for (size_t i = 0; i < content.size() && written; ++i) {
      written = i == 0 ? platform::write_file(path, content[i])
                       : platform::append_to_file(path, content[i]);
    }
    if (!written) {
      (void)platform::remove_file(path);
      return fail(written.error());
    }
    return path;
  }
}

}  // namespace

std::string title_slug(std::string_view title) {
  std::string slug;
  size_t chars = 0;
  bool dash = false;  // a run of other characters lies between two kept ones
  for (size_t i = 0; i < title.size() && chars < kSlugChars;) {
    size_t start = i;
    if (!unicode::is_alphanumeric(utf8::next(title, i))) {
      dash = !slug.empty();
      continue;
    }
    if (dash) {
      slug += '-';
      dash = false;
      if (++chars == kSlugChars) break;
    }
    slug.append(title.substr(start, i - start));
    ++chars;
  }
  return slug.empty() ? "result" : slug;
}

std::string serialize_export_record(const ExportRecord& record) {
  nlohmann::ordered_json line;
  line["time"] = record.time;
  line["dataset"] = record.dataset;
  line["title"] = record.title;
  line["file"] = record.file;
  line["rows"] = record.rows;
  line["columns"] = record.columns;
  line["truncated"] = record.truncated;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ExportRecord> export_query(const std::filesystem::path& dataset_folder, std::string_view sql,
                                  std::string_view title) {
  return export_query(shared_vault_cache(), dataset_folder, sql, title);
}

Result<ExportRecord> export_query(VaultCache& cache, const std::filesystem::path& dataset_folder,
                                  std::string_view sql, std::string_view title, TokenReads reads) {
  // The lookups are readied first, so that they look at the rows as they
  // arrive; a failing query still wins over a failing vault. They end (and
  // their threads with them) before the result they read goes.
  PackedResult result;
  // The index of original texts (built on first need) is readied beside the
  // query and the lookups once the result shows rewritten free text, by the
  // look or by whoever asks for it first; it ends before the result goes.
  std::once_flag index_started;
  std::future<std::optional<OriginalTexts>> originals;
  auto start_index = [&] {
    std::call_once(index_started, [&] {
      originals = run_beside(
          [&cache, &dataset_folder] { return OriginalTexts::open(cache, dataset_folder); });
    });
  };
  auto tokens = TokenLookups::open(cache, dataset_folder, reads);
  if (tokens) tokens->on_free_text(start_index);
  PackedResult::Sealed sealed;
  if (tokens) sealed = [&](const PackedResult::Block& block) { tokens->block_sealed(block); };
  auto ran = run_query_packed(replica_path(dataset_folder), sql, kExportRowCap, kExportSeconds,
                              result, sealed);
  if (!ran) return fail(ran.error());
  if (!tokens) return fail(tokens.error());
  // One instant for the file name and the record.
  auto now = std::chrono::system_clock::now();
  Path dataset = folder_name(dataset_folder);
  Path folder = exports_folder() / dataset;
  if (auto made = platform::make_folders(folder); !made) return fail(made.error());

  // The originals of the free-text cells are found beside the lookups of
  // the tokens, which they need none of.
  std::optional<Result<>> looked_up;
  FreeTextCells cells;
  run_in_parallel(2, [&](size_t part) {
    if (part == 0) {
      looked_up = tokens->look_up_cells(result);
      return;
    }
    cells = free_text_cells(result, *tokens, [&] {
      start_index();
      return originals.get();
    });
  });
  if (!*looked_up) return fail(looked_up->error());
  if (auto put_back = put_back_tokens_inside(cells, *tokens); !put_back) {
    return fail(put_back.error());
  }
  // The CSV is written first, on every processor it can take; the memo
  // learns what was looked up beside the writing of the file. Both end
  // before the result and the lookups they read go.
  auto content = csv_text(result, *tokens, cells);
  std::optional<Result<Path>> path;
  run_in_parallel(2, [&](size_t part) {
    if (part == 1) {
      tokens->keep_learned();
      return;
    }
    if (content) {
      path = write_new_file(folder, platform::local_time("%Y-%m-%d_%H%M%S", now), title_slug(title),
                            *content);
    }
  });
  if (!content) return fail(content.error());
  if (!*path) return fail(path->error());

  ExportRecord record{
      .time = platform::local_time("%Y-%m-%d %H:%M:%S", now),
      .dataset = utf8::lossy(dataset.string()),
      .title = std::string(title),
      .file = utf8::lossy((*path)->string()),
      .columns = std::move(result.columns),
      .rows = result.rows,
      .truncated = result.truncated,
  };
  auto logged = platform::append_to_file(exports_folder() / "index.jsonl",
                                         serialize_export_record(record) + "\n");
  if (!logged) return fail(logged.error());
  return record;
}

}  // namespace kivo::store
