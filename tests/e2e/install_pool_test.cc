// SPDX-License-Identifier: MIT
// End-to-end: the ordered worker pool (--jobs). Over a table of option sets,
// alone and combined, with failures in the middle of the operands (a
// missing source, an unreadable one, a directory as a source, a destination
// that is a directory, a failing strip program, an unwritable metalog, a
// write error injected into one file, a full file system), a run with four
// workers exits with the same status, prints the same output and errors and
// leaves the same tree and metalog as the sequential run (--jobs=1), byte
// for byte. A file system that fills up in the middle of the run, with
// files of mixed sizes, ends the same way too, run after run. The runs act as nobody when
// the tests run as root, so that a source without read permission is one.
// A rule naming the file (not a count of calls) injects the write error, so
// that it strikes the same file whichever worker takes it.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"
#include "tests/e2e/transfer_util.h"

namespace {

using install_e2e::scratch;
using strings = std::vector<std::string>;

// Operands: forty sources, some with data and some empty.
constexpr int source_count = 40;
// The source that is missing, the one nobody may read, the destination that
// is a directory (f21, made by run_case beside the old f05) and the one
// whose copy fails (the new file has no name to pick it by until it is
// finished: the rule names its source).
const char* const missing = "src/f30";
const char* const unreadable = "src/f17";
const char* const directory_source = "src/f25";
const char* const copy_fails = "read:src/f10=EIO";

std::string source_name(int i) {
  char name[16];
  snprintf(name, sizeof name, "src/f%02d", i);
  return name;
}

// The file's data: every third source is empty.
std::string contents(int i) { return i % 3 == 0 ? "" : std::string(i * 97, 'a' + i % 26); }

// The runs' identity: nobody when root, else the user running the tests.
e2e::run_options identity() {
  return e2e::is_root() ? install_e2e::as_nobody() : e2e::run_options{};
}
int runner_uid() { return e2e::is_root() ? e2e::nobody_uid() : static_cast<int>(getuid()); }
int runner_gid() { return e2e::is_root() ? e2e::nobody_gid() : static_cast<int>(getgid()); }

void own(const std::string& path) {
  if (e2e::is_root()) {
    ASSERT_EQ(chown(path.c_str(), runner_uid(), runner_gid()), 0) << path;
  }
}

// Every entry under dir, sorted: "name mode uid gid contents" or "name/ mode".
void describe(const std::string& dir, const std::string& prefix, strings* out) {
  strings names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st = install_e2e::status_of(path);
    char line[64];
    snprintf(line, sizeof line, " %o %u %u ", static_cast<unsigned>(st.st_mode),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    if (S_ISDIR(st.st_mode)) {
      out->push_back(prefix + name + "/" + line);
      describe(path, prefix + name + "/", out);
    } else {
      out->push_back(prefix + name + line + e2e::read_file(path));
    }
  }
}

// The --debug summary line differs by design (its seconds, the workers it
// names): the counts before the seconds stay, the rest goes.
void cut_summary(std::string* out) {
  size_t at = out->find("install: summary: ");
  if (at == std::string::npos) return;
  size_t seconds = out->find("; seconds ", at);
  size_t end = out->find('\n', at);
  if (seconds != std::string::npos && end != std::string::npos && seconds < end)
    out->erase(seconds, end - seconds);
}

// One run's results: status, output, errors, the destination's tree and
// the metalog.
struct outcome {
  int status;
  std::string out, err;
  strings tree;
  std::string metalog;
};

// In a case's options, these words stand for what the run makes: the strip
// program (which fails for f07 with status 3 and otherwise appends a line
// to the file it is given), and the metalog.
const char* const strip_word = "STRIP";
const char* const metalog_word = "META";

struct pool_case {
  const char* name;
  strings options;
  const char* faults;  // MARL_FAULTS, or null
  bool full_fs;        // the destination is a full tmpfs (root only)
  const char* below = "";  // the target lies this far below dst (made by -D)
};

// Makes the sources and the destination directory in dir (dst a full tmpfs
// with full_fs), runs install with options and --jobs=jobs, and collects
// what it did. *why is set when the case cannot run here.
outcome run_case(const pool_case& c, int jobs, std::string* why) {
  scratch dir(true);
  mkdir((dir / "src").c_str(), 0755);
  for (int i = 0; i < source_count; ++i)
    if (source_name(i) != missing && source_name(i) != directory_source)
      e2e::write_file(dir / source_name(i), contents(i));
  mkdir((dir / directory_source).c_str(), 0755);
  // The same times in every run, for -p and the metalog's time.
  const struct timespec times[2] = {{1000000000, 250000000}, {1000000000, 500000000}};
  for (int i = 0; i < source_count; ++i) utimensat(AT_FDCWD, (dir / source_name(i)).c_str(), times, 0);
  chmod((dir / unreadable).c_str(), 0);
  e2e::write_file(dir / "strip",
                  "#!/bin/sh\ncase \"$1\" in *f07) exit 3;; esac\necho stripped >> \"$1\"\n");
  chmod((dir / "strip").c_str(), 0755);
  std::string dst = dir / "dst";
  mkdir(dst.c_str(), 0755);
  transfer::tmpfs_mount* fs = nullptr;
  if (c.full_fs) {
    fs = new transfer::tmpfs_mount("256k");
    if (!fs->mounted) {
      *why = fs->why;
      delete fs;
      return {};
    }
    dst = fs->path;
  }
  own(dst);
  // The old destination is empty: removing it frees no space.
  e2e::write_file(dst + "/f05", c.full_fs ? "" : "old contents\n");
  mkdir((dst + "/f21").c_str(), 0755);
  if (c.full_fs) {
    // Filled to the last block: every write of data fails.
    int fd = open((dst + "/zz-fill").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(4096, 'z');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  std::string shown_dst = (c.full_fs ? fs->path : "dst") + c.below;
  strings args;
  for (const std::string& option : c.options)
    args.push_back(option == strip_word ? "--strip-program=" + dir / "strip"
                   : option == metalog_word ? dir / "meta" : option);
  args.push_back("--jobs=" + std::to_string(jobs));
  args.push_back("-t");
  args.push_back(shown_dst);
  for (int i = 0; i < source_count; ++i) args.push_back(source_name(i));
  e2e::run_options options = identity();
  if (c.faults) {
    options.preload = e2e::fake("fault_shim");
    options.env.push_back(std::string("MARL_FAULTS=") + c.faults);
  }
  e2e::run_result r = dir.install(args, options);
  outcome o = {r.status, r.out, r.err, {}, {}};
  cut_summary(&o.out);
  describe(dst, "", &o.tree);
  if (access((dir / "meta").c_str(), F_OK) == 0) o.metalog = e2e::read_file(dir / "meta");
  // The scratch directory's name differs between the runs: the strip
  // program's and the metalog's name hold it.
  for (std::string* text : {&o.out, &o.err})
    for (size_t at; (at = text->find(dir.path)) != std::string::npos;)
      text->replace(at, dir.path.size(), "DIR");
  // The mount point's name differs between the runs: messages name it.
  if (c.full_fs) {
    for (std::string* text : {&o.out, &o.err, &o.metalog}) fs->hide_path(text);
    delete fs;
  }
  return o;
}

const pool_case cases[] = {
    {"plain", {}, nullptr, false},
    {"verbose", {"-v"}, nullptr, false},
    {"mode_and_times", {"-m", "0640", "-p"}, nullptr, false},
    {"owner_group_setuid", {"-v", "-m", "4755", "-o", "OWNER", "-g", "GROUP"}, nullptr, false},
    {"compare", {"-C", "-v"}, nullptr, false},
    {"compare_debug", {"-C", "--debug", "-m", "0644"}, nullptr, false},
    {"backup_simple", {"-b", "-v"}, nullptr, false},
    {"backup_numbered", {"--backup=numbered", "-v"}, nullptr, false},
    {"backup_suffix", {"-S", ".old", "--debug"}, nullptr, false},
    {"strip", {"-s", strip_word, "-v"}, nullptr, false},
    {"atomic", {"--atomic", "-v", "--debug"}, nullptr, false},
    {"atomic_strip_backup", {"--atomic", "-s", strip_word, "-b", "-v"}, nullptr, false},
    {"sync", {"--sync", "-v"}, nullptr, false},
    {"debug_times", {"--debug", "-p"}, nullptr, false},
    {"metalog", {"-M", metalog_word, "-U"}, nullptr, false},
    {"metalog_digest_times", {"-M", metalog_word, "--digest=sha256", "-p", "-v"}, nullptr, false},
    {"metalog_unwritable", {"-M", metalog_word, "-v", "--debug"}, "write:meta=ENOSPC", false},
    {"leading_directories", {"-D", "-v", "-M", metalog_word}, nullptr, false, "/new/sub"},
    {"context_options", {"-Z", "-v"}, nullptr, false},
    {"preserve_context", {"--preserve-context", "--debug"}, nullptr, false},
    {"everything_in_place",
     {"-v", "-b", "--sync", "--debug", "-M", metalog_word, "--digest=sha256", "-p", "-m", "0750",
      "-s", strip_word},
     nullptr, false},
    {"everything_staged",
     {"--atomic", "-v", "-S", "~old", "--sync", "--debug", "-M", metalog_word, "-C", "-Z"},
     nullptr, false},
    // The destination directory's sync fails: every file that reached it
    // fails with it, and its --debug line and metalog line go.
    {"sync_directory_fails", {"--sync", "-v"}, "fsync:dst=EIO", false},
    {"sync_directory_fails_metalog", {"--sync", "-v", "--debug", "-M", metalog_word}, "fsync:dst=EIO",
     false},
    {"read_error", {"-v"}, copy_fails, false},
    {"read_error_metalog", {"-v", "-M", metalog_word, "--debug"}, copy_fails, false},
    {"read_error_no_kernel_copy", {}, "ioctl:FICLONE=EOPNOTSUPP;copy_file_range=EXDEV;read:src/f20=EIO", false},
    {"full_file_system", {"-v"}, nullptr, true},
    {"full_file_system_backups", {"-v", "-b", "--debug"}, nullptr, true},
    {"full_file_system_atomic", {"-v", "--atomic", "-M", metalog_word}, nullptr, true},
};

void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

class PoolCase : public testing::TestWithParam<pool_case> {};

TEST_P(PoolCase, FourWorkersMatchTheSequentialRun) {
  pool_case c = GetParam();
  for (std::string& option : c.options) {
    if (option == "OWNER") option = std::to_string(runner_uid());
    if (option == "GROUP") option = std::to_string(runner_gid());
  }
  std::string why;
  outcome one = run_case(c, 1, &why);
  if (!why.empty()) GTEST_SKIP() << why;
  outcome four = run_case(c, 4, &why);
  EXPECT_EQ(four.status, one.status);
  EXPECT_EQ(four.out, one.out);
  EXPECT_EQ(four.err, one.err);
  EXPECT_EQ(four.tree, one.tree);
  EXPECT_EQ(four.metalog, one.metalog);
  if (c.faults && strstr(c.faults, "write:meta")) {
    EXPECT_NE(one.err.find("cannot write metalog"), std::string::npos) << one.err;
  }
  // The failures in the middle were met, in operand order.
  EXPECT_EQ(one.status, 1);
  size_t gone = one.err.find("install: cannot stat 'src/f30': No such file or directory\n");
  EXPECT_NE(gone, std::string::npos) << one.err;
  // (A target that -D makes has no directory in the way.)
  if (*c.below == '\0') {
    size_t directory = one.err.find("with non-directory\n");
    EXPECT_NE(directory, std::string::npos) << one.err;
    EXPECT_LT(directory, gone);
  }
  EXPECT_NE(one.err.find("install: cannot open 'src/f17' for reading: Permission denied\n"),
            std::string::npos)
      << one.err;
  EXPECT_NE(one.err.find("install: omitting directory 'src/f25'\n"), std::string::npos)
      << one.err;
}

INSTANTIATE_TEST_SUITE_P(Options, PoolCase, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<pool_case>& info) {
                           return std::string(info.param.name);
                         });

// A file system that runs out of space in the middle of the run, with
// files of mixed sizes (some fit after others failed): four workers end as
// one file after another does, round after round, with options that
// change what a file leaves behind.
TEST(Pool, AFillingFileSystemEndsAsOneFileAfterAnother) {
  const size_t sizes[] = {150000, 4096, 60000, 0, 1000, 120000, 30000, 9000};
  const strings option_sets[] = {{"-v"}, {"-v", "-b", "--debug"}, {"--atomic", "-v"}};
  constexpr int files = 40, rounds = 4;
  for (const strings& options : option_sets) {
    outcome first;
    for (int round = 0; round < rounds; ++round) {
      for (int jobs : {1, 4}) {
        scratch dir;
        mkdir((dir / "src").c_str(), 0755);
        strings args = options;
        args.push_back("--jobs=" + std::to_string(jobs));
        transfer::tmpfs_mount fs("1m");
        if (!fs.mounted) GTEST_SKIP() << fs.why;
        // An old file in the way, and one to back up.
        e2e::write_file(fs / "f03", "old\n");
        e2e::write_file(fs / "f11", std::string(20000, 'o'));
        args.insert(args.end(), {"-t", fs.path});
        for (int i = 0; i < files; ++i) {
          e2e::write_file(dir / source_name(i), std::string(sizes[i % 8], 'a' + i % 26));
          args.push_back(source_name(i));
        }
        e2e::run_result r = dir.install(args);
        outcome o = {r.status, r.out, r.err, {}, {}};
        cut_summary(&o.out);
        describe(fs.path, "", &o.tree);
        for (std::string* text : {&o.out, &o.err}) fs.hide_path(text);
        std::string what = options.back() + " round " + std::to_string(round) + " --jobs=" +
                           std::to_string(jobs);
        if (round == 0 && jobs == 1) {
          first = o;
          // It ran out of space in the middle, and later files fitted.
          EXPECT_EQ(o.status, 1) << what;
          size_t full = o.err.find("No space left on device");
          EXPECT_NE(full, std::string::npos) << what << o.err;
          EXPECT_NE(o.out.rfind("'src/f39' -> 'MNT/f39'"), std::string::npos) << what;
          continue;
        }
        EXPECT_EQ(o.status, first.status) << what;
        EXPECT_EQ(o.out, first.out) << what;
        EXPECT_EQ(o.err, first.err) << what;
        EXPECT_EQ(o.tree, first.tree) << what;
      }
    }
  }
}

// The injected write error is reported for its file only, and the other
// files are installed whole.
TEST(Pool, ACopyErrorInAWorkerFailsOnlyThatFile) {
  pool_case c = {"read_error", {}, copy_fails, false};
  std::string why;
  outcome four = run_case(c, 4, &why);
  EXPECT_NE(four.err.find("install: error reading 'src/f10': Input/output error\n"),
            std::string::npos)
      << four.err;
  int whole = 0;
  for (const std::string& line : four.tree)
    if (line.rfind("f", 0) == 0 && line.find(" 100755 ") != std::string::npos) ++whole;
  // Forty sources, less the missing one, the unreadable one, the directory
  // in the way, the directory as a source and the failed write.
  EXPECT_EQ(whole, source_count - 5);
}

// A final component named a second time waits for the files in progress
// and goes on the main thread, which knows the files the workers made.
TEST(Pool, TheFilesAfterThePoolKnowWhatItMade) {
  strings sources;
  for (int i = 0; i < 6; ++i) sources.push_back("src/f" + std::to_string(i));
  sources.push_back("other/f2");
  sources.push_back("src/f6");
  std::string err[2];
  strings tree[2];
  for (int jobs : {1, 4}) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "dst").c_str(), 0755);
    for (const std::string& s : sources) e2e::write_file(dir / s, s + "\n");
    strings args = {"--jobs=" + std::to_string(jobs), "-t", "dst"};
    args.insert(args.end(), sources.begin(), sources.end());
    e2e::run_result r = dir.install(args);
    EXPECT_EQ(r.status, 1) << jobs;
    err[jobs == 4] = r.err;
    describe(dir / "dst", "", &tree[jobs == 4]);
  }
  EXPECT_EQ(err[0], "install: will not overwrite just-created 'dst/f2' with 'other/f2'\n");
  EXPECT_EQ(err[1], err[0]);
  EXPECT_EQ(tree[1], tree[0]);
  EXPECT_EQ(tree[0].size(), 7u);
}

