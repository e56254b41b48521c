#include "csv/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/test_sources.h"

namespace tarven::csv {
namespace {

using testing::ScriptedSource;
using testing::StringSource;

// Every outcome of reading `source` to its end: "<line>:<field>|<field>..." for a record,
// "!<text>" for an error. Gives up after 100 reads so a reader that never ends fails the test.
std::vector<std::string> ReadAll(ByteSource& source, ReaderOptions options = {}) {
  Reader reader(source, options);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 100; ++i) {
    Result<Record> record = reader.Read();
    if (!record.ok()) {
      // The end of input also arrives as an error, so it has to be told apart before the rest are
      // recorded.
      if (record.error().Is(kEndOfInput)) return outcomes;
      outcomes.push_back("!" + record.error().message());
      // Reads on with the same reader, since recovery after an error is part of what is tested.
      continue;
    }
    std::string text = std::to_string(record->line) + ":";
    for (size_t f = 0; f < record->fields.size(); ++f) {
      text += (f == 0 ? "" : "|") + record->fields[f];
    }
    outcomes.push_back(text);
  }
  ADD_FAILURE() << "the reader did not reach the end of the input";
  return outcomes;
}

struct ReadCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

// Each case is read whole and one byte per read, so every state of the reader meets a buffer
// boundary.
void ExpectReads(const ReadCase& c, ReaderOptions options = {}) {
  // A chunk of one byte puts a boundary after each byte, also inside multi-byte characters, CR LF
  // pairs and doubled quotes.
  for (size_t chunk : {StringSource::kAnySize, size_t{1}}) {
    StringSource source(c.input, chunk);
    EXPECT_EQ(ReadAll(source, options), c.want) << c.name << ", chunk " << chunk;
  }
}

TEST(ReaderTest, ReadsWellFormedRecords) {
  const std::vector<ReadCase> cases = {
      {"empty input", "", {}},
      {"variable field counts", "a,b\nc\nd,e,f\n", {"1:a|b", "2:c", "3:d|e|f"}},
      {"no final line end", "a,b\nc", {"1:a|b", "2:c"}},
      {"crlf", "a,b\r\nc\r\n", {"1:a|b", "2:c"}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n\n", {"3:a", "6:b"}},
      {"white-space line is a record", "  \na\n", {"1:", "2:a"}},
      {"empty fields", ",\na,\n,b\n", {"1:|", "2:a|", "3:|b"}},
      {"leading space dropped, trailing kept", " a ,\t b\t", {"1:a |b\t"}},
      {"unicode leading space", "\u3000x,\u00a0\u2003y", {"1:x|y"}},
      {"space before opening quote", "  \"a\", \t\"b\"", {"1:a|b"}},
      {"quoted separator and doubled quotes", "\"a,b\",\"say \"\"hi\"\"\"\n", {"1:a,b|say \"hi\""}},
      {"empty quoted fields", "\"\",\"\"\n\"\"", {"1:|", "2:"}},
      {"quoted space kept", "\" a \"", {"1: a "}},
      {"quoted line breaks", "\"l1\nl2\",x\nnext\n", {"1:l1\nl2|x", "3:next"}},
      {"quoted crlf kept as it stands", "\"a\r\nb\"\r\nc\r\n", {"1:a\r\nb", "3:c"}},
      {"lone carriage return is data", "a\rb,c\n", {"1:a\rb|c"}},
      {"byte-order mark kept by default",
       "\xEF\xBB\xBF"
       "a,b",
       {"1:\xEF\xBB\xBF"
        "a|b"}},
  };
  for (const ReadCase& c : cases)
    ExpectReads(c);
}

TEST(ReaderTest, MalformedRecordsNameLineAndColumnAndReadingResumesOnTheNextLine) {
  const std::vector<ReadCase> cases = {
      {"bare quote",
       "a,b\nab\"c,d\nx,y\n",
       {"1:a|b", "!line 2, column 3: quote in an unquoted field", "3:x|y"}},
      {"text after closing quote",
       "\"a\"b,c\nok\n",
       {"!line 1, column 4: text after a closing quote", "2:ok"}},
      {"blank after closing quote",
       "\"a\" ,b\nok",
       {"!line 1, column 4: text after a closing quote", "2:ok"}},
      {"carriage return not ending the line",
       "\"a\"\rb\nok",
       {"!line 1, column 4: text after a closing quote", "2:ok"}},
      {"carriage return at the end", "\"a\"\r", {"!line 1, column 4: text after a closing quote"}},
      {"columns count characters",
       "卡号,号\"码\n",
       {"!line 1, column 5: quote in an unquoted field"}},
      {"error on a later line of a quoted field",
       "\"a\nb\"x\nok\n",
       {"!line 2, column 3: text after a closing quote", "3:ok"}},
      // The rest of the bad line is dropped, so the quote opened there does not swallow the next
      // lines; the quote's partner on line 2 is then itself a bare quote.
      {"resume does not continue an open quote",
       "a\"b,\"c\nd\"\ne\n",
       {"!line 1, column 2: quote in an unquoted field",
        "!line 2, column 2: quote in an unquoted field", "3:e"}},
      {"quote never closed",
       "ok\n x,\"abc\ndef\n",
       {"1:ok", "!line 2, column 4: quoted field not closed at the end of the input"}},
  };
  for (const ReadCase& c : cases)
    ExpectReads(c);
}

TEST(ReaderTest, TooLongFieldsAndRecordsAreReportedAtTheirEndWithoutBeingKept) {
  const ReaderOptions small{.max_field_size = 8, .max_record_size = 24};
  const std::vector<ReadCase> cases = {
      {"field at the limit", "12345678,x\n", {"1:12345678|x"}},
      {"field over the limit",
       "a\n123456789,x\nb\n",
       {"1:a", "!line 2: field longer than 8 bytes", "3:b"}},
      {"quoted field over the limit spans lines",
       "\"1234\n56789\",x\nb\n",
       {"!line 1: field longer than 8 bytes", "3:b"}},
      {"separators and line ends inside the long quoted field do not end it",
       "\"12345678,\n\"\"x\"\nb\n",
       {"!line 1: field longer than 8 bytes", "3:b"}},
      {"the first problem wins",
       "123456789\"x\nb\n",
       {"!line 1: field longer than 8 bytes", "2:b"}},
      {"record over the limit",
       "1,2,3,4,5,6,7,8,9,10,11,12\nb\n",
       {"!line 1: record longer than 24 bytes", "2:b"}},
      {"too long at the end of the input",
       "a\n123456789",
       {"1:a", "!line 2: field longer than 8 bytes"}},
  };
  for (const ReadCase& c : cases)
    ExpectReads(c, small);
}

TEST(ReaderTest, RefusesTextInAWideEncoding) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    const char* encoding;
  };
  const std::vector<Case> cases = {
      {"\xFF\xFE"
       "a\0,\0"s,
       "UTF-16LE"},
      {"\xFE\xFF\0a\0,"s, "UTF-16BE"},
      {"\xFF\xFE\0\0a\0\0\0"s, "UTF-32LE"},
      {"\0\0\xFE\xFF\0\0\0a"s, "UTF-32BE"},
      {"\xFF\xFE"s, "UTF-16LE"},  // a mark alone
      {"i\0c\0c\0i\0d\0"s, "UTF-16LE"},
      {"\0i\0c\0c\0i\0d"s, "UTF-16BE"},
      {"i\0\0\0c\0\0\0"s, "UTF-32LE"},
      {"\0\0\0i\0\0\0c"s, "UTF-32BE"},
  };
  for (const Case& c : cases) {
    StringSource source(c.input, 1);
    Reader reader(source, {.strip_byte_order_mark = true});
    Result<Record> first = reader.Read();
    ASSERT_FALSE(first.ok()) << c.encoding;
    EXPECT_TRUE(first.error().IsExactly(kUnsupportedEncoding));
    EXPECT_EQ(first.error().message(),
              std::string("文件编码为 ") + c.encoding + "，请另存为 UTF-8 编码的 CSV");
    EXPECT_TRUE(reader.Read().error().Is(kEndOfInput)) << c.encoding;
  }
  // UTF-8 text with a NUL byte later on is read as it is.
  StringSource utf8("ab,c\0d\n"s);
  EXPECT_EQ(ReadAll(utf8), (std::vector<std::string>{"1:ab|c\0d"s}));
}

