// SPDX-License-Identifier: MIT
#include "src/install/metalog.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/diagnostics.h"

#include "lib/unique_fd.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_files.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

// The line of the installed file dest (open as fd) made and appended, as an
// installed file's is.
bool record_installed_file(metalog* log, const char* dest, int fd) {
  // The chain stops at its first failure: without facts no line is made, and without a line
  // nothing is appended. True therefore means that all three steps succeeded.
  metalog_facts facts;
  metalog_line line;
  return take_file_facts(*log, dest, fd, &facts, &at_once) &&
         make_file_line(log, dest, facts, &line, &at_once) && append_line(log, line, &at_once);
}

// IDs no user or group database of a test system has a name for.
constexpr uint32_t nameless_id = 3999999999u;

std::string take(char* text) {
  // The copy is made before the text is freed, so callers hand over malloc memory and keep a
  // string. Null becomes "(null)", which lets a table expect it like any other result.
  std::string copy = text ? text : "(null)";
  free(text);
  return copy;
}

// Cleaning works on the text alone, so "a/../b" is "b" whether or not a exists or is a link. A
// ".." removes the component before it; with none left it stays in a relative name and vanishes
// after "/". In "a/b/../../.." the first two take away b and a, and the third remains: "..".
TEST(NormalName, ComponentsAreCleanedInTheText) {
  struct { const char* name; const char* normal; } cases[] = {
      {"", ""}, {".", ""}, {"./", ""}, {"/", "/"}, {"//", "/"}, {"a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"a/../b", "b"}, {"a/..", ""}, {"../a", "../a"},
      {"../../a/..", "../.."}, {"a/b/../../..", ".."}, {"/..", "/"}, {"/a/../../b", "/b"},
      {"//usr///lib/", "/usr/lib"}, {"..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(normal_name(c.name)), c.normal) << c.name;
}

// Escaping goes byte by byte, each escaped byte becoming a backslash and three octal digits, so a
// two-byte UTF-8 letter gives two escapes. Space, '#' and the backslash are escaped although they
// are ASCII: a space separates the fields of a line, '#' starts a comment in mtree, and a
// backslash starts an escape.
TEST(MtreeEscape, OnlyPrintableAsciiStandsAsItIs) {
  // The input is a std::string, not a char pointer, because one case holds a NUL byte in its
  // middle, which must be escaped and must not end the text.
  struct { std::string text; const char* escaped; } cases[] = {
      {"plain-name_1.txt=+~", "plain-name_1.txt=+~"},
      {"a b", "a\\040b"},
      {"tab\tcr\r", "tab\\011cr\\015"},
      {"new\nline", "new\\012line"},
      {"#x#", "\\043x\\043"},
      {"back\\slash", "back\\134slash"},
      {std::string("nul\0", 4) + "\x7f", "nul\\000\\177"},
      {"\xc3\xa9t\xc3\xa9", "\\303\\251t\\303\\251"},
      {"\xff", "\\377"},
  };
  for (const auto& c : cases) {
    // Room for the worst case: each byte can grow to four characters, as "\xff" becomes "\377".
    // One more is kept beyond that.
    std::string out(4 * c.text.size() + 1, '\0');
    char* end = mtree_escape(out.data(), c.text.data(), c.text.size());
    // The returned pointer is the end of what was written. Without this cut the unused zero bytes
    // of the buffer would take part in the comparison.
    out.resize(static_cast<size_t>(end - out.data()));
    EXPECT_EQ(out, c.escaped) << c.text;
  }
}

// Root and dest are both resolved against the working directory before they are compared, and by
// whole components: "stage2/x" is not inside "stage". With root "../stage" and working directory
// "/w/build" the root is /w/stage, and "../stage/x" is /w/stage/x, giving "./x". An entry is "."
// for the root itself and starts with "./" otherwise.
TEST(MetalogEntryName, NamesRelativeToTheStagingRoot) {
  struct {
    // Without a root no dest is outside: a leading slash is dropped and the rest becomes the
    // entry.
    const char* root;         // null: no --destdir
    // When this is unknown, a relative root cannot be compared with an absolute dest, so such a
    // dest counts as outside.
    const char* working_dir;  // null: unknown
    const char* dest;
    const char* entry;        // "(null)": outside
  } cases[] = {
      {nullptr, nullptr, "stage/usr/bin/x", "./stage/usr/bin/x"},
      {nullptr, nullptr, "/usr/bin/x", "./usr/bin/x"},
      {nullptr, nullptr, "./bin//x", "./bin/x"},
      {nullptr, nullptr, ".", "."},
      {nullptr, nullptr, "a b/#1", "./a\\040b/\\0431"},
      {"stage", "/w", "stage/usr/bin/prog", "./usr/bin/prog"},
      {"stage/", "/w", "./stage//usr/", "./usr"},
      {"stage", "/w", "stage", "."},
      {"stage", "/w", "stage2/x", "(null)"},
      {"stage", "/w", "x", "(null)"},
      {"stage", "/w", "stage/../x", "(null)"},
      {"stage", "/w", "/w/stage/usr", "./usr"},
      {"stage", "/w", "/other/stage/usr", "(null)"},
      {"stage", nullptr, "/w/stage/usr", "(null)"},
      {"/w/stage", "/w", "stage/usr", "./usr"},
      {"/w/stage", "/w", "../w/stage/usr", "./usr"},
      {"/w/stage", "/w", "/w/stage/usr/../etc", "./etc"},
      {"/w/stage", "/v", "stage/usr", "(null)"},
      {".", "/w", "usr/x", "./usr/x"},
      {".", "/w", "../x", "(null)"},
      {".", "/w", "/w/x", "./x"},
      {"../stage", "/w/build", "../stage/x", "./x"},
      {"/", "/w", "/usr/x", "./usr/x"},
      {"/", "/w", "rel", "./w/rel"},
  };
  for (const auto& c : cases) {
    metalog log;
    set_staging_root(&log, c.root, c.working_dir);
    EXPECT_EQ(take(metalog_entry_name(log, c.dest)), c.entry)
        << (c.root ? c.root : "no root") << " " << c.dest;
    set_staging_root(&log, nullptr, nullptr);
  }
}

TEST(MetalogAccepts, TheRootItselfOnlyAsADirectory) {
  metalog log;
  set_staging_root(&log, "stage", "/w");
  EXPECT_TRUE(metalog_accepts(log, "stage/usr", false, &at_once));
  EXPECT_TRUE(metalog_accepts(log, "stage", true, &at_once));
  // The same name passes as a directory just above. The entry "." stands for the root directory,
  // so a file cannot be recorded there.
  EXPECT_FALSE(metalog_accepts(log, "stage", false, &at_once));
  // Being a directory does not help a name outside the root.
  EXPECT_FALSE(metalog_accepts(log, "elsewhere", true, &at_once));
  set_staging_root(&log, nullptr, nullptr);
}

// A metalog opened in a scratch directory, read back whole.
struct metalog_in_scratch : test_support::scratch_dir {
  metalog log;
  // The nameless IDs make the owner and group fields come out as numbers, so the expected lines do
  // not depend on the user running the tests. The epoch is a pointer because 0 is a valid epoch:
  // null means no clamping, a pointer to 0 clamps to 1970.
  metalog_in_scratch(bool times = false, metalog_digest digest = METALOG_NO_DIGEST,
                     const char* tags = nullptr, const int64_t* epoch = nullptr)
      : scratch_dir("marl-metalog") {
    const metalog_request request = {.name = nullptr,
                                     .create_mode = 0640,
                                     .owner = nameless_id,
                                     .group = nameless_id,
                                     .times = times,
                                     .digest = digest,
                                     .tags = tags,
                                     .clamp_times = epoch != nullptr,
                                     .epoch = epoch ? *epoch : 0};
    name = *this / "meta";
    // The name is put into a copy of the request. It points into the member string, which lives as
    // long as the fixture does.
    metalog_request named = request;
    named.name = name.c_str();
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor. A failed open is noted and the test goes on.
    EXPECT_TRUE(open_metalog(&log, named));
    // The scratch directory is itself the staging root, so a file f made in it is recorded as
    // "./f".
    set_staging_root(&log, path.c_str(), "/");
  }
  // What open_metalog put into the log is released here by hand, so a test that swaps log.fd has
  // to put the original back before it ends. The tags field may be null, which free accepts.
  ~metalog_in_scratch() {
    close(log.fd);
    free(log.owner_field);
    free(log.group_field);
    free(log.tags_field);
    set_staging_root(&log, nullptr, nullptr);
  }
  // Reads the file anew by its name, not through log.fd, so each call returns everything appended
  // so far.
  std::string contents() const { return test_support::read_file(name); }
  std::string name;
};

TEST(OpenMetalog, CreatesTheFileWithTheModeAndAppends) {
  metalog_in_scratch scratch;
  struct stat status;
  ASSERT_EQ(stat(scratch.name.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // F_GETFL gives the status flags and F_GETFD the descriptor flags, so appending and
  // close-on-exec need separate queries.
  EXPECT_EQ(fcntl(scratch.log.fd, F_GETFL) & O_APPEND, O_APPEND);
  EXPECT_EQ(fcntl(scratch.log.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Above 2, the metalog does not occupy the number of a standard stream, where messages for
  // stderr could end up in it.
  EXPECT_GT(scratch.log.fd, 2);
  EXPECT_STREQ(scratch.log.owner_field, "uid=3999999999");
  EXPECT_STREQ(scratch.log.group_field, "gid=3999999999");

  metalog missing;
  const metalog_request request = {.name = "/nonexistent-dir/meta", .create_mode = 0644};
  // Cleared first, so that the ENOENT checked below must come from this call. It also shows that
  // errno is still intact when open_metalog returns.
  errno = 0;
  EXPECT_FALSE(open_metalog(&missing, request));
  EXPECT_EQ(errno, ENOENT);
}

TEST(OpenMetalog, NamesGivenAreRecordedEscaped) {
  test_support::scratch_dir dir("marl-metalog");
  std::string name = dir / "meta";
  metalog log;
  // A name that is given wins over its ID: owner 0 is recorded as "uname=root", not as "uid=0".
  const metalog_request request = {.name = name.c_str(), .create_mode = 0644, .owner = 0, .group = 0,
                                   .owner_name = "root", .group_name = "wheel group"};
  ASSERT_TRUE(open_metalog(&log, request));
  EXPECT_STREQ(log.owner_field, "uname=root");
  EXPECT_STREQ(log.group_field, "gname=wheel\\040group");
  EXPECT_EQ(log.tags_field, nullptr);
  // This log was opened without the fixture, so the test releases it. The tags field was found
  // null above and needs no free.
  close(log.fd);
  free(log.owner_field);
  free(log.group_field);
}

TEST(RecordInstalledFile, OneLineWithSizeTimeAndDigest) {
  metalog_in_scratch scratch(true, METALOG_SHA256);
  std::string file = scratch / "a b";
  test_support::write_file(file, "abc");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Index 0 is the access time and 1 the modification time. They differ so that the line shows
  // which one is recorded, and the 5 nanoseconds show the padding to nine digits.
  const struct timespec times[2] = {{5, 0}, {1234567890, 5}};
  ASSERT_EQ(futimens(fd, times), 0);
  // Set after the contents are written, because writing to a file can clear its set-user-ID bit.
  // The mode is recorded with that bit but without the file type: 4755.
  ASSERT_EQ(fchmod(fd, 04755), 0);
  EXPECT_TRUE(record_installed_file(&scratch.log, file.c_str(), fd));
  close(fd);
  EXPECT_EQ(scratch.contents(),
            "./a\\040b type=file uid=3999999999 gid=3999999999 mode=4755 size=3 "
            "time=1234567890.000000005 "
            "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

// In a timespec the nanoseconds count forward even from negative seconds: {-3, 500000000} is -3 +
// 0.5 = -2.5. For {-1, 1} the whole part is 0, so the minus sign cannot come from printing the
// seconds as a number: -1 + 0.000000001 is "-0.999999999".
TEST(RecordInstalledFile, TimesBefore1970AreDecimalNumbersOfSeconds) {
  struct { struct timespec time; const char* text; } cases[] = {
      {{-3, 500000000}, "time=-2.500000000"},
      {{-2, 0}, "time=-2.000000000"},
      {{-1, 1}, "time=-0.999999999"},
      {{0, 7}, "time=0.000000007"},
  };
  for (const auto& c : cases) {
    metalog_in_scratch scratch(true);
    std::string file = scratch / "f";
    test_support::write_file(file, "");
    int fd = open(file.c_str(), O_RDONLY);
    const struct timespec times[2] = {c.time, c.time};
    ASSERT_EQ(futimens(fd, times), 0);
    EXPECT_TRUE(record_installed_file(&scratch.log, file.c_str(), fd));
    close(fd);
    std::string line = scratch.contents();
    // The size before and the newline after pin the time as the last field, so a longer number
    // could not match by accident.
    EXPECT_NE(line.find(std::string(" size=0 ") + c.text + "\n"), std::string::npos) << line;
  }
}

TEST(RecordInstalledFile, WithoutTimesAndDigestOnlyTheStatus) {
  metalog_in_scratch scratch;
  std::string file = scratch / "f";
  test_support::write_file(file, "12345");
  // Set explicitly so that the umask does not decide the mode in the expected line.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_TRUE(record_installed_file(&scratch.log, file.c_str(), fd));
  close(fd);
  EXPECT_EQ(scratch.contents(), "./f type=file uid=3999999999 gid=3999999999 mode=0644 size=5\n");
}

// The facts of a file are taken in the thread that installed it: their
// failures are reported (and fail the file), but the metalog's record is
// not touched; a line that cannot be written is counted.
TEST(RecordInstalledFile, FailuresAreReportedAndCounted) {
  // A digest is asked for so that taking the facts has to read the file. Without one, the
  // write-only descriptor below would cause no failure.
  metalog_in_scratch scratch(false, METALOG_SHA256);
  std::string file = scratch / "f";
  test_support::write_file(file, "x");
  // A descriptor that cannot be read: no digest, no line.
  int unreadable = open(file.c_str(), O_WRONLY);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(record_installed_file(&scratch.log, file.c_str(), unreadable));
  close(unreadable);
  // This one fails already at fstat, while the write-only descriptor passes fstat and fails at the
  // read. Hence the two different messages.
  EXPECT_FALSE(record_installed_file(&scratch.log, file.c_str(), -1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(program_invocation_name) + ": error reading '" + file +
                "': Bad file descriptor\n" + program_invocation_name + ": cannot fstat '" +
                file + "': Bad file descriptor\n");
  EXPECT_EQ(scratch.log.failures, 0u);
  // A line that could not be made is not appended, nor counted.
  metalog_line none;
  // A line that was never built has a null text, and append_line answers false for it.
  EXPECT_FALSE(append_line(&scratch.log, none, &at_once));
  EXPECT_EQ(scratch.log.failures, 0u);
  // A metalog on a full device: the line cannot be written.
  int full = open("/dev/full", O_WRONLY | O_APPEND);
  ASSERT_GE(full, 0);
  int own = scratch.log.fd;
  // Facts and line can still be made, so the one step that fails is the write.
  scratch.log.fd = full;
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_FALSE(record_installed_file(&scratch.log, file.c_str(), fd));
  close(fd);
  // Put back before the fixture's destructor runs, which closes log.fd, and before the contents
  // are checked.
  scratch.log.fd = own;
  close(full);
  EXPECT_EQ(scratch.log.failures, 1u);
  EXPECT_EQ(scratch.contents(), "");
}

TEST(RecordDirectories, LeadingDirectoriesOnlyInsideTheRoot) {
  metalog_in_scratch scratch;
  ASSERT_EQ(mkdir((scratch / "d").c_str(), 0750), 0);
  struct stat status;
  ASSERT_EQ(stat((scratch / "d").c_str(), &status), 0);
  EXPECT_TRUE(record_directory(&scratch.log, (scratch / "d").c_str(), status));
  ASSERT_EQ(mkdir((scratch / "e").c_str(), 0755), 0);
  // An O_PATH descriptor cannot be read from, but it can be looked at with fstat, which is all a
  // directory's line needs.
  unique_fd e(open((scratch / "e").c_str(), O_PATH | O_DIRECTORY));
  unique_fd top(open(scratch.path.c_str(), O_PATH | O_DIRECTORY));
  EXPECT_TRUE(record_leading_directory(&scratch.log, (scratch / "e").c_str(), e.get()));
  // The root itself and what lies above it are not recorded.
  EXPECT_TRUE(record_leading_directory(&scratch.log, scratch.path.c_str(), top.get()));
  // The descriptor is the root's, yet nothing is recorded: the name decides whether a directory is
  // outside. Skipping is a success, not a failure.
  EXPECT_TRUE(record_leading_directory(&scratch.log, "/tmp", top.get()));
  // A descriptor that cannot be looked at is reported.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(record_leading_directory(&scratch.log, (scratch / "gone").c_str(), -1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot stat"), std::string::npos);
  EXPECT_EQ(scratch.contents(),
            "./d type=dir uid=3999999999 gid=3999999999 mode=0750\n"
            "./e type=dir uid=3999999999 gid=3999999999 mode=0755\n");
}

// The lines of leading directories made and collected: the bytes
// record_leading_directory writes at once, in order, with their ends;
// nothing is written meanwhile; the root and what is outside give no line.
TEST(MetalogLines, LeadingLinesCollectedAreTheLinesWrittenAtOnce) {
  metalog_in_scratch scratch;
  // Enough lines to grow the collection several times.
  std::vector<std::string> dirs;
  // The space and the '#' make each name go through the escaping on both ways to a line.
  for (int i = 0; i < 40; ++i) dirs.push_back(scratch / ("dir #" + std::to_string(i)));
  // The modes alternate, so a line that landed at the wrong place shows up below.
  for (size_t i = 0; i < dirs.size(); ++i)
    ASSERT_EQ(mkdir(dirs[i].c_str(), i % 2 ? 0700 : 0755), 0);
  unique_fd top(open(scratch.path.c_str(), O_PATH | O_DIRECTORY));
  metalog_lines lines;
  for (const std::string& dir : dirs) {
    unique_fd fd(open(dir.c_str(), O_PATH | O_DIRECTORY));
    metalog_line line;
    EXPECT_TRUE(make_leading_line(&scratch.log, dir.c_str(), fd.get(), &line, &at_once));
    ASSERT_NE(line.text, nullptr);
    add_metalog_line(&lines, line);
    metalog_line none;
    EXPECT_TRUE(make_leading_line(&scratch.log, scratch.path.c_str(), top.get(), &none, &at_once));
    EXPECT_TRUE(make_leading_line(&scratch.log, "/tmp", top.get(), &none, &at_once));
    EXPECT_EQ(none.text, nullptr);
    add_metalog_line(&lines, none);  // an empty line adds nothing
  }
  // Making and collecting lines has not touched the file yet.
  EXPECT_EQ(scratch.contents(), "");
  ASSERT_EQ(lines.count, 40);
  const std::string collected(lines.text, lines.length);
  for (const std::string& dir : dirs) {
    unique_fd fd(open(dir.c_str(), O_PATH | O_DIRECTORY));
    EXPECT_TRUE(record_leading_directory(&scratch.log, dir.c_str(), fd.get()));
  }
  const std::string written = scratch.contents();
  EXPECT_EQ(collected, written);
  // A search with rfind from position 0 can match only at the start, so this checks that the file
  // begins with these two lines.
  EXPECT_EQ(written.rfind("./dir\\040\\0430 type=dir uid=3999999999 gid=3999999999 mode=0755\n"
                          "./dir\\040\\0431 type=dir uid=3999999999 gid=3999999999 mode=0700\n",
                          0),
            0u)
      << written;
  // Each end is the offset just past a line's newline, so line i runs from the end before it, or 0
  // for the first, up to ends[i]. A newline found first at the last character proves that the
  // piece is one whole line.
  size_t start = 0;
  for (int i = 0; i < lines.count; ++i) {
    const std::string one = collected.substr(start, lines.ends[i] - start);
    EXPECT_EQ(one.find('\n'), one.size() - 1) << i;
    EXPECT_NE(one.find(i % 2 ? "mode=0700" : "mode=0755"), std::string::npos) << one;
    start = lines.ends[i];
  }
  // The last end is the length of the whole text, so no bytes follow the last line.
  EXPECT_EQ(start, lines.length);
  // Appended later as the pool appends: the same lines once more.
  std::vector<int> errors(40, -1);
  // The errors start as -1, so the zeros checked below must have been stored by this call, one for
  // each line.
  append_lines(&scratch.log, lines.text, lines.ends, lines.count, errors.data());
  EXPECT_EQ(scratch.contents(), written + written);
  for (int error : errors) EXPECT_EQ(error, 0);
  // Cleared, the room stays for the next lines; freed, nothing is left.
  const size_t room = lines.text_room;
  // Clearing resets count and length but keeps the buffer, so the next line starts at offset 0
  // again and its end equals its own length.
  clear_metalog_lines(&lines);
  EXPECT_EQ(lines.count, 0);
  EXPECT_EQ(lines.length, 0u);
  EXPECT_EQ(lines.text_room, room);
  unique_fd fd(open(dirs[3].c_str(), O_PATH | O_DIRECTORY));
  metalog_line line;
  EXPECT_TRUE(make_leading_line(&scratch.log, dirs[3].c_str(), fd.get(), &line, &at_once));
  add_metalog_line(&lines, line);
  EXPECT_EQ(std::string(lines.text, lines.length), std::string(line.text, line.length));
  EXPECT_EQ(lines.ends[0], line.length);
  free_metalog_lines(&lines);
  EXPECT_EQ(lines.text, nullptr);
  EXPECT_EQ(lines.ends, nullptr);
  EXPECT_EQ(lines.count, 0);
  EXPECT_EQ(scratch.log.failures, 0u);
}

// A directory that cannot be looked at: no line, the failure counted and
// reported to the reporter given, which prints it as it is printed at once.
TEST(MetalogLines, AFailureIsReportedToTheReporterAndCounted) {
  // Fixes the program name that starts each message, so the expected text can be written out.
  record_program_name("install");
  metalog_in_scratch scratch;
  std::string gone = scratch / "gone dir";
  testing::internal::CaptureStderr();
  // A failed leading directory is counted at once, unlike the facts of a file, whose failure
  // leaves the count alone.
  EXPECT_FALSE(record_leading_directory(&scratch.log, gone.c_str(), -1));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "install: cannot stat '" + gone + "': Bad file descriptor\n");
  EXPECT_EQ(scratch.log.failures, 1u);
  report_log log;
  // With a log given, the reporter stores messages there and prints nothing, which the empty
  // capture below confirms.
  reporter to{&log};
  metalog_line line;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(make_leading_line(&scratch.log, gone.c_str(), -1, &line, &to));
  EXPECT_FALSE(record_leading_directory(&scratch.log, gone.c_str(), -1, &to));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(line.text, nullptr);
  // One failure from the call that printed and one from each of the two that reported to the log.
  // Making a line counts its failure too, not just recording it.
  EXPECT_EQ(scratch.log.failures, 3u);
  // Overwrites the name in place before the log is printed. The output can match only if the
  // stored messages hold their own copy of it.
  std::fill(gone.begin(), gone.end(), 'X');
  testing::internal::CaptureStderr();
  print_report_log(&log);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), printed + printed);
  EXPECT_EQ(scratch.contents(), "");
}

// --digest=sha512 records the SHA-512 digest under its own keyword; tags
// come last on every line, escaped.
TEST(RecordInstalledFile, Sha512DigestAndTags) {
  metalog_in_scratch scratch(false, METALOG_SHA512, "package=x,a b");
  std::string file = scratch / "f";
  test_support::write_file(file, "abc");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_TRUE(record_installed_file(&scratch.log, file.c_str(), fd));
  close(fd);
  struct stat status;
  ASSERT_EQ(stat(scratch.path.c_str(), &status), 0);
  // Unlike record_leading_directory, record_directory does record the root, as ".".
  EXPECT_TRUE(record_directory(&scratch.log, scratch.path.c_str(), status));
  EXPECT_EQ(scratch.contents().substr(0, scratch.contents().find('\n') + 1),
            "./f type=file uid=3999999999 gid=3999999999 mode=0644 size=3 sha512digest="
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f "
            "tags=package=x,a\\040b\n");
  EXPECT_NE(scratch.contents().find("\n. type=dir uid=3999999999 gid=3999999999 mode="),
            std::string::npos);
  // The expected ending is 23 characters long, the escape counting as four and the newline as one.
  // It shows that directory lines end with the tags too.
  EXPECT_EQ(scratch.contents().substr(scratch.contents().size() - 23), " tags=package=x,a\\040b\n");
}

// With an epoch every line carries a time: the file's when it is earlier,
// else the epoch; directories too, with -p or without.
TEST(RecordInstalledFile, EpochClampsEveryTime) {
  // The comparison goes down to the nanosecond: {2000, 1} is later than the epoch 2000 and becomes
  // 2000.000000000, while {1999, 999999999} is earlier and stays. A clamped time loses its
  // nanoseconds. Epoch 0 clamps like any other, and times before 1970 are kept.
  struct { struct timespec time; int64_t epoch; bool times; const char* text; } cases[] = {
      {{1000, 5}, 2000, false, "time=1000.000000005"},
      {{3000, 5}, 2000, false, "time=2000.000000000"},
      {{2000, 0}, 2000, true, "time=2000.000000000"},
      {{2000, 1}, 2000, true, "time=2000.000000000"},
      {{1999, 999999999}, 2000, true, "time=1999.999999999"},
      {{-5, 0}, 0, false, "time=-5.000000000"},
      {{5, 0}, 0, false, "time=0.000000000"},
  };
  for (const auto& c : cases) {
    metalog_in_scratch scratch(c.times, METALOG_NO_DIGEST, nullptr, &c.epoch);
    std::string file = scratch / "f";
    test_support::write_file(file, "");
    ASSERT_EQ(mkdir((scratch / "d").c_str(), 0755), 0);
    const struct timespec times[2] = {c.time, c.time};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // Nothing is created in d after this, since a new entry would change the directory's
    // modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, (scratch / "d").c_str(), times, 0), 0);
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_TRUE(record_installed_file(&scratch.log, file.c_str(), fd));
    close(fd);
    struct stat status;
    ASSERT_EQ(stat((scratch / "d").c_str(), &status), 0);
    EXPECT_TRUE(record_directory(&scratch.log, (scratch / "d").c_str(), status));
    std::string lines = scratch.contents();
    EXPECT_NE(lines.find(std::string(" size=0 ") + c.text + "\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(std::string("\n./d type=dir uid=3999999999 gid=3999999999 mode=0755 ") +
                         c.text + "\n"),
              std::string::npos)
        << lines;
  }
}

// A symbolic link's line: its escaped target after the type, no size.
TEST(BuildLine, LinksFilesAndOwnersOfTheirOwn) {
  metalog_in_scratch scratch;
  struct stat link_status = {};
  link_status.st_mode = S_IFLNK | 0777;
  link_status.st_size = 9;
  metalog_line line;
  // The status is filled in by hand, as build_line works from the facts given and needs no such
  // file. The name comes without "./", which the line adds. The link's st_size of 9 is set to show
  // that it is left out.
  build_line(scratch.log, "usr/lib/lib x.so", {.status = &link_status, .link_target = "lib x.so.1"}, &line);
  EXPECT_EQ(std::string(line.text, line.length),
            "./usr/lib/lib\\040x.so type=link link=lib\\040x.so.1 uid=3999999999 gid=3999999999 mode=0777\n");
  struct stat file_status = {};
  file_status.st_mode = S_IFREG | 02755;
  file_status.st_size = 12;
  // Owner and group fields given with the facts replace the log's own uid and gid. The same line
  // object is built into again, and the new text takes the place of the old.
  build_line(scratch.log, "bin/p",
             {.status = &file_status, .owner_field = "uname=root", .group_field = "gname=adm"}, &line);
  EXPECT_EQ(std::string(line.text, line.length),
            "./bin/p type=file uname=root gname=adm mode=2755 size=12\n");
  struct stat dir_status = {};
  dir_status.st_mode = S_IFDIR | 0700;
  // The empty name stands for the root and is written as ".", without a slash.
  build_line(scratch.log, "", {.status = &dir_status}, &line);
  EXPECT_EQ(std::string(line.text, line.length), ". type=dir uid=3999999999 gid=3999999999 mode=0700\n");
}

}  // namespace
