// What the readers of the import write into: the dataset's original.sqlite,
// opened for writing on first use (so a file refused before it is read
// leaves no database behind), and the dataset's Meta in memory, which takes
// the declarations a reader makes. Where PDF files are read comes with it.
#pragma once

#include <optional>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "import/pdf.hpp"
#include "store/dataset.hpp"

namespace kivo::import {

class ImportContext {
 public:
  // `pdf_reader` empty: PDF files are read in this process.
  ImportContext(store::Dataset& dataset, std::optional<PdfReaderPaths> pdf_reader)
      : dataset_(dataset), pdf_reader_(std::move(pdf_reader)) {}
  ImportContext(const ImportContext&) = delete;
  ImportContext& operator=(const ImportContext&) = delete;

  // The connection, opened (and the file created) at the first call.
  Result<sql::Database*> original();
  // True once original() has opened the connection.
  bool opened() const { return original_.has_value(); }
  store::Meta& meta() { return dataset_.meta(); }
  const std::optional<PdfReaderPaths>& pdf_reader() const { return pdf_reader_; }

 private:
  store::Dataset& dataset_;
  std::optional<PdfReaderPaths> pdf_reader_;
  std::optional<sql::Database> original_;
};

}  // namespace kivo::import
