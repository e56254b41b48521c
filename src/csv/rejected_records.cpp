/*
 * Packs rejected records into byte chunks and unpacks them one at a time during iteration. Add
 * encodes a record into a scratch string, then copies it whole into the last chunk with room.
 * Iterator::Decode reads the same fields back in the same order, so the two must change together.
 * Nothing in the bytes marks a field or a record's end: each record's start is known only by
 * decoding the one before it.
 */
#include "csv/rejected_records.h"

#include <algorithm>
#include <cstring>

namespace tarven::csv {
namespace {

constexpr size_t kChunkSize = 1 << 20;

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 is a single zero byte.
void PutNumber(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void PutText(std::string& out, std::string_view text) {
  PutNumber(out, text.size());
  out.append(text);
}

// Reads back what PutNumber and PutText wrote, from a chunk that the container filled.
class Decoder {
 public:
  explicit Decoder(const char* at) : at_(at) {}
  uint64_t Number() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(*at_++);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
  }
  uint8_t Byte() { return static_cast<uint8_t>(*at_++); }
  std::string_view Text() {
    // The length has to be read in its own statement, since Number() moves at_ to the first byte
    // of the text.
    const size_t size = Number();
    const std::string_view text(at_, size);
    at_ += size;
    return text;
  }
  const char* at() const { return at_; }

 private:
  const char* at_;
};

}  // namespace

std::string RejectedRecord::Reason() const {
  switch (reason) {
    case RejectReason::kUnreadable: {
      std::string text = "CSV 解析错误: " + Describe(bad);
      if (!detail.empty()) text.append(": ").append(detail);
      return text;
    }
    case RejectReason::kMissingSecondField:
      return "列数不足：缺少 MSISDN 列";
    case RejectReason::kEmptyICCID:
      return "ICCID 不能为空";
    case RejectReason::kEmptyMSISDN:
      return "MSISDN 不能为空";
    case RejectReason::kEmptyDeviceNo:
      return "设备号不能为空";
    case RejectReason::kBadText:
      break;
  }
  return std::string(field) + " " + std::string(TextProblemReason(text_problem));
}

// The reason stays at its default, kUnreadable. The detail is taken for a failed read only,
// because the reader keeps its last source error after later reads succeed, and a quoting problem
// would otherwise carry an old one.
RejectedRecord UnreadableRecord(int64_t line, const Reader& reader) {
  RejectedRecord rejected{.line = line, .bad = reader.bad_record()};
  if (rejected.bad.problem == BadRecord::Problem::kReadFailed) {
    rejected.detail = reader.read_failure();
  }
  return rejected;
}

void RejectedRecords::Add(const RejectedRecord& record) {
  std::string& out = scratch_;
  out.clear();
  PutNumber(out, static_cast<uint64_t>(record.line));
  out.push_back(static_cast<char>(record.reason));
  if (record.reason == RejectReason::kUnreadable) {
    out.push_back(static_cast<char>(record.bad.problem));
    PutNumber(out, static_cast<uint64_t>(record.bad.line));
    PutNumber(out, static_cast<uint64_t>(record.bad.column));
    PutNumber(out, record.bad.limit);
    PutText(out, record.detail);
  } else if (record.reason == RejectReason::kBadText) {
    out.push_back(static_cast<char>(record.text_problem));
    PutText(out, record.field);
  }
  PutText(out, record.key);
  PutText(out, record.msisdn);

  // A record is never split between chunks: when the space left is too small it stays unused and a
  // new chunk starts. A record larger than kChunkSize gets a chunk of exactly its size.
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < out.size()) {
    const size_t capacity = std::max(kChunkSize, out.size());
    chunks_.push_back({std::make_unique<char[]>(capacity), 0, capacity});
  }
  Chunk& chunk = chunks_.back();
  std::memcpy(chunk.bytes.get() + chunk.used, out.data(), out.size());
  chunk.used += out.size();
  ++count_;
  if (out.capacity() > kChunkSize) out = std::string();  // a rare huge record: let it go
}

RejectedRecords::Iterator RejectedRecords::begin() const {
  return Iterator(this, 0, 0);
}

RejectedRecords::Iterator RejectedRecords::end() const {
  return Iterator(this, chunks_.size(), 0);
}

RejectedRecords::Iterator::Iterator(const RejectedRecords* records, size_t chunk, size_t offset)
    : records_(records), chunk_(chunk), offset_(offset) {
  Decode();
}

RejectedRecords::Iterator& RejectedRecords::Iterator::operator++() {
  offset_ = next_offset_;
  // Stepping past the last record must give chunk_ == chunks_.size() and offset 0, the position
  // end() has, or the comparison would never match.
  if (offset_ == records_->chunks_[chunk_].used) {
    ++chunk_;
    offset_ = 0;
  }
  Decode();
  return *this;
}

void RejectedRecords::Iterator::Decode() {
  // The end position has no record to decode, so current_ is left as it was.
  if (chunk_ >= records_->chunks_.size()) return;
  const char* start = records_->chunks_[chunk_].bytes.get();
  Decoder in(start + offset_);
  RejectedRecord r;
  r.line = static_cast<int64_t>(in.Number());
  r.reason = static_cast<RejectReason>(in.Byte());
  if (r.reason == RejectReason::kUnreadable) {
    r.bad.problem = static_cast<BadRecord::Problem>(in.Byte());
    r.bad.line = static_cast<int64_t>(in.Number());
    r.bad.column = static_cast<int64_t>(in.Number());
    r.bad.limit = in.Number();
    r.detail = in.Text();
  } else if (r.reason == RejectReason::kBadText) {
    r.text_problem = static_cast<TextProblem>(in.Byte());
    r.field = in.Text();
  }
  r.key = in.Text();
  r.msisdn = in.Text();
  current_ = r;
  next_offset_ = static_cast<size_t>(in.at() - start);
}

}  // namespace tarven::csv
