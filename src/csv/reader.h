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
//  - A field longer than ReaderOptions::max_field_size bytes, or a record longer than
//    max_record_size bytes of input, is rejected as too long. Its bytes are not kept: the reader
//    reads on to the end of the record (quotes still count) and then reports it, so memory
//    stays bounded whatever the input.
//  - Text in UTF-16 or UTF-32 (a byte-order mark of one, or the NUL bytes that ASCII text has in
//    those encodings within the first four bytes) is refused before any record is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "csv/byte_source.h"

namespace tarven::csv {

// Returned by Reader::Read once the input is exhausted.
inline const ErrorKind kEndOfInput{"EOF"};
// Returned by Reader::Read for a record that could not be read; Reader::bad_record() says why.
inline const ErrorKind kBadRecord{"bad CSV record"};
// Returned by Reader::Read, once, for input in UTF-16 or UTF-32; the text names the encoding and
// asks for the file to be saved as UTF-8. Later reads report the end of the input.
inline const ErrorKind kUnsupportedEncoding{"unsupported text encoding"};

// The reader reads its source in chunks of this size.
inline constexpr size_t kReadBufferSize = 4096;

// After this many failed reads of the source in a row the reader gives up and reports the end of
// the input, so that a source that keeps failing cannot keep its caller reading forever.
inline constexpr int kMaxConsecutiveReadErrors = 5;

// Far above any real ICCID, MSISDN or device name, and small enough that a reader never holds
// much whatever the input.
inline constexpr size_t kMaxFieldSize = 64 * 1024;
inline constexpr size_t kMaxRecordSize = 256 * 1024;

struct ReaderOptions {
  // Drop one UTF-8 byte-order mark (EF BB BF) at the very start of the input, as spreadsheet
  // programs write one. The mark is not removed anywhere else.
  bool strip_byte_order_mark = false;
  size_t max_field_size = kMaxFieldSize;    // bytes of one field's value
  size_t max_record_size = kMaxRecordSize;  // bytes of input of one record, separators included
};

// Why a record could not be read. Small and plain, so that a caller can keep many.
struct BadRecord {
  enum class Problem : uint8_t {
    kQuoteInUnquotedField,
    kTextAfterClosingQuote,
    kQuoteNotClosed,  // at the end of the input
    kFieldTooLong,
    kRecordTooLong,
    kReadFailed,  // the source failed; its error is the Read error's cause
  };
  Problem problem = Problem::kQuoteInUnquotedField;
  int64_t line = 0;    // physical line (from 1) where the problem is
  int64_t column = 0;  // character (from 1) on that line, or 0 when the problem has no column
  uint64_t limit = 0;  // the size that a field or record that was too long passed

  bool operator==(const BadRecord&) const = default;
};

// "line 3, column 5: quote in an unquoted field", "line 7: field longer than 65536 bytes",
// "line 2: read failed" (the source's error is not part of a BadRecord).
std::string Describe(const BadRecord& bad);

struct Record {
  std::vector<std::string> fields;  // at least one
  int64_t line = 0;                 // physical line (from 1) on which the record starts
};

// Reads records one at a time. Not thread-safe. The source must outlive the reader.
class Reader {
 public:
  explicit Reader(ByteSource& source, ReaderOptions options = {});

  // The next record; or an error of kind kEndOfInput at the end of the input (and on every
  // later call); or kUnsupportedEncoding (see above); or an error of kind kBadRecord for a record
  // that could not be read, its text Describe(bad_record()), followed by ": <cause>" for a failed
  // read of the source. After a bad record the caller may read on: reading resumes after the
  // end of a record that was too long, at the start of the next physical line after a malformed
  // one, or where it stopped when a failed read cut no record. A source that fails
  // kMaxConsecutiveReadErrors times in a row ends the input.
  Result<Record> Read();

  // Why the last Read failed with kBadRecord.
  const BadRecord& bad_record() const { return bad_; }
  // The source's error when that was kReadFailed.
  std::string_view read_failure() const {
    return read_error_ ? std::string_view(read_error_->message()) : std::string_view();
  }

 private:
  enum class FillStatus { kData, kEnd, kFailed };
  // Where the field being read stands with respect to quotes.
  enum class Quoting { kNone, kInQuotes, kAfterQuote, kAfterQuoteCr };
  // What one step over the buffered bytes found.
  enum class Step { kMore, kRecordEnd, kMalformed };

  FillStatus Fill();
  // Looks at the first bytes of the input: refuses a wide encoding, drops a byte-order mark.
  Result<bool> CheckStartOfInput();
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
  void AppendToField(const char* bytes, size_t size);
  void CountRecordBytes(size_t size);
  void NoteTooLong(BadRecord::Problem problem, size_t limit);
  Result<Record> TakeRecord();
  bool RecordIsBlank() const;
  Step Reject(BadRecord::Problem problem, int64_t line, int64_t column);
  Error BadRecordError();
  Error ReadFailed();

  ByteSource& source_;
  ReaderOptions options_;
  char buffer_[kReadBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool source_ended_ = false;
  bool finished_ = false;
  bool start_checked_ = false;
  bool resume_at_next_line_ = false;
  int consecutive_read_errors_ = 0;
  size_t last_field_count_ = 0;
  std::optional<Error> read_error_;
  BadRecord bad_;
  std::optional<BadRecord> record_problem_;  // the first problem of the record being read
  Record record_;                            // the record being read
  size_t record_bytes_ = 0;                  // input bytes of the record so far
  Quoting quoting_ = Quoting::kNone;
  std::string field_;           // the field being read
  bool field_dropped_ = false;  // bytes of the field were not kept (too long)
  int64_t line_ = 1;  // position of the next byte: line and column (in characters, from 0)
  int64_t column_ = 0;
  int64_t quote_line_ = 0;  // where the open quoted field started
  int64_t quote_column_ = 0;
  int64_t cr_column_ = 0;  // where the carriage return after a closing quote is
};

}  // namespace tarven::csv
