/*
 * Exercises the routing of task types to handlers: which registered name wins, what an unmatched
 * type returns and which names are refused. Each test fills the fixture's mux first and then
 * routes types through it, comparing the text of the returned status with the expected name or
 * error.
 */
#include "queue/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "taskq/handler.h"

namespace tarven::queue {
namespace {

taskq::Task TaskOfType(std::string type) {
  taskq::Task task;
  task.type = std::move(type);
  return task;
}

// A router whose handlers fail with the name they were registered under, so that a test can see
// which one a task reached.
class MuxTest : public ::testing::Test {
 protected:
  void Register(const std::string& name) {
    // The handler captures its own copy of the name, because the string made for this call is gone
    // by the time a task is routed.
    ASSERT_TRUE(mux_.HandleFunc(name,
                                [name](const Context&, const taskq::Task&) -> Status {
                                  return Error("handled by " + name);
                                })
                    .ok());
  }

  std::string Route(const std::string& type) {
    Status st = mux_.ProcessTask(Context::Background(), TaskOfType(type));
    return st.ok() ? "ok" : st.error().message();
  }

  Mux mux_;
};

TEST_F(MuxTest, ExactNameThenLongestRegisteredPrefix) {
  for (const char* name : {"email:send", "data", "data:sync", "data:sync:full:x"})
    Register(name);
  EXPECT_EQ(Route("email:send"), "handled by email:send");
  EXPECT_EQ(Route("email:sender"), "handled by email:send");
  EXPECT_EQ(Route("data:sync"), "handled by data:sync");
  EXPECT_EQ(Route("data:sync:incremental"), "handled by data:sync");
  // "data" and "data:sync" are prefixes of this type too; the longest registered one wins.
  EXPECT_EQ(Route("data:sync:full:x:y"), "handled by data:sync:full:x");
  // Prefixes are compared by character and need not end at a colon, so "data" also takes
  // "database".
  EXPECT_EQ(Route("database"), "handled by data");
}

TEST_F(MuxTest, UnmatchedTypeFailsWithItsQuotedNameAndIsRetried) {
  Register("email:send");
  struct Case {
    std::string type;
    std::string error;
  };
  // "email" is itself a prefix of the registered "email:send", but matching works only the other
  // way round: the registered name has to begin the type.
  for (const Case& c : {Case{"sms:send", R"(handler not found for task "sms:send")"},
                        Case{"email", R"(handler not found for task "email")"},
                        Case{"", R"(handler not found for task "")"},
                        Case{"sms\n\"x\"\xff", R"(handler not found for task "sms\n\"x\"\xff")"}}) {
    Status st = mux_.ProcessTask(Context::Background(), TaskOfType(c.type));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(st.error().Is(taskq::kSkipRetry));
  }
}

TEST_F(MuxTest, RefusesBlankAndRepeatedNamesAndKeepsTheFirstHandler) {
  Register("email:send");
  for (const char* name : {"", " ", "\t\n", "email:send"}) {
    EXPECT_FALSE(
        mux_.HandleFunc(name, [](const Context&, const taskq::Task&) { return Ok(); }).ok())
        << '"' << name << '"';
  }
  // A replaced handler would succeed and make this "ok", so the text proves that the first
  // registration survived.
  EXPECT_EQ(Route("email:send"), "handled by email:send");
  EXPECT_EQ(mux_.Match(" "), nullptr);
}

}  // namespace
}  // namespace tarven::queue
