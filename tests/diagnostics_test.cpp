#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/log.h"
#include "ui/diagnostics.h"

namespace orvalis::ui {
namespace {

namespace fs = std::filesystem;

TEST(Diagnostics, FileAddressesOfLocalFolders) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/ann/.local/state/zorvikhall/orvalis", "file:///home/ann/.local/state/zorvikhall/orvalis"},
      {"/home/ann b/state#1?x%", "file:///home/ann%20b/state%231%3Fx%25"},
      {"/home/J\xC3\xB6rg", "file:///home/J%C3%B6rg"},
      {"C:\\Users\\Ann B\\AppData\\Local\\zorvikhall\\orvalis",
       "file:///C:/Users/Ann%20B/AppData/Local/zorvikhall/orvalis"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(FileURI(path), uri) << path;
}

// The report's share of the log: the last lines, reaching into the rotated
// file when the current one has fewer.
TEST(Diagnostics, LogTailTakesTheLastLinesAcrossARotation) {
  const fs::path folder =
      fs::temp_directory_path() /
      ("orvalis-diag-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  log::SetRotateBytesForTest(600);
  log::StartFile(folder.string());
  for (int i = 0; i < 30; ++i) log::Printf("[test] line %02d", i);  // 34 bytes each: rotated
  ASSERT_TRUE(fs::exists(folder / "orvalis.log.1"));
  const std::string tail = LogTail(20);
  log::CloseFileForTest();
  log::SetRotateBytesForTest(log::kRotateBytes);
  fs::remove_all(folder);

  std::size_t lines = 0;
  for (char c : tail) lines += c == '\n';
  EXPECT_EQ(lines, 20u) << tail;
  EXPECT_EQ(tail.find("[test] line 09\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("[test] line 10\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.substr(tail.size() - 15), "[test] line 29\n");
}

}  // namespace
}  // namespace orvalis::ui
