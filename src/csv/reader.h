// A strict, streaming reader of comma-separated records.
//
// Format read:
//  - Fields are separated by ","; records end at LF or CR LF, or at the end of the input.
//    Records may have any number of fields.
//  - Leading white space (Unicode White_Space, line feeds aside) of every field is dropped,
//    also ahead of an opening quote. Nothing else is trimmed.
//  - A field that starts with a double quote is quoted: it may hold separators, line breaks and
//    doubled quotes (read as one quote), and ends at a single quote that must be followed by a
//    separator, a line end or the end of the input. Its bytes are otherwise kept as they are.
//  - A quote inside an unquoted field, anything after a closing quote other than the above, and
//    a quoted field still open at the end of the input make the record malformed.
//  - Empty lines (nothing before the LF or CR LF) are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "csv/byte_source.h"

namespace tarven::csv {

// Returned by Reader::Read once the input is exhausted.
inline const ErrorKind kEndOfInput{"EOF"};

// The reader reads its source in chunks of this size.
inline constexpr size_t kReadBufferSize = 4096;

// After this many failed reads of the source in a row the reader gives up and reports the end of
// the input, so that a source that keeps failing cannot keep its caller reading forever.
inline constexpr int kMaxConsecutiveReadErrors = 5;

struct ReaderOptions {
  // Drop one UTF-8 byte-order mark (EF BB BF) at the very start of the input, as spreadsheet
  // programs write one. The mark is not removed anywhere else.
  bool strip_byte_order_mark = false;
};

struct Record {
  std::vector<std::string> fields;  // at least one
  int64_t line = 0;                 // physical line (from 1) on which the record starts
};

// Reads records one at a time. Not thread-safe. The source must outlive the reader.
class Reader {
 public:
  explicit Reader(ByteSource& source, ReaderOptions options = {});

  // The next record; or an error of kind kEndOfInput at the end of the input (and on every
  // later call); or any other error for a record that could not be read, either malformed (the
  // text names the line and column: "line 3, column 5: quote in an unquoted field") or cut by a
  // failed read of the source ("line 3: read failed: <cause>"). After such an error the caller
  // may read on: reading resumes at the start of the next physical line, or where it stopped
  // when a failed read cut no record. A source that fails kMaxConsecutiveReadErrors times in a
  // row ends the input.
  Result<Record> Read();

 private:
  enum class FillStatus { kData, kEnd, kFailed };
  // Where the field being read stands with respect to quotes.
  enum class Quoting { kNone, kInQuotes, kAfterQuote, kAfterQuoteCr };
  // What one step over the buffered bytes found.
  enum class Step { kMore, kRecordEnd, kMalformed };

  FillStatus Fill();
  bool CheckByteOrderMark();
  bool SkipRestOfLine();
  Result<Record> ReadRecord();
  Step StepUnquoted();
  void StepQuoted();
  Step StepAfterQuote();
  Step StepAfterQuoteCr();
  Result<Record> AtEndOfInput();
  void EndUnquotedField();
  void EndQuotedField();
  void NextLine();
  Record TakeRecord();
  bool RecordIsBlank() const;
  Step Reject(int64_t line, int64_t column, const char* what);
  Error Malformed(int64_t line, int64_t column, const char* what) const;
  Error ReadFailed() const;

  ByteSource& source_;
  ReaderOptions options_;
  char buffer_[kReadBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool source_ended_ = false;
  bool finished_ = false;
  bool byte_order_mark_checked_ = false;
  bool resume_at_next_line_ = false;
  int consecutive_read_errors_ = 0;
  size_t last_field_count_ = 0;
  std::optional<Error> read_error_;
  std::optional<Error> malformed_;
  Record record_;  // the record being read
  Quoting quoting_ = Quoting::kNone;
  std::string field_;  // the field being read
  int64_t line_ = 1;   // position of the next byte: line and column (in characters, from 0)
  int64_t column_ = 0;
  int64_t quote_line_ = 0;  // where the open quoted field started
  int64_t quote_column_ = 0;
  int64_t cr_column_ = 0;  // where the carriage return after a closing quote is
};

}  // namespace tarven::csv
