#include "pseudo/text_pass.hpp"

namespace kivo::pseudo {

Result<TextPassResult> run_text_pass(sql::Database&, sql::Database&, const store::Meta&,
                                     const std::vector<store::Column>& text_columns,
                                     TokenRegistry&) {
  if (!text_columns.empty())
    return fail("rewriting identifiers inside free text is not available in this build");
  return TextPassResult{};
}

}  // namespace kivo::pseudo
