// SPDX-License-Identifier: MIT
#include "src/install/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/diagnostics.h"
#include "src/copy/options.h"
#include "src/install/settings.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_files.h"

namespace {

using test_support::write_file;

// Inside this namespace the plain name means this struct, so the base has to be spelled with its
// namespace; the tests can then declare a directory without repeating the prefix.
struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-install-compare") {}
};

// Passes a as the source and b as the destination. A path that cannot be opened reaches
// same_contents as -1, which counts as a read error, so the answer is false.
bool compare_files(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY);
  int fb = open(b.c_str(), O_RDONLY);
  bool same = same_contents(fa, fb);
  close(fa);
  close(fb);
  return same;
}

TEST(SameContents, ComparesEveryChunk) {
  scratch_dir dir;
  // 12305 bytes: three blocks of 4096 and a tail of 17. The byte changed below is the very last,
  // so only a comparison that reads to the end tells the two apart.
  std::string big(3 * 4096 + 17, 'x');
  std::string other = big;
  other.back() = 'y';
  // The order within a pair matters: a 12305-byte source against its first 4096 bytes is a
  // difference, yet those 4096 bytes as the source against the longer file are expected to match.
  struct { std::string a, b; bool same; } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {big, big, true},
      {big, other, false},
      {big, big.substr(0, 4096), false},
      {big.substr(0, 4096), big, true},  // sizes are compared before, not here
      {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "a", c.a);
    write_file(dir / "b", c.b);
    EXPECT_EQ(compare_files(dir / "a", dir / "b"), c.same) << c.a.size() << " " << c.b.size();
  }
}

TEST(SameContents, ReadErrorOnEitherSideIsADifference) {
  scratch_dir dir;
  write_file(dir / "empty", "");
  int broken = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);  // read fails with EISDIR
  int empty = open((dir / "empty").c_str(), O_RDONLY);
  // The other side is empty on purpose: if the failed read were taken for end of file, both sides
  // would look empty and equal.
  EXPECT_FALSE(same_contents(broken, empty));
  EXPECT_FALSE(same_contents(-1, empty));
  write_file(dir / "data", "data");
  int data = open((dir / "data").c_str(), O_RDONLY);
  EXPECT_FALSE(same_contents(data, broken));
  close(broken);
  close(empty);
  close(data);
}

TEST(SameContents, ComparisonsAtOnceEachReadThroughTheirOwnBuffers) {
  // Workers compare files at the same time: each pair gets its own answer
  // (with shared buffers one comparison would read the other's bytes; the
  // ThreadSanitizer run of this test reports such a race).
  scratch_dir dir;
  // Names and changed bytes come from single characters offset by the index, so more than ten
  // pairs would run past the digit '9'.
  constexpr int pairs = 4;
  std::string base(64 * 1024 + 3, 'q');
  // Pair i: dir/a<i> and dir/b<i>, equal for an even i.
  auto name = [&](char side, int i) { return dir / std::string{side, static_cast<char>('0' + i)}; };
  for (int i = 0; i < pairs; ++i) {
    std::string other = base;
    // The changed position moves with the pair. Of 65539 bytes, pair 1 differs at offset 65537, in
    // the 3-byte tail, and pair 3 at 65535, the last byte of the first 64 KiB.
    other[other.size() - 1 - i] = static_cast<char>('a' + i);
    write_file(name('a', i), base);
    write_file(name('b', i), i % 2 ? other : base);
  }
  // Each thread writes only its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> wrong(pairs, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round)
        if (compare_files(name('a', i), name('b', i)) != (i % 2 == 0))
          ++wrong[i];
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < pairs; ++i) EXPECT_EQ(wrong[i], 0) << "pair " << i;
}

// Settings as install has them without options.
struct default_run {
  install_settings settings;
};