// The threads a run starts, as strace sees them: whether any thread was
// created. --jobs=1 and a run below the program's threshold start none;
// many files start workers, whatever the options.
TEST(Pool, OnlyRunsThatMayUseWorkersStartThreads) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer starts a thread of its own";
#endif
  if (!e2e::have_tool("strace")) GTEST_SKIP() << "strace is missing (package strace)";
  cpu_set_t cpus;
  bool several = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  struct traced_case {
    strings options;
    int files;
    bool threads;
  };
  const traced_case cases[] = {
      {{}, 100, several},
      {{}, 40, several},
      {{}, 23, false},
      {{"--jobs=1"}, 100, false},
      {{"--jobs=1", "--sync", "-v"}, 100, false},
      {{"--jobs=4"}, 2, true},
      {{"--jobs=4", "-C"}, 100, true},
      {{"--jobs=4", "-b"}, 100, true},
      {{"--jobs=4", "--atomic"}, 100, true},
      {{"--jobs=4", "--sync"}, 100, true},
      // -D into an existing target directory: nothing is left to make.
      {{"--jobs=4", "-D"}, 100, true},
      {{"--jobs=4", "--debug", "-p"}, 100, true},
  };
  for (const traced_case& c : cases) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "dst").c_str(), 0755);
    strings argv = {"strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", dir / "trace", "--",
                    e2e::bin("install")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-t", "dst"});
    for (int i = 0; i < c.files; ++i) {
      argv.push_back(source_name(i));
      e2e::write_file(dir / source_name(i), contents(i));
    }
    e2e::run_options options;
    options.cwd = dir.path;
    // (Not the status: a leak check that cannot run under strace changes it.)
    e2e::run_result r = e2e::run("/usr/bin/strace", argv, options);
    strings made;
    describe(dir / "dst", "", &made);
    ASSERT_EQ(made.size(), static_cast<size_t>(c.files)) << r.err;
    std::string trace = e2e::read_file(dir / "trace");
    EXPECT_EQ(trace.find("CLONE_THREAD") != std::string::npos, c.threads)
        << c.files << " files, " << (c.options.empty() ? "" : c.options.back()) << "\n"
        << trace;
  }
}

