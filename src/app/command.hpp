// The command line's modes: the MCP server (the default), `import` NAME
// FILE... and the internal `pdf-text` LIBRARY PDF OUT and `query-sandbox`
// (store/query_process). Each mode returns
// success or the error that the program prints before it exits with code 1;
// a report that cannot be written to standard output throws InternalFailure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/columns.hpp"
#include "platform/runtime.hpp"
#include "pseudo/replica.hpp"

namespace kivo::app {

// Chooses the mode from the arguments after the program's name and runs it.
Result<> run_command(platform::Runtime& runtime, const std::vector<std::string>& args);

// The error of `import` without NAME.
Error usage_error();

// Writes the text of the PDF at `pdf`, read with the engine at `library`, to
// `out` and prints the page count.
Result<> run_pdf_text(const std::string& library, const std::string& pdf, const std::string& out);

// Creates a dataset named `name` from `files`, prepares it and prints the report.
Result<> run_import(const std::string& name, const std::vector<std::string>& files);

// The import's report: the summary line, the check line and one line per
// detected column.
std::string import_report(std::string_view dataset_id,
                          const std::vector<detect::Detection>& detections,
                          const pseudo::ReplicaReport& report);

// Writes a report (the import's, or the page count) to standard output; one
// that cannot be written throws InternalFailure, as the caller relies on it.
void print_report(std::string_view text);

// A score from 0 to 1 as a whole percentage, an exact half going to the even
// neighbour: 0.875 gives "88", 0.625 gives "62".
std::string score_percent(double score);

}  // namespace kivo::app
