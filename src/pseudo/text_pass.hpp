// The free-text pass of a preparation: identifiers inside the cells of the
// free-text columns replaced by tokens of the build's registry. Each cell is
// searched with what its row knows (its own identifier values, the values of
// linked rows, values that ever stood in one row with those, and the values
// behind the e-mail addresses it holds), with every distinctive identifier
// value of the dataset that stands in it as whole words (five characters or
// more, and two words or a digit), with the scanner's rules, the model's
// findings where a model is loaded and, in document columns, labelled values
// and dates; then values found in one cell are replaced in all the others.
// It reads the original database and writes the working copy, inside the
// transaction its caller holds open (it neither commits nor closes); a cell
// is written as soon as it is rewritten, and the free-text columns are read
// back from the working copy for the values found in later cells: texts are
// held a batch of rows at a time. The co-occurrence lists' queries are
// prepared in every build (and run only where free text is rewritten), so a
// table whose identifier rows cannot be read fails unprotected builds too.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "pseudo/tokens.hpp"
#include "store/meta.hpp"

namespace kivo::pseudo {

struct TextPassResult {
  uint64_t text_replacements = 0;  // stretches of text replaced by tokens
  bool text_model = false;         // the identifier model was loaded
  bool operator==(const TextPassResult&) const = default;
};

// An empty `text_columns` list changes nothing, loads no model and neither
// reads nor changes the registry. A table
// with free text whose rows cannot be read (its row query does not prepare,
// or its columns named rowid, oid and _rowid_ hide the row id) fails the
// pass with an error naming the table. `tokens_complete`, where given, is
// called once the pass will add no more tokens to the registry (before the
// known-value pass), where there are text columns.
Result<TextPassResult> run_text_pass(sql::Database& original, sql::Database& working_copy,
                                     const store::Meta& meta,
                                     const std::vector<store::Column>& text_columns,
                                     TokenRegistry& registry,
                                     const std::function<void()>& tokens_complete = {});

}  // namespace kivo::pseudo