// A file that ends the run in a worker (its default file creation context
// cannot be restored) ends it as one file after another would: the files
// after it that workers made are taken back, no directory is made for a
// later one, and none is installed after it.
TEST(Pool, AFileThatEndsTheRunInAWorkerEndsIt) {
  e2e::run_result result[2];
  strings tree[2];
  for (int jobs : {1, 4}) {
    scratch dir;
    e2e::write_file(dir / "s", "data\n");
    ASSERT_EQ(setxattr((dir / "s").c_str(), "user.marl.selinux", "user_u:object_r:src_t:s0", 24, 0),
              0);
    e2e::write_file(dir / "fc", "/.*  system_u:object_r:default_t:s0\n");
    mkdir((dir / "p").c_str(), 0755);
    std::string list = "s\nout/o1/d\n";
    // Files after it in its own directory (some in its batch, some in the
    // next), then in others.
    for (int i = 0; i < 12; ++i) {
      std::string name = "p/g" + std::to_string(i);
      e2e::write_file(dir / name, std::string(500 + i, 'y'));
      list += name + "\nout/o1/g" + std::to_string(i) + "\n";
    }
    for (int i = 0; i < 40; ++i) {
      std::string name = "p/f" + std::to_string(i);
      e2e::write_file(dir / name, std::string(1000 + i, 'x'));
      list += name + "\nout/o" + std::to_string(2 + i % 3) + "/f" + std::to_string(i) + "\n";
    }
    e2e::write_file(dir / "list", list);
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim") + ":" + e2e::fake("selinux_double");
    options.env = {"MARL_SELINUX_FILE_CONTEXTS=" + (dir / "fc"),
                   "MARL_FAULTS=ioctl:FICLONE=EOPNOTSUPP;read:s=EIO;setfscreatecon:NULL=EIO"};
    result[jobs == 4] = dir.install({"--jobs=" + std::to_string(jobs), "-D", "--atomic",
                                     "--preserve-context", "--files-from=list"},
                                    options);
    describe(dir / "out", "", &tree[jobs == 4]);
  }
  EXPECT_EQ(result[0].status, 1);
  EXPECT_EQ(result[0].err,
            "install: error reading 's': Input/output error\n"
            "install: failed to restore the default file creation context: Input/output error\n");
  EXPECT_EQ(result[1].status, result[0].status);
  EXPECT_EQ(result[1].out, result[0].out);
  EXPECT_EQ(result[1].err, result[0].err);
  EXPECT_EQ(tree[1], tree[0]);
}

