// SPDX-License-Identifier: MIT
#include "src/install/file_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Names of every length from 1 to the longest, in both separators' forms,
// so that names end at every offset of the reading buffer and lie across
// its boundaries.
pairs many_pairs(bool with_newlines) {
  pairs all;
  size_t length = 1;
  for (int i = 0; all.size() < 700; ++i) {
    std::string source(length, static_cast<char>('a' + i % 26));
    std::string dest = std::to_string(i);
    dest.insert(0, 1, 'd');
    dest.append(with_newlines ? "\n\t x" : " x");
    source[0] = static_cast<char>(0x80 + i % 100);
    all.emplace_back(source, dest);
    length = length * 7 % max_list_name + 1;
  }
  all.emplace_back(std::string(max_list_name, 'm'), std::string(max_list_name, 'n'));
  return all;
}

std::string list_text(const pairs& all, char separator) {
  std::string text;
  for (const auto& [source, dest] : all) text += source + separator + dest + separator;
  return text;
}

// Reads every pair of an open list.
pairs read_all(file_list* list, bool* failed) {
  pairs got;
  while (next_pair(list, failed)) got.emplace_back(list->source, list->dest);
  return got;
}

TEST(FileList, ReadsEveryPairOfALongFileInBothForms) {
  test_support::scratch_dir dir("file-list");
  for (char separator : {'\n', '\0'}) {
    pairs want = many_pairs(separator == '\0');
    std::string text = list_text(want, separator);
    ASSERT_GT(text.size(), 4 * list_chunk);
    std::string name = dir.path + "/list";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    static file_list list;
    list = {};
    ASSERT_TRUE(open_file_list(name.c_str(), separator, &list));
    bool failed = true;
    pairs got = read_all(&list, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << static_cast<int>(separator);
    close_file_list(&list);
  }
}

// The check counts the pairs, and the runs of consecutive DESTs with one
// leading part (the same text: "a/x" and "./a/y" are two).
TEST(FileList, CountsThePairsAndTheirDirectories) {
  test_support::scratch_dir dir("file-list");
  struct row {
    const char* text;
    uintmax_t pairs, directories;
  } rows[] = {
      {"", 0, 0},
      {"s\nx\n", 1, 1},
      {"s\na/x\ns\na/y\ns\nb/z\ns\na/w\n", 4, 3},
      {"s\na/x\ns\n./a/y\ns\n/a/z\ns\n/a/w\n", 4, 3},
      {"s\nx\ns\ny\ns\nd/\n", 3, 1},  // "d/" is a last component, no leading part
  };
  for (const row& r : rows) {
    std::string name = dir.path + "/list";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, r.text, strlen(r.text)), static_cast<ssize_t>(strlen(r.text)));
    close(fd);
    static file_list list;
    list = {};
    ASSERT_TRUE(open_file_list(name.c_str(), '\n', &list)) << r.text;
    EXPECT_EQ(list.pairs, r.pairs) << r.text;
    EXPECT_EQ(list.directories, r.directories) << r.text;
    close_file_list(&list);
  }
}

// A pipe is copied into a temporary file as it is checked: the pairs come
// back whole from the copy.
TEST(FileList, ReadsEveryPairOfAPipe) {
  test_support::scratch_dir dir("file-list");
  setenv("TMPDIR", dir.path.c_str(), 1);
  pairs want = many_pairs(true);
  std::string text = list_text(want, '\0');
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(ends[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(ends[1]);
  });
  int saved_stdin = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  close(ends[0]);
  static file_list list;
  list = {};
  bool opened = open_file_list("-", '\0', &list);
  writer.join();
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  unsetenv("TMPDIR");
  ASSERT_TRUE(opened);
  EXPECT_NE(list.fd, STDIN_FILENO);
  bool failed = true;
  pairs got = read_all(&list, &failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(got == want);
  close_file_list(&list);
}

// The line a fault is reported at, across the buffer's boundary.
TEST(FileList, FaultsNameTheirLinePastTheFirstBuffer) {
  test_support::scratch_dir dir("file-list");
  std::string text;
  unsigned lines = 0;
  while (text.size() < 3 * list_chunk) {
    text += "name-" + std::to_string(lines) + "\n";
    ++lines;
  }
  if (lines % 2) {
    text += "one-more\n";
    ++lines;
  }
  struct fault {
    std::string tail;
    std::string message;
  };
  const fault faults[] = {
      {"\n", "empty name"},
      {"odd\n", "'odd' has no destination"},
      {std::string(max_list_name + 1, 'y') + "\n", "line too long"},
  };
  for (const fault& f : faults) {
    std::string name = dir.path + "/list";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string all = text + f.tail;
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    static file_list list;
    list = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_file_list(name.c_str(), '\n', &list));
    std::string err = testing::internal::GetCapturedStderr();
    std::string where = "'" + name + "':" + std::to_string(lines + 1) + ": ";
    EXPECT_NE(err.find(where + f.message), std::string::npos) << err;
    close_file_list(&list);
  }
}

}  // namespace
