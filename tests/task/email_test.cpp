/*
 * Takes the email task through its three stages: decoding the raw JSON, validating the decoded
 * payload, and the handler that runs both. The first two are called directly with small inputs.
 * The handler gets a log kept in memory, and its returned error is checked together with the
 * single entry it wrote, since a payload it rejects must leave a trace and must not be tried
 * again.
 */
#include "task/email.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/log_capture.h"
#include "task/make_task.h"
#include "taskq/handler.h"

namespace tarven::task {
namespace {

using testing::LogCapture;
using testing::MakeTask;

TEST(EmailPayloadTest, DecodesKnownKeysAndIgnoresTheRest) {
  Result<EmailPayload> p = decodeEmailPayload(
      R"({"request_id":"r1","to":"a@b","subject":"s","body":"b","cc":["x","y",null],)"
      R"("attachments":["f"],"priority":9,"extra":{"k":[1]}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->request_id, "r1");
  EXPECT_EQ(p->to, "a@b");
  EXPECT_EQ(p->subject, "s");
  EXPECT_EQ(p->body, "b");
  // A null inside the array keeps its place as an empty string, so cc has three elements, not two.
  EXPECT_EQ(p->cc, (std::vector<std::string>{"x", "y", ""}));
  EXPECT_EQ(p->attachments, (std::vector<std::string>{"f"}));
}

TEST(EmailPayloadTest, MissingOrNullKeysAreEmpty) {
  // A bare null document decodes like an empty object, and a null value like an absent key.
  for (const char* raw : {"{}", "null", R"({"to":null,"cc":null})"}) {
    Result<EmailPayload> p = decodeEmailPayload(raw);
    ASSERT_TRUE(p.ok()) << raw << ": " << p.error().message();
    EXPECT_TRUE(p->to.empty() && p->cc.empty() && p->request_id.empty()) << raw;
  }
}

TEST(EmailPayloadTest, WrongJsonTypeOrNoObjectFailsDecoding) {
  // Nothing is converted to fit: 42 does not become "42", and a lone string does not become a cc
  // list of one. The last three inputs are an unclosed object, empty text, and a complete object
  // with text after it.
  for (const char* raw : {
           R"({"to":42})",
           R"({"cc":"a@b"})",
           R"({"cc":[1]})",
           R"({"body":["x"]})",
           R"({"request_id":true})",
           R"(["to"])",
           R"("text")",
           R"({"to":"a@b")",
           "",
           R"({"to":"a@b"} trailing)",
       }) {
    EXPECT_FALSE(decodeEmailPayload(raw).ok()) << raw;
  }
}

TEST(EmailPayloadTest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    EmailPayload payload;
    const char* error;  // null: valid
  };
  // Each failing case passes the rules before the one it names, which fixes their order. The
  // format rule asks for no more than an @ sign: "@" passes it and fails on the subject instead.
  // Blanks are not trimmed, so a single space counts as filled, and cc addresses are not checked.
  const std::vector<Case> cases = {
      {{}, "request_id 不能为空"},
      {{.request_id = "r"}, "收件人不能为空"},
      {{.request_id = "r", .to = "no-at-sign"}, "邮箱格式无效"},
      {{.request_id = "r", .to = "@"}, "邮件主题不能为空"},
      {{.request_id = "r", .to = "a@b", .subject = "s"}, "邮件正文不能为空"},
      {{.request_id = " ", .to = " @ ", .subject = " ", .body = " "}, nullptr},
      {{.request_id = "r", .to = "a@b", .subject = "s", .body = "b", .cc = {"not an address"}},
       nullptr},
  };
  for (const Case& c : cases) {
    Status st = validatePayload(c.payload);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Rejected payloads never reach the lock, so no Redis client is needed.
TEST(EmailHandlerTest, RejectedPayloadIsLoggedAndNotRetried) {
  struct Case {
    const char* payload;
    const char* log_message;
    const char* id_key;
    const char* id_value;
    const char* error;  // the logged error, when fixed
  };
  // "{}" decodes and then fails validation, so it is logged with an empty request_id. A payload
  // that does not decode has no request_id to show, and the queue's task id identifies it instead.
  const std::vector<Case> cases = {
      {R"({"request_id":"r9","to":"nobody","subject":"s","body":"b"})", "邮件任务载荷验证失败",
       "request_id", "r9", "邮箱格式无效"},
      {"{}", "邮件任务载荷验证失败", "request_id", "", "request_id 不能为空"},
      {R"({"request_id":"r9","to":7})", "解析邮件任务载荷失败", "task_id", "task-1", nullptr},
  };
  for (const Case& c : cases) {
    // A new log for each case, so that the count of one entry below covers this case alone.
    LogCapture log;
    EmailHandler handler(nullptr, log.logger());
    Status st =
        handler.HandleEmailSend(Context::Background(), MakeTask("email:send", c.payload, "task-1"));
    ASSERT_FALSE(st.ok()) << c.payload;
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry)) << c.payload;
    EXPECT_TRUE(st.error().message().starts_with(std::string(c.log_message) + ": "))
        << st.error().message();
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.payload;
    EXPECT_TRUE(LogCapture::HasLevel(entries[0], logger::Level::kError));
    EXPECT_EQ(entries[0]["msg"], c.log_message);
    EXPECT_EQ(LogCapture::FieldKeys(entries[0]), (std::vector<std::string>{"error", c.id_key}));
    EXPECT_EQ(entries[0][c.id_key], c.id_value);
    if (c.error != nullptr) {
      EXPECT_EQ(entries[0]["error"], c.error);
    }
  }
}

}  // namespace
}  // namespace tarven::task
