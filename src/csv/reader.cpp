#include "csv/reader.h"

#include <array>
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

// The wide encoding that the first bytes of the input show, or null. A byte-order mark decides;
// without one, ASCII text in UTF-32 has three NUL bytes around each character and in UTF-16 one,
// which UTF-8 text never has in its first four bytes.
const char* WideEncodingOf(std::string_view start) {
  struct Mark {
    std::string_view bytes;
    const char* name;
  };
  // UTF-32LE's mark begins with UTF-16LE's, so it is looked at first.
  static constexpr std::array<Mark, 4> kMarks{{{{"\xFF\xFE\0\0", 4}, "UTF-32LE"},
                                               {{"\0\0\xFE\xFF", 4}, "UTF-32BE"},
                                               {"\xFF\xFE", "UTF-16LE"},
                                               {"\xFE\xFF", "UTF-16BE"}}};
  for (const Mark& mark : kMarks) {
    if (start.starts_with(mark.bytes)) return mark.name;
  }
  if (start.size() < 4) return nullptr;
  const auto zero = [&](size_t i) { return start[i] == '\0'; };
  if (!zero(0) && zero(1) && zero(2) && zero(3)) return "UTF-32LE";
  if (zero(0) && zero(1) && zero(2) && !zero(3)) return "UTF-32BE";
  if (!zero(0) && zero(1) && !zero(2) && zero(3)) return "UTF-16LE";
  if (zero(0) && !zero(1) && zero(2) && !zero(3)) return "UTF-16BE";
  return nullptr;
}

const char* ProblemText(BadRecord::Problem problem) {
  switch (problem) {
    case BadRecord::Problem::kQuoteInUnquotedField:
      return "quote in an unquoted field";
    case BadRecord::Problem::kTextAfterClosingQuote:
      return "text after a closing quote";
    case BadRecord::Problem::kQuoteNotClosed:
      return "quoted field not closed at the end of the input";
    case BadRecord::Problem::kFieldTooLong:
      return "field longer than ";
    case BadRecord::Problem::kRecordTooLong:
      return "record longer than ";
    case BadRecord::Problem::kReadFailed:
      break;
  }
  return "read failed";
}

}  // namespace

std::string Describe(const BadRecord& bad) {
  std::string text = "line " + std::to_string(bad.line);
  if (bad.column > 0) text += ", column " + std::to_string(bad.column);
  text += ": ";
  text += ProblemText(bad.problem);
  if (bad.limit > 0) text += std::to_string(bad.limit) + " bytes";
  return text;
}

Reader::Reader(ByteSource& source, ReaderOptions options) : source_(source), options_(options) {}

