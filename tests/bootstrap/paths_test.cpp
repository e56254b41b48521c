/*
 * Checks path cleaning and the split into directory and last element against tables of input and
 * expected text.
 */
#include "bootstrap/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace tarven::bootstrap {
namespace {

TEST(PathsTest, CleanPath) {
  // A ".." that climbs too far survives in a relative path but is dropped at the root: "a/../.."
  // cancels "a" and leaves "..", while "/../a" becomes "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/tmp/", "/tmp"},
      {"/tmp//tarven///logs", "/tmp/tarven/logs"},
      {"/tmp/./tarven/.", "/tmp/tarven"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"./a/", "a"},
      {"a/..", "."},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(CleanPath(path), want) << path;
}

TEST(PathsTest, DirectoryOfAndLastElement) {
  // A trailing slash affects the two halves differently: "/app//logs/" has directory "/app/logs"
  // but last element "logs", so joining them does not restore the path.
  const struct {
    std::string path, directory, last;
  } cases[] = {
      {"/app/logs/app.log", "/app/logs", "app.log"},
      {"app.log", ".", "app.log"},
      {"/app.log", "/", "app.log"},
      {"logs/app.log", "logs", "app.log"},
      {"/app//logs/", "/app/logs", "logs"},
      {"/tmp/tarven-storage", "/tmp", "tarven-storage"},
      {"/", "/", "/"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
    EXPECT_EQ(LastElement(c.path), c.last) << c.path;
  }
}

}  // namespace
}  // namespace tarven::bootstrap