// Exactly one mark is removed, and only as the first three bytes of the input. A second mark, one
// on a later line or an incomplete one stays in the field as data. A file holding nothing but the
// mark yields no record.
TEST(ReaderTest, StripsOnlyAByteOrderMarkAtTheStart) {
  const ReaderOptions strip{.strip_byte_order_mark = true};
  const std::vector<ReadCase> cases = {
      {"mark then header",
       "\xEF\xBB\xBF"
       "a,b\n\xEF\xBB\xBF"
       "c",
       {"1:a|b",
        "2:\xEF\xBB\xBF"
        "c"}},
      {"only the mark", "\xEF\xBB\xBF", {}},
      {"one mark removed, not two",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       {"1:\xEF\xBB\xBF"
        "a"}},
      {"shorter than a mark", "\xEF\xBB", {"1:\xEF\xBB"}},
      {"mark before a quoted field", "\xEF\xBB\xBF\"a\"", {"1:a"}},
  };
  for (const ReadCase& c : cases)
    ExpectReads(c, strip);
}

TEST(ReaderTest, RecordsAcrossTheReadBufferBoundary) {
  // Puts a doubled quote, a quoted line break, a CR LF and a multi-byte leading space at every
  // position around the end of the first buffer.
  for (size_t pad = kReadBufferSize - 12; pad <= kReadBufferSize + 2; ++pad) {
    // At the smallest pad the first buffer ends two bytes into the three-byte U+3000; each larger
    // pad moves the boundary one byte back, until it falls inside the padding itself.
    const std::string padding(pad, 'x');
    StringSource source(padding + ",\"q\"\"\nz\"\r\n\u3000next\r\n");
    EXPECT_EQ(ReadAll(source), (std::vector<std::string>{"1:" + padding + "|q\"\nz", "3:next"}))
        << "pad " << pad;
  }
}