Result<Record> Reader::Read() {
  if (finished_) return Error(kEndOfInput);
  if (!start_checked_) {
    Result<bool> checked = CheckStartOfInput();
    if (!checked.ok()) return checked.error();
    if (!*checked) return ReadFailed();
  }
  if (resume_at_next_line_ && !SkipRestOfLine()) return ReadFailed();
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

// False when a read failed (try again); an error for a wide encoding.
Result<bool> Reader::CheckStartOfInput() {
  // Runs before anything is consumed, so the buffer holds the start of the input. A first line
  // shorter than four bytes is all there is to look at.
  std::string_view start(buffer_, end_);
  while (start.size() < 4 && start.find('\n') == std::string_view::npos && !source_ended_) {
    if (Fill() == FillStatus::kFailed) return false;
    start = std::string_view(buffer_, end_);
  }
  if (const char* encoding = WideEncodingOf(start)) {
    finished_ = true;
    return Error(kUnsupportedEncoding,
                 std::string("文件编码为 ") + encoding + "，请另存为 UTF-8 编码的 CSV");
  }
  if (options_.strip_byte_order_mark && start.starts_with(kByteOrderMark)) {
    pos_ = kByteOrderMark.size();
  }
  start_checked_ = true;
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
  record_problem_.reset();
  record_bytes_ = 0;
  field_.clear();
  field_dropped_ = false;
  quoting_ = Quoting::kNone;
  for (;;) {
    if (pos_ == end_) {
      const FillStatus status = Fill();
      if (status == FillStatus::kFailed) {
        if (!RecordIsBlank()) resume_at_next_line_ = true;
        return ReadFailed();
      }
      if (status == FillStatus::kEnd) return AtEndOfInput();
    }
    const size_t before = pos_;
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
    CountRecordBytes(pos_ - before);
    if (step == Step::kRecordEnd) return TakeRecord();
    if (step == Step::kMalformed) {
      resume_at_next_line_ = true;
      return BadRecordError();
    }
  }
}

// Copies the run of plain bytes in one piece, then handles the byte that ended it, if any.
Reader::Step Reader::StepUnquoted() {
  const size_t start = pos_;
  while (pos_ < end_) {
    const char c = buffer_[pos_];
    if (c == ',' || c == '\n' || c == '"') break;
    column_ += StartsCharacter(c);
    ++pos_;
  }
  AppendToField(buffer_ + start, pos_ - start);
  if (pos_ == end_) return Step::kMore;
  const char c = buffer_[pos_++];
  if (c == '"') {
    // Only white space so far: it is dropped and the field is quoted.
    if (field_dropped_ || !TrimLeadingSpace(field_).empty()) {
      return Reject(BadRecord::Problem::kQuoteInUnquotedField, line_, column_ + 1);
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
  if (field_.ends_with('\r')) field_.pop_back();
  NextLine();
  if (RecordIsBlank()) {  // an empty line, not a record
    record_.line = line_;
    record_bytes_ = 0;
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
  AppendToField(buffer_ + start, pos_ - start);
  if (pos_ == end_) return;
  ++pos_;
  ++column_;
  quoting_ = Quoting::kAfterQuote;
}

Reader::Step Reader::StepAfterQuote() {
  const char c = buffer_[pos_];
  if (c != ',' && c != '\n' && c != '"' && c != '\r') {
    return Reject(BadRecord::Problem::kTextAfterClosingQuote, line_, column_ + 1);
  }
  ++pos_;
  ++column_;
  switch (c) {
    case '"':  // a doubled quote stands for one
      AppendToField("\"", 1);
      quoting_ = Quoting::kInQuotes;
      return Step::kMore;
    case ',':
      EndQuotedField();
      quoting_ = Quoting::kNone;
      return Step::kMore;
    case '\r':
      cr_column_ = column_;
      quoting_ = Quoting::kAfterQuoteCr;
      return Step::kMore;
    default:  // '\n'
      NextLine();
      EndQuotedField();
      return Step::kRecordEnd;
  }
}

Reader::Step Reader::StepAfterQuoteCr() {
  if (buffer_[pos_] != '\n') {
    return Reject(BadRecord::Problem::kTextAfterClosingQuote, line_, cr_column_);
  }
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
      EndUnquotedField();
      return TakeRecord();
    case Quoting::kAfterQuote:
      EndQuotedField();
      return TakeRecord();
    case Quoting::kAfterQuoteCr:
      Reject(BadRecord::Problem::kTextAfterClosingQuote, line_, cr_column_);
      return BadRecordError();
    case Quoting::kInQuotes:
      break;
  }
  Reject(BadRecord::Problem::kQuoteNotClosed, quote_line_, quote_column_);
  return BadRecordError();
}

// Keeps the bytes unless the field or the record has grown too long; then nothing more of the
// record is kept and what was kept is let go.
void Reader::AppendToField(const char* bytes, size_t size) {
  if (size == 0) return;
  if (!record_problem_ && field_.size() + size > options_.max_field_size) {
    NoteTooLong(BadRecord::Problem::kFieldTooLong, options_.max_field_size);
  }
  if (record_problem_) {
    field_dropped_ = true;
    return;
  }
  field_.append(bytes, size);
}

void Reader::CountRecordBytes(size_t size) {
  record_bytes_ += size;
  if (!record_problem_ && record_bytes_ > options_.max_record_size) {
    NoteTooLong(BadRecord::Problem::kRecordTooLong, options_.max_record_size);
  }
}

void Reader::NoteTooLong(BadRecord::Problem problem, size_t limit) {
  record_problem_ = BadRecord{problem, record_.line, 0, limit};
  field_.clear();
  field_.shrink_to_fit();
  field_dropped_ = true;
  record_.fields = {};
}

void Reader::EndUnquotedField() {
  if (!record_problem_) record_.fields.emplace_back(TrimLeadingSpace(field_));
  field_.clear();
  field_dropped_ = false;
}

void Reader::EndQuotedField() {
  if (!record_problem_) record_.fields.push_back(field_);
  field_.clear();
  field_dropped_ = false;
}

void Reader::NextLine() {
  ++line_;
  column_ = 0;
}

// The next record is likely to have as many fields: reserving them spares a reallocation.
Result<Record> Reader::TakeRecord() {
  if (record_problem_) return BadRecordError();
  last_field_count_ = record_.fields.size();
  return std::move(record_);
}

bool Reader::RecordIsBlank() const {
  return quoting_ == Quoting::kNone && record_.fields.empty() && field_.empty() &&
         !field_dropped_ && !record_problem_;
}

Reader::Step Reader::Reject(BadRecord::Problem problem, int64_t line, int64_t column) {
  if (!record_problem_) record_problem_ = BadRecord{problem, line, column};
  return Step::kMalformed;
}

Error Reader::BadRecordError() {
  bad_ = *record_problem_;
  return Error(kBadRecord, Describe(bad_));
}

Error Reader::ReadFailed() {
  bad_ = BadRecord{BadRecord::Problem::kReadFailed, line_, 0};
  return Error::Wrap(kBadRecord, Describe(bad_), *read_error_);
}

}  // namespace tarven::csv
