/*
 * Splits a byte stream into CSV records with a state machine that works on one fixed buffer. Read
 * first settles work left from earlier calls (the byte-order mark, the rest of a broken line),
 * then ReadRecord picks a step function by quoting_ until a record ends or proves malformed. The
 * field and quoting state live in members, so a field may span any number of refills. Fill is the
 * one place that reads the source; line_ and column_ follow the consumed bytes for error texts.
 */
#include "csv/reader.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "csv/unicode_text.h"

namespace tarven::csv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Columns count characters: every byte but the continuation bytes of UTF-8 starts one.
int64_t StartsCharacter(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
}

}  // namespace

Reader::Reader(ByteSource& source, ReaderOptions options) : source_(source), options_(options) {}

Result<Record> Reader::Read() {
  if (finished_) return Error(kEndOfInput);
  if (!byte_order_mark_checked_ && !CheckByteOrderMark()) return ReadFailed();
  if (resume_at_next_line_ && !SkipRestOfLine()) return ReadFailed();
  // Skipping the broken line may itself have reached the end of the input.
  if (finished_) return Error(kEndOfInput);
  return ReadRecord();
}

Reader::FillStatus Reader::Fill() {
  if (source_ended_) return FillStatus::kEnd;
  // Callers refill either when the buffer is used up, which this rewinds, or with fewer than three
  // bytes held for the mark check. The size passed on is therefore never zero, which a source
  // could answer with 0, the sign of the end.
  if (pos_ == end_) pos_ = end_ = 0;
  Result<size_t> n = source_.Read(buffer_ + end_, kReadBufferSize - end_);
  if (!n.ok()) {
    read_error_ = n.error();
    // The failure that reaches the limit is still reported as a read error; the next Read returns
    // kEndOfInput.
    if (++consecutive_read_errors_ >= kMaxConsecutiveReadErrors) finished_ = true;
    return FillStatus::kFailed;
  }
  consecutive_read_errors_ = 0;
  if (*n == 0) {
    source_ended_ = true;
    return FillStatus::kEnd;
  }
  end_ += *n;
  return FillStatus::kData;
}

