// The endpoint inside the real worker binary: off by default, and a port that cannot be bound
// stops the start-up like an unreachable Redis does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/worker_fixture.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;

class WorkerEndpointTest : public WorkerFixture {
 protected:
  WorkerEndpointTest() : WorkerFixture(11) {}
};

TEST_F(WorkerEndpointTest, OffUnlessEnabled) {
  StartWorker();
  EXPECT_EQ(Log().find("管理接口已启动"), std::string::npos) << Log();
  EXPECT_EQ(StopWorker(), 0);
}

TEST_F(WorkerEndpointTest, PortInUseIsFatalAndTheTokenIsNeverShown) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto env = Env();
  env["TARVEN_ADMIN_ENABLED"] = "true";
  env["TARVEN_ADMIN_PORT"] = port;
  env["TARVEN_ADMIN_TOKEN"] = "e2e-admin-secret-4711-abcdef";
  ChildProcess worker({TARVEN_WORKER_BIN}, env, dir_);
  auto status = worker.Wait(30s);
  close(taken);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("\"msg\":\"启动管理接口失败\",\"error\":\"listen on 127.0.0.1:" + port),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Worker 服务器已启动"), std::string::npos);
  EXPECT_EQ(log.find("e2e-admin-secret-4711"), std::string::npos);
  EXPECT_EQ(worker.Stderr().find("e2e-admin-secret-4711"), std::string::npos);
}

}  // namespace
}  // namespace tarven::testing