TEST(ReaderTest, ReadFailureDropsTheRecordInProgressAndReadingGoesOn) {
  ScriptedSource source({"a,b\nc,d", std::nullopt, ",e\nf,g\n", ""});
  EXPECT_EQ(ReadAll(source),
            (std::vector<std::string>{"1:a|b", "!line 2: read failed: disk gone", "3:f|g"}));
}

TEST(ReaderTest, ReadFailureBetweenRecordsLosesNothing) {
  ScriptedSource source({"a,b\n", std::nullopt, "c,d\n", ""});
  EXPECT_EQ(ReadAll(source),
            (std::vector<std::string>{"1:a|b", "!line 2: read failed: disk gone", "2:c|d"}));
}

// The script has one failure more than the limit in total, but never two in a row. Each good read
// has to reset the count, or the last records would be missing.
TEST(ReaderTest, FailuresSeparatedByGoodReadsDoNotEndTheInput) {
  std::vector<std::optional<std::string>> steps;
  std::vector<std::string> want;
  for (int i = 1; i <= kMaxConsecutiveReadErrors + 1; ++i) {
    steps.push_back(std::to_string(i) + "\n");
    steps.push_back(std::nullopt);
    want.push_back(std::to_string(i) + ":" + std::to_string(i));
    want.push_back("!line " + std::to_string(i + 1) + ": read failed: disk gone");
  }
  steps.push_back("");
  ScriptedSource source(std::move(steps));
  EXPECT_EQ(ReadAll(source), want);
}

// The last step of the script repeats, so the source never recovers. Every failed attempt is
// reported, and after the limit the reader reports the end of the input.
TEST(ReaderTest, SourceThatKeepsFailingEndsTheInput) {
  ScriptedSource source({"a,b\nc", std::nullopt});
  const std::vector<std::string> outcomes = ReadAll(source);
  std::vector<std::string> want = {"1:a|b"};
  want.insert(want.end(), kMaxConsecutiveReadErrors, "!line 2: read failed: disk gone");
  EXPECT_EQ(outcomes, want);
  // One good read plus the allowed failures: the source is not asked again once the reader has
  // given up.
  EXPECT_EQ(source.reads(), 1 + kMaxConsecutiveReadErrors);
}

// The failure falls between the first and second byte of the mark. The byte already read must be
// kept for the retry; otherwise the mark would not be recognised and its remains would end up in
// the first field.
TEST(ReaderTest, FailureWhileLookingForTheByteOrderMarkIsRetried) {
  ScriptedSource source({"\xEF", std::nullopt,
                         "\xBB\xBF"
                         "a\n",
                         ""});
  EXPECT_EQ(ReadAll(source, {.strip_byte_order_mark = true}),
            (std::vector<std::string>{"!line 1: read failed: disk gone", "1:a"}));
}

}  // namespace
}  // namespace tarven::csv