bool Reader::CheckByteOrderMark() {
  if (options_.strip_byte_order_mark) {
    // Runs before anything is consumed, so the buffer holds the start of the input.
    while (end_ < kByteOrderMark.size() && !source_ended_) {
      // The checked flag stays unset and the bytes stay buffered, so the next Read goes on
      // collecting from here.
      if (Fill() == FillStatus::kFailed) return false;
    }
    if (std::string_view(buffer_, end_).starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  }
  byte_order_mark_checked_ = true;
  return true;
}

// Looks for a bare line feed and ignores quotes, so a line break inside a quoted field also ends
// the skip. On a failed read resume_at_next_line_ stays set and the next Read continues skipping.
bool Reader::SkipRestOfLine() {
  for (;;) {
    if (pos_ == end_) {
      const FillStatus status = Fill();
      if (status == FillStatus::kFailed) return false;
      if (status == FillStatus::kEnd) {
        finished_ = true;
        resume_at_next_line_ = false;
        return true;
      }
    }
    const void* newline = std::memchr(buffer_ + pos_, '\n', end_ - pos_);
    if (newline == nullptr) {
      pos_ = end_;
      continue;
    }
    pos_ = static_cast<size_t>(static_cast<const char*>(newline) - buffer_) + 1;
    NextLine();
    resume_at_next_line_ = false;
    return true;
  }
}

// A small state machine over the buffered bytes, refilling the buffer whenever it runs dry.
Result<Record> Reader::ReadRecord() {
  record_ = Record{};
  record_.fields.reserve(last_field_count_);
  record_.line = line_;
  field_.clear();
  quoting_ = Quoting::kNone;
  for (;;) {
    if (pos_ == end_) {
      const FillStatus status = Fill();
      if (status == FillStatus::kFailed) {
        // If nothing of a record has been taken yet, reading can continue in place; otherwise the
        // rest of the cut line must not be read as a new record.
        if (!RecordIsBlank()) resume_at_next_line_ = true;
        return ReadFailed();
      }
      if (status == FillStatus::kEnd) return AtEndOfInput();
    }
    Step step = Step::kMore;
    switch (quoting_) {
      case Quoting::kNone:
        step = StepUnquoted();
        break;
      case Quoting::kInQuotes:
        StepQuoted();
        break;
      case Quoting::kAfterQuote:
        step = StepAfterQuote();
        break;
      case Quoting::kAfterQuoteCr:
        step = StepAfterQuoteCr();
        break;
    }
    if (step == Step::kRecordEnd) return TakeRecord();
    if (step == Step::kMalformed) {
      // No step consumes a line feed before rejecting, so the skip ends with the line on which the
      // fault was found.
      resume_at_next_line_ = true;
      return *malformed_;
    }
  }
}

// Copies the run of plain bytes in one piece, then handles the byte that ended it, if any.
Reader::Step Reader::StepUnquoted() {
  const size_t start = pos_;
  while (pos_ < end_) {
    const char c = buffer_[pos_];
    // These ASCII bytes never occur inside a multi-byte UTF-8 character, so scanning byte by byte
    // is sound.
    if (c == ',' || c == '\n' || c == '"') break;
    column_ += StartsCharacter(c);
    ++pos_;
  }
  field_.append(buffer_ + start, pos_ - start);
  if (pos_ == end_) return Step::kMore;
  const char c = buffer_[pos_++];
  if (c == '"') {
    // Only white space so far: it is dropped and the field is quoted.
    if (!TrimLeadingSpace(field_).empty()) {
      // In ab"c two characters precede the quote, so column_ is 2 and the error names column 3.
      return Reject(line_, column_ + 1, "quote in an unquoted field");
    }
    field_.clear();
    quote_line_ = line_;
    quote_column_ = ++column_;
    quoting_ = Quoting::kInQuotes;
    return Step::kMore;
  }
  if (c == ',') {
    ++column_;
    EndUnquotedField();
    return Step::kMore;
  }
  // The carriage return must go before the blank test, or an empty CR LF line would become a
  // record. A line of spaces is not blank: it yields one empty field.
  if (field_.ends_with('\r')) field_.pop_back();
  NextLine();
  if (RecordIsBlank()) {  // an empty line, not a record
    record_.line = line_;
    return Step::kMore;
  }
  EndUnquotedField();
  return Step::kRecordEnd;
}

// Copies the quoted bytes up to the next quote in one piece.
void Reader::StepQuoted() {
  const size_t start = pos_;
  while (pos_ < end_) {
    const char c = buffer_[pos_];
    if (c == '"') break;
    if (c == '\n') {
      NextLine();
    } else {
      column_ += StartsCharacter(c);
    }
    ++pos_;
  }
  field_.append(buffer_ + start, pos_ - start);
  if (pos_ == end_) return;
  ++pos_;
  ++column_;
  quoting_ = Quoting::kAfterQuote;
}

Reader::Step Reader::StepAfterQuote() {
  const char c = buffer_[pos_];
  // Tested before the byte is consumed, so column_ + 1 is the position of the offending character.
  if (c != ',' && c != '\n' && c != '"' && c != '\r') {
    return Reject(line_, column_ + 1, "text after a closing quote");
  }
  ++pos_;
  ++column_;
  switch (c) {
    case '"':  // a doubled quote stands for one
      // For "a""b" the second quote leads here, the third is appended, and copying resumes to give
      // a"b.
      field_.push_back('"');
      quoting_ = Quoting::kInQuotes;
      return Step::kMore;
    case ',':
      EndQuotedField();
      quoting_ = Quoting::kNone;
      return Step::kMore;
    case '\r':
      // Kept because the fault shows one byte later: in "a" followed by CR and x, the error names
      // column 4, the CR.
      cr_column_ = column_;
      quoting_ = Quoting::kAfterQuoteCr;
      return Step::kMore;
    default:  // '\n'
      NextLine();
      EndQuotedField();
      return Step::kRecordEnd;
  }
}

// A state of its own, since the byte after the carriage return may arrive with the next refill.
Reader::Step Reader::StepAfterQuoteCr() {
  if (buffer_[pos_] != '\n') return Reject(line_, cr_column_, "text after a closing quote");
  ++pos_;
  NextLine();
  EndQuotedField();
  return Step::kRecordEnd;
}

Result<Record> Reader::AtEndOfInput() {
  switch (quoting_) {
    case Quoting::kNone:
      if (RecordIsBlank()) {
        finished_ = true;
        return Error(kEndOfInput);
      }
      // Input ending in "a," still gets its second, empty field here. finished_ stays unset; the
      // next Read finds a blank record and sets it.
      EndUnquotedField();
      return TakeRecord();
    case Quoting::kAfterQuote:
      EndQuotedField();
      return TakeRecord();
    case Quoting::kAfterQuoteCr:
      return Malformed(line_, cr_column_, "text after a closing quote");
    case Quoting::kInQuotes:
      break;
  }
  return Malformed(quote_line_, quote_column_, "quoted field not closed at the end of the input");
}

void Reader::EndUnquotedField() {
  // Trimming waits until the field is complete, because its leading space may have arrived in
  // several pieces. Quoted fields skip this step.
  record_.fields.emplace_back(TrimLeadingSpace(field_));
  field_.clear();
}

void Reader::EndQuotedField() {
  record_.fields.push_back(field_);
  field_.clear();
}

void Reader::NextLine() {
  ++line_;
  column_ = 0;
}

// The next record is likely to have as many fields: reserving them spares a reallocation.
Record Reader::TakeRecord() {
  last_field_count_ = record_.fields.size();
  return std::move(record_);
}

bool Reader::RecordIsBlank() const {
  // The quoting test matters for a field just opened by a quote: field_ is empty, yet a record has
  // begun.
  return quoting_ == Quoting::kNone && record_.fields.empty() && field_.empty();
}

Reader::Step Reader::Reject(int64_t line, int64_t column, const char* what) {
  malformed_ = Malformed(line, column, what);
  return Step::kMalformed;
}

Error Reader::Malformed(int64_t line, int64_t column, const char* what) const {
  return Error("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
}

Error Reader::ReadFailed() const {
  // Requires a preceding kFailed from Fill, which sets read_error_.
  return Error::Wrap("line " + std::to_string(line_) + ": read failed", *read_error_);
}

}  // namespace tarven::csv