// With --sync, a directory that cannot be synchronized fails the files that
// went into it, and only those, as one after another: the workers' files
// of three directories interleaved, each directory synchronized once for
// the files done by then.
TEST(Pool, ADirectoryThatCannotBeSynchronizedFailsItsFiles) {
  e2e::run_result result[2];
  strings tree[2];
  for (int jobs : {1, 4}) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    std::string list;
    for (int i = 0; i < 30; ++i) {
      std::string name = "src/f" + std::to_string(i);
      e2e::write_file(dir / name, std::to_string(i) + "\n");
      list += name + "\nout/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + "\n";
    }
    e2e::write_file(dir / "list", list);
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {"MARL_FAULTS=fsync:out/d2=EIO"};
    result[jobs == 4] =
        dir.install({"--jobs=" + std::to_string(jobs), "-D", "-v", "--sync", "--files-from=list"},
                    options);
    describe(dir / "out", "", &tree[jobs == 4]);
  }
  EXPECT_EQ(result[0].status, 1);
  std::string failures;
  for (int i = 2; i < 30; i += 3)
    failures += "install: cannot synchronize 'out/d2': Input/output error\n";
  EXPECT_EQ(result[0].err, failures);
  EXPECT_EQ(result[1].status, result[0].status);
  EXPECT_EQ(result[1].out, result[0].out);
  EXPECT_EQ(result[1].err, result[0].err);
  EXPECT_EQ(tree[1], tree[0]);
}

}  // namespace
