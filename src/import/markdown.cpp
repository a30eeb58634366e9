/*
 * Builds Markdown in one string. Callers send blocks, text runs and table calls in document order,
 * and flags for the open block, the open bold run, the open row and the table depth decide what
 * marks each call writes. A table inside a cell is flattened into that cell, tracked only by
 * depth. finish() closes any open tables and block before handing the text over, and
 * unescape_markdown is a separate pass over text.
 */
#include "import/markdown.hpp"

#include <utility>

namespace kivo::import {

namespace {

// The four ranges are the 32 printable ASCII characters from '!' to '~' that are neither letters
// nor digits; a byte of 0x80 or more never counts.
bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

void MarkdownWriter::start_block(int heading, bool bullet) {
  end_block();
  // Inside a row or a nested table the call only ends the block, which there makes a space due, so
  // no mark lands in a cell.
  if (in_row_ || table_depth_ > 0) return;  // no heading or bullet inside a table
  heading_ = heading;
  bullet_ = bullet;
}

void MarkdownWriter::end_block() {
  if (in_row_) {
    // A paragraph ends inside a cell: the cell's next text follows a space.
    cell_space_ = true;
    return;
  }
  if (!in_block_) return;
  // Bold is closed first, so "**" never spans the blank line between blocks.
  close_bold();
  out_ += "\n\n";
  in_block_ = false;
  heading_ = 0;
  bullet_ = false;
}

void MarkdownWriter::open_block() {
  if (in_block_) return;
  in_block_ = true;
  if (plain_) return;
  if (heading_ > 0) {
    out_.append(static_cast<size_t>(heading_), '#');
    out_ += ' ';
  } else if (bullet_) {
    out_ += "- ";
  }
}

void MarkdownWriter::close_bold() {
  if (!bold_) return;
  out_ += "**";
  bold_ = false;
}

void MarkdownWriter::text(std::string_view text, bool bold) {
  if (text.empty()) return;
  if (in_row_) {
    if (cell_space_ && cell_has_text_) {
      close_bold();
      out_ += ' ';
    }
    // Plain rows keep their cells apart by a space.
    if (plain_ && !cell_has_text_ && row_has_text_) out_ += ' ';
    cell_space_ = false;
    cell_has_text_ = true;
    row_has_text_ = true;
  } else if (table_depth_ > 0) {
    return;  // text between a table's rows belongs to no cell
  } else {
    if (!in_block_) {
      // White space alone opens no block, and none begins one.
      size_t start = text.find_first_not_of(" \t\n\r\f");
      if (start == std::string_view::npos) return;
      text.remove_prefix(start);
    }
    open_block();
  }
  // "**" is written only when the bold state changes, so bold runs in a row merge: text("a",
  // true), text("b", true), text("c") give "**ab**c".
  if (bold != bold_ && !plain_) {
    out_ += "**";
    bold_ = bold;
  }
  if (!in_row_) {
    out_ += text;
    return;
  }
  for (char c : text) out_ += (c == '\n' || c == '\r') ? ' ' : c;
}

void MarkdownWriter::line_break() {
  if (in_row_) {
    cell_space_ = true;
    return;
  }
  if (table_depth_ > 0 || !in_block_) return;
  close_bold();
  out_ += '\n';
}

void MarkdownWriter::start_table() {
  if (table_depth_++ > 0) return;  // a table inside a cell flows into that cell
  end_block();
  rows_ = 0;
}

void MarkdownWriter::start_row() {
  if (table_depth_ > 1) return;
  if (in_row_) end_row();
  in_row_ = true;
  cells_ = 0;
  cell_has_text_ = false;
  row_has_text_ = false;
  cell_space_ = false;
  if (!plain_) out_ += '|';
}

void MarkdownWriter::start_cell() {
  if (!in_row_) start_row();
  if (table_depth_ > 1) {
    cell_space_ = true;
    return;
  }
  end_cell();
  if (!plain_) out_ += ' ';
  ++cells_;
  cell_has_text_ = false;
  cell_space_ = false;
}

void MarkdownWriter::end_cell() {
  close_bold();
  // cells_ is 0 at the start_cell that opens a row, so no " |" comes before the first cell; cells
  // a and b give "| a | b |".
  if (!plain_ && cells_ > 0) out_ += " |";
}

void MarkdownWriter::end_row() {
  if (table_depth_ > 1 || !in_row_) return;
  end_cell();
  in_row_ = false;
  out_ += '\n';
  // Only the table's first row gets the separator, one " --- |" per cell it had: a first row of
  // two cells adds "| --- | --- |".
  if (rows_++ == 0 && !plain_) {
    out_ += '|';
    for (size_t i = 0; i < cells_; ++i) out_ += " --- |";
    out_ += '\n';
  }
}

void MarkdownWriter::end_table() {
  if (table_depth_ == 0) return;
  if (--table_depth_ > 0) return;
  end_row();
  out_ += '\n';
}

std::string MarkdownWriter::finish() && {
  while (table_depth_ > 0) end_table();
  end_block();
  return std::move(out_);
}

std::string unescape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) continue;
    out += text[i];
  }
  return out;
}

}  // namespace kivo::import
