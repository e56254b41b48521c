// The data records of an import file that a parser did not accept, each with its record number
// and why, held compactly: a file of two million rejected rows takes tens of megabytes here,
// not hundreds. Records are kept in the order they were added (file order) and read back in that
// order, so that a caller can interleave them with the accepted rows by record number.
//
// Storage: each record is encoded into a run of bytes (numbers as varints, texts with their
// lengths) in chunks of 1 MiB that are never moved, so the container never needs twice its size
// while it grows. Views handed out by iteration stay valid while the container lives and is not
// moved from. Not thread-safe: one writer, or any number of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv/reader.h"
#include "csv/text_check.h"

namespace tarven::csv {

enum class RejectReason : uint8_t {
  kUnreadable,          // the reader could not read the record (quoting, size, a failed read)
  kMissingSecondField,  // a card record with a single field: "列数不足：缺少 MSISDN 列"
  kEmptyICCID,          // "ICCID 不能为空"
  kEmptyMSISDN,         // "MSISDN 不能为空"
  kEmptyDeviceNo,       // "设备号不能为空"
  kBadText,  // a field holds a NUL byte or invalid UTF-8: "<field> 包含空字符 (NUL)"
};

// One rejected record as added and as read back. The views belong to whoever added it, and on
// reading to the container.
struct RejectedRecord {
  int64_t line = 0;  // record number in the file
  RejectReason reason = RejectReason::kUnreadable;
  BadRecord bad = {};             // kUnreadable
  std::string_view detail = {};   // kUnreadable of kReadFailed: the source's error
  TextProblem text_problem = {};  // kBadText
  std::string_view field = {};    // kBadText: the field's name as a user knows it
  std::string_view key = {};      // card: the ICCID; device: the device number; may be empty
  std::string_view msisdn = {};   // card: the MSISDN, may be empty

  // The reason text for the import's item: "CSV 解析错误: line 3, column 5: quote in an unquoted
  // field", "列数不足：缺少 MSISDN 列", "ICCID 不能为空", "MSISDN 不能为空", "设备号不能为空",
  // "device_name 包含空字符 (NUL)", "MSISDN 不是有效的 UTF-8".
  std::string Reason() const;
};

// The record that the last Read of `reader` could not read (kBadRecord), as a rejection; its
// detail is a view into the reader, valid until its next Read.
RejectedRecord UnreadableRecord(int64_t line, const Reader& reader);

class RejectedRecords {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = RejectedRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const RejectedRecord*;
    using reference = const RejectedRecord&;

    Iterator() = default;
    const RejectedRecord& operator*() const { return current_; }
    const RejectedRecord* operator->() const { return &current_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const {
      return chunk_ == other.chunk_ && offset_ == other.offset_;
    }

   private:
    friend class RejectedRecords;
    Iterator(const RejectedRecords* records, size_t chunk, size_t offset);
    void Decode();

    const RejectedRecords* records_ = nullptr;
    size_t chunk_ = 0;
    size_t offset_ = 0;
    size_t next_offset_ = 0;
    RejectedRecord current_;
  };

  RejectedRecords() = default;
  RejectedRecords(RejectedRecords&&) noexcept = default;
  RejectedRecords& operator=(RejectedRecords&&) noexcept = default;
  RejectedRecords(const RejectedRecords&) = delete;
  RejectedRecords& operator=(const RejectedRecords&) = delete;

  void Add(const RejectedRecord& record);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const;
  Iterator end() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
    size_t capacity = 0;
  };

  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  std::string scratch_;  // the record being encoded
};

}  // namespace tarven::csv
