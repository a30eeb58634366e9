// The free-text pass of a preparation: identifiers inside the cells of the
// free-text columns replaced by tokens of the build's registry. It reads only
// the original database and writes only the working copy, inside the
// transaction its caller holds open (it neither commits nor closes).
#pragma once

#include <cstdint>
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

// An empty `text_columns` list changes nothing, loads no model and gives
// zero replacements. This build cannot rewrite free text yet: any other list
// fails, so that no dataset is marked ready with its free text unread.
Result<TextPassResult> run_text_pass(sql::Database& original, sql::Database& working_copy,
                                     const store::Meta& meta,
                                     const std::vector<store::Column>& text_columns,
                                     TokenRegistry& registry);

}  // namespace kivo::pseudo