TEST(AlreadyIdentical, EveryConditionCanRefuse) {
  scratch_dir dir;
  default_run run;
  umask(0);
  const std::string src = dir / "src", dest = dir / "dest";
  auto identical = [&] {
    const destination place = {.full = dest.c_str(), .dirfd = AT_FDCWD, .rel = dest.c_str()};
    return already_identical(run.settings, src.c_str(), place);
  };
  // What a refusal found different (compare_difference bits; 0: identical).
  auto differences = [&] {
    const destination place = {.full = dest.c_str(), .dirfd = AT_FDCWD, .rel = dest.c_str()};
    unsigned found = 0;
    bool same = already_identical(run.settings, src.c_str(), place, nullptr, nullptr, &found);
    // Ties the result to the bits, so each check of a nonzero set below also proves that the call
    // returned false.
    EXPECT_EQ(same, found == 0);
    return found;
  };
  // Restores both files and the mode, but not the owner and group settings, which a case must put
  // back itself. The source's 0644 does not matter to the match: the destination's 0755 is held
  // against file_mode.
  auto reset = [&] {
    run.settings.file_mode = 0755;
    write_file(src, "contents\n", 0644);
    write_file(dest, "contents\n", 0755);
  };

  reset();
  EXPECT_TRUE(identical());

  reset();
  chmod(dest.c_str(), 0700);
  EXPECT_EQ(differences(), DIFFERED_MODE) << "mode differs";

  reset();
  // Still 9 bytes, so the size agrees and only reading the files can find the difference.
  write_file(dest, "contentz\n", 0755);
  EXPECT_EQ(differences(), DIFFERED_CONTENTS) << "one byte differs";

  reset();
  write_file(dest, "contents\n\n", 0755);
  EXPECT_EQ(differences(), DIFFERED_SIZE) << "size differs";

  reset();
  // Setting and destination agree on 04755, so DIFFERED_MODE stays clear and the special bit alone
  // refuses.
  run.settings.file_mode = 04755;
  chmod(dest.c_str(), 04755);
  EXPECT_EQ(differences(), DIFFERED_SPECIAL) << "set-ID mode";

  reset();
  chmod(src.c_str(), 02644);
  EXPECT_EQ(differences(), DIFFERED_SPECIAL) << "set-ID source";

  reset();
  unlink(dest.c_str());
  // The link's target has matching contents and mode, so following the link would wrongly find the
  // destination identical.
  write_file(dir / "real", "contents\n", 0755);
  ASSERT_EQ(symlink((dir / "real").c_str(), dest.c_str()), 0);
  EXPECT_EQ(differences(), DIFFERED_TYPE) << "destination symlink";

  reset();
  unlink(src.c_str());
  write_file(dir / "real", "contents\n", 0644);
  ASSERT_EQ(symlink((dir / "real").c_str(), src.c_str()), 0);
  EXPECT_EQ(differences(), DIFFERED_TYPE) << "source symlink";

  reset();
  unlink(dest.c_str());
  EXPECT_EQ(differences(), DIFFERED_NO_DEST) << "no destination";

  reset();
  // Only the wanted owner changes, not the file's, so the case needs no privilege to run chown.
  run.settings.uid_to_set = getuid() + 1;
  EXPECT_EQ(differences(), DIFFERED_OWNER) << "owner differs";
  run.settings.uid_to_set = getuid();
  run.settings.gid_to_set = getgid() + 1;
  EXPECT_EQ(differences(), DIFFERED_GROUP) << "group differs";
  run.settings.gid_to_set = getgid();
  EXPECT_TRUE(identical()) << "owner and group as asked";

  // Everything the status tells is told at once.
  reset();
  write_file(dest, "contents\n\n", 0700);
  run.settings.uid_to_set = getuid() + 1;
  run.settings.gid_to_set = getgid() + 1;
  // Bits 16, 32, 64 and 128, together 240. DIFFERED_CONTENTS is absent although the bytes differ
  // too.
  EXPECT_EQ(differences(), DIFFERED_SIZE | DIFFERED_MODE | DIFFERED_OWNER | DIFFERED_GROUP);
  run.settings.uid_to_set = run.settings.gid_to_set = keep_id;

  // A destination that cannot be looked at.
  reset();
  // The parent here is the regular file src, so the lookup fails differently from a missing name,
  // which gives DIFFERED_NO_DEST above.
  const std::string inside = dir / "src/dest";
  const destination through_file = {.full = inside.c_str(), .dirfd = AT_FDCWD,
                                    .rel = inside.c_str()};
  unsigned found = 0;
  EXPECT_FALSE(already_identical(run.settings, src.c_str(), through_file, nullptr, nullptr,
                                 &found));
  EXPECT_EQ(found, DIFFERED_UNREAD) << "a destination under a file (ENOTDIR)";
}

}  // namespace
