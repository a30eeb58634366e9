// The Markdown that the document converters write, and its undoing.
// The style suits the labelled-value finder: "# " headings, "- " bullets,
// "**bold**", pipe tables with one row per line, and never a backslash escape
// or a single "*" or "_" emphasis. In plain mode (mail bodies) the same calls
// write text alone: no "**", no heading or bullet marks, no pipes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::import {

class MarkdownWriter {
 public:
  explicit MarkdownWriter(bool plain = false) : plain_(plain) {}

  // Ends the open block; the next text begins a new one, set off by a blank
  // line, as a heading of `heading` (1 to 6; 0 for none) or a bullet.
  void start_block(int heading = 0, bool bullet = false);
  void end_block();
  // Appends `text` as it stands, bold or not. Inside a table cell a line feed
  // becomes a space, so that a row stays on one line.
  void text(std::string_view text, bool bold = false);
  // A line break inside a block (a space inside a table cell).
  void line_break();

  // Tables: rows of cells, "| a | b |"; the first row of a table is followed
  // by its separator row. Blocks started inside a cell only add a space.
  void start_table();
  void start_row();
  void start_cell();
  void end_row();
  void end_table();

  // The bytes written so far.
  size_t size() const { return out_.size(); }
  std::string finish() &&;

 private:
  void open_block();
  void close_bold();
  void end_cell();

  bool plain_;
  std::string out_;
  bool in_block_ = false;  // text of the current block has been written
  int heading_ = 0;
  bool bullet_ = false;
  bool bold_ = false;
  int table_depth_ = 0;
  bool in_row_ = false;
  bool cell_has_text_ = false;
  bool cell_space_ = false;  // a space is due before the cell's next text
  bool row_has_text_ = false;
  size_t cells_ = 0;
  size_t rows_ = 0;
};

// `text` with every backslash that stands before an ASCII punctuation
// character dropped; the character after it is examined in its own turn.
std::string unescape_markdown(std::string_view text);

}  // namespace kivo::import
