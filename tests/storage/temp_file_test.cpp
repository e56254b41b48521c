/*
 * Checks a writer for temporary files and the function that derives such a file's extension from a
 * storage key. The fixture gives each test its own directory, so the number of entries in it tells
 * which files exist. A file is created, written and committed; without the commit it goes away
 * when the writer that owns it is destroyed.
 */
#include "storage/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace tarven::storage {
namespace {

namespace fs = std::filesystem;

// A dot counts only after the last slash, so "a.b/cards" has no extension and falls back to
// ".tmp". In "a/.." nothing follows the last dot, which leaves ".".
TEST(TempExtensionTest, TakesTheLastDotOfTheLastPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"imports/2026/cards.csv", ".csv"},
      {"imports/cards", ".tmp"},
      {"a.b/cards", ".tmp"},
      {"cards.", "."},
      {"x/.hidden", ".hidden"},
      {"a.tar.gz", ".gz"},
      {"", ".tmp"},
      {"dir/", ".tmp"},
      {"a/..", "."},
  };
  for (const auto& [key, extension] : cases)
    EXPECT_EQ(TempExtension(key), extension) << key;
}

class TempFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarven-temp-file-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t FileCount() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(TempFileWriterTest, CommittedFileIsPrivateAndKept) {
  ::umask(0);  // the mode must not depend on the process's umask
  std::string path;
  {
    // The inner scope ends the writer's life before the checks, so the committed file has to
    // outlast the destructor.
    auto file = TempFileWriter::Create(dir_, ".csv");
    ASSERT_TRUE(file) << file.error().message();
    path = file->path();
    ASSERT_TRUE(file->Write("iccid,msisdn\n"));
    ASSERT_TRUE(file->Commit());
  }
  ::umask(022);
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex(R"(download-[0-9]{1,10}\.csv)")))
      << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With a umask of 0 no bits are masked out, so 0600 has to come from the writer itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "iccid,msisdn\n");
}

TEST_F(TempFileWriterTest, UncommittedFileIsRemoved) {
  {
    auto file = TempFileWriter::Create(dir_, ".tmp");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("partial"));
    EXPECT_EQ(FileCount(), 1u);
    auto moved = std::move(*file);  // ownership moves with the writer
    EXPECT_EQ(FileCount(), 1u);
  }
  EXPECT_EQ(FileCount(), 0u);
}

TEST_F(TempFileWriterTest, ManyFilesNeverShareAName) {
  // The writers stay in the vector so that the 200 uncommitted files exist at the same time; a
  // writer dropped inside the loop would take its file with it and hide a reused name.
  std::vector<TempFileWriter> files;
  for (int i = 0; i < 200; ++i) {
    auto file = TempFileWriter::Create(dir_, ".csv");
    ASSERT_TRUE(file);
    files.push_back(std::move(*file));
  }
  EXPECT_EQ(FileCount(), 200u);
}

TEST_F(TempFileWriterTest, MissingDirectoryGivesTheSystemMessage) {
  auto file = TempFileWriter::Create((dir_ / "missing").string(), ".csv");
  ASSERT_FALSE(file);
  EXPECT_TRUE(std::regex_match(file.error().message(),
                               std::regex("open " + (dir_ / "missing").string() +
                                          R"(/download-[0-9]+\.csv: No such file or directory)")))
      << file.error().message();
}

}  // namespace
}  // namespace tarven::storage
