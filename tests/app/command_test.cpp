/*
 * Checks four helpers of the command layer: the usage error text, how score_percent turns a score
 * into a whole percent, the two-line import report with one line per detection, and print_report's
 * failure when stdout cannot be written. The report test builds a ReplicaReport and detections by
 * hand and compares the exact text, so any change in wording or spacing shows here.
 */
#include "app/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace kivo::app {
namespace {

TEST(CommandTest, UsageError) {
  EXPECT_EQ(usage_error(), Error("usage: kivo-data import NAME FILE..."));
}

TEST(CommandTest, ScorePercentRoundsHalvesToEven) {
  struct Case {
    double score;
    const char* want;
  };
  // Scores exact in binary show the tie rule: 0.875 gives 87.5 and rounds up to the even 88, while
  // 0.625 gives 62.5 and 0.125 gives 12.5, both rounding down to the even 62 and 12.
  const Case
      cases[] =
          {
              {1, "100"},     {0.875, "88"}, {0.625, "62"}, {0.937, "94"},
              {0.125, "12"},  {0.005, "0"},  {0.015, "2"},  {0.5, "50"},
              {0.995, "100"}, {0, "0"},      {0.285, "28"},  // 28.499999999999996
                                                             // in binary
                                                             // arithmetic
          };
  for (const Case& c : cases) EXPECT_EQ(score_percent(c.score), c.want) << c.score;
}

TEST(CommandTest, ReportLines) {
  pseudo::ReplicaReport report;
  report.audit = {.hidden = 120, .rows = 45, .left_full = 1, .left_words = 3};
  report.tokenized_values = 1234567;
  report.free_text_columns = 2;
  report.text_replacements = 17;
  std::vector<detect::Detection> detections = {
      {"customers", "email", "email", 1, 40},
      {"customers", "full name", "name", 0.875, 40},
      {"orders", "customer_id", "id", 0.625, 12},
  };
  EXPECT_EQ(import_report("sales-2024", detections, report),
            "dataset sales-2024: 3 identifier columns, 1234567 values tokenized; 2 free-text "
            "columns, 17 identifiers replaced in text\n"
            "check: 45 rows, 120 hidden values; still readable: 1 full values, 3 single words\n"
            "  customers.email  email (100%)\n"
            "  customers.full name  name (88%)\n"
            "  orders.customer_id  id (62%)\n");

  // With the text model flag the first line ends in "(text model)"; with no detections the report
  // is only its two summary lines.
  report.text_model = true;
  EXPECT_EQ(import_report("notes-2", {}, report),
            "dataset notes-2: 0 identifier columns, 1234567 values tokenized; 2 free-text "
            "columns, 17 identifiers replaced in text (text model)\n"
            "check: 45 rows, 120 hidden values; still readable: 1 full values, 3 single words\n");
}

TEST(CommandTest, ReportToAClosedPipeIsAnInternalFailure) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program sets it for itself
  // Stdout is pointed at a pipe whose read end is closed, so the write fails with EPIPE instead of
  // killing the process (SIGPIPE is ignored above); the saved descriptor restores stdout for the
  // tests that follow.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string what;
  try {
    print_report("12\n");
  } catch (const InternalFailure& e) {
    what = e.what();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(what, "failed printing to stdout: Broken pipe");
}

}  // namespace
}  // namespace kivo::app
