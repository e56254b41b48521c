/*
 * Checks the two byte sources, one over a file descriptor and one over a stream, through their
 * shared Read contract: a count of bytes, zero at the end, or an error with a message.
 */
#include "csv/byte_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace tarven::csv {
namespace {

std::string ReadToEnd(ByteSource& source) {
  std::string all;
  // Smaller than the test inputs, so several reads must be joined.
  char buffer[3];
  for (;;) {
    Result<size_t> n = source.Read(buffer, sizeof buffer);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().message();
      return all;
    }
    if (*n == 0) return all;
    all.append(buffer, *n);
  }
}

TEST(FdSourceTest, ReadsAFileDescriptorToItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "a,b\nc,d\n", 8), 8);
  // With the write end open, the read after the last byte would block instead of reporting the
  // end.
  close(fds[1]);
  FdSource source(fds[0]);
  EXPECT_EQ(ReadToEnd(source), "a,b\nc,d\n");
  close(fds[0]);
}

TEST(FdSourceTest, ReportsTheSystemError) {
  FdSource source(-1);
  char buffer[4];
  Result<size_t> n = source.Read(buffer, sizeof buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "Bad file descriptor");
}

TEST(IstreamSourceTest, ReadsAStreamToItsEnd) {
  std::istringstream in("x,y\nz");
  IstreamSource source(in);
  EXPECT_EQ(ReadToEnd(source), "x,y\nz");
}

// Stands in for a failing device: the stream catches this exception and sets badbit.
class ThrowingBuffer : public std::streambuf {
 protected:
  int_type underflow() override { throw std::runtime_error("device lost"); }
};

TEST(IstreamSourceTest, FailedStreamIsAnErrorWhetherItThrowsOrNot) {
  for (bool throws : {false, true}) {
    ThrowingBuffer buffer;
    std::istream in(&buffer);
    // With badbit in the mask the stream rethrows the original exception, so its text reaches the
    // message.
    if (throws) in.exceptions(std::ios::badbit);
    IstreamSource source(in);
    char bytes[4];
    Result<size_t> n = source.Read(bytes, sizeof bytes);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(),
              throws ? "input stream failed: device lost" : "input stream failed");
  }
}

}  // namespace
}  // namespace tarven::csv
