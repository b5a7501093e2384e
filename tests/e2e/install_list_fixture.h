// SPDX-License-Identifier: MIT
// Shared pieces of the end-to-end tests of a list (--files-from): a tree to
// install (the pairs, their sources, what the destination side holds
// before), one run of it a chosen way (one call per pair, the list from a
// file with the default, one or four workers, or NUL-separated on standard
// input) and what that run left: status, output, errors, the tree under
// out/ and the metalog, to be compared byte for byte.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace list_e2e {

using install_e2e::scratch;
using strings = std::vector<std::string>;

// Files longer than this are described by their size and a hash of their
// bytes rather than by their bytes.
inline constexpr size_t shown_bytes = 200;

// Every entry under dir, sorted: "name type mode [mtime] contents-or-target"
// (contents, or "N bytes #HASH" for a long file).
inline void describe(const std::string& dir, const std::string& prefix, bool times,
                     strings* out) {
  for (const std::string& name : e2e::sorted_entries(dir)) {
    std::string path = dir + "/" + name;
    struct stat st = install_e2e::status_of(path);
    std::string line = prefix + name + " " + std::to_string(st.st_mode);
    if (times && S_ISREG(st.st_mode)) line += " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISDIR(st.st_mode)) {
      out->push_back(line + "/");
      describe(path, prefix + name + "/", times, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      ASSERT_GE(readlink(path.c_str(), target, sizeof target - 1), 0) << path;
      out->push_back(line + " -> " + target);
    } else {
      std::string data = e2e::read_file(path);
      if (data.size() <= shown_bytes) {
        out->push_back(line + " " + data);
        continue;
      }
      uint64_t hash = 14695981039346656037u;  // FNV-1a
      for (unsigned char c : data) hash = (hash ^ c) * 1099511628211u;
      char tail[64];
      snprintf(tail, sizeof tail, " %zu bytes #%016llx", data.size(),
               static_cast<unsigned long long>(hash));
      out->push_back(line + tail);
    }
  }
}

// A tree to install: the pairs, the sources they need (those outside out/,
// made with their own name as contents, unless listed as missing; a source
// under out/ is an old file or an earlier pair's destination), and what the
// destination side holds before the run.
struct tree_shape {
  strings pairs;                 // SOURCE DEST SOURCE DEST ...
  strings missing_sources;       // named in the list, never made
  strings unreadable_sources;    // made with mode 0
  strings big_sources;           // made with big_bytes of data (still in flight while
                                 // the pairs after them are handed out)
  size_t big_bytes = 384 * 1024;
  strings dest_dirs;             // made before the run
  strings old_files;             // destinations that exist before the run
  std::function<void(const std::string&)> extra;  // anything else to set up
  bool as_root = false;          // run as root, out/ left root's (else nobody when root)
};

// Adds count pairs src/TAGi -> dir/TAGi (each named in its directory as the
// source names it, so that the pairs may go to the worker pool).
inline void pad(tree_shape* t, const std::string& dir, const std::string& tag, int count) {
  for (int i = 0; i < count; ++i) {
    std::string name = tag + std::to_string(i);
    t->pairs.push_back("src/" + name);
    t->pairs.push_back(dir + "/" + name);
  }
}

// The runs' identity: nobody when root (so that a source without read
// permission is one), unless the shape runs as root; else the user running
// the tests.
inline e2e::run_options identity(const tree_shape& t) {
  return e2e::is_root() && !t.as_root ? install_e2e::as_nobody() : e2e::run_options{};
}

// Output without the summary line that --debug ends each run with: one per
// call, one for the whole list (the summary itself is checked by the
// --debug tests).
inline std::string without_summary(const std::string& out) {
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    if (out.compare(at, 18, "install: summary: ") != 0) kept.append(out, at, end - at);
    at = end;
  }
  return kept;
}

// One run's results (with a second run, its output and errors follow the
// first's after a line "--- again").
struct outcome {
  int status;
  std::string out, err;
  strings tree;
  std::string metalog;
};

// How the pairs are given.
enum class way { one_call_each, list_file, list_file_one_job, list_file_four_jobs,
                 null_list_on_stdin };

inline const char* name_of(way how) {
  return how == way::one_call_each         ? "one call per pair"
         : how == way::list_file           ? "list file"
         : how == way::list_file_one_job   ? "--jobs=1"
         : how == way::list_file_four_jobs ? "--jobs=4"
                                           : "NUL on standard input";
}

// In options, this word stands for --strip-program= and a stand-in that
// appends a line to the file it is given.
inline const char* const strip_word = "STRIP";

// Makes the parent directories of path below dir.
inline void make_parents(const std::string& dir, const std::string& path) {
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
    mkdir((dir + "/" + path.substr(0, at)).c_str(), 0755);
}

// Makes shape t in a fresh scratch directory, installs its pairs the given
// way with options (twice in a row with again), and collects what happened;
// the scratch directory's name reads DIR in all of it.
inline outcome run_shape(const tree_shape& t, const strings& given, way how, bool again = false) {
  scratch dir(true);
  mkdir((dir / "src").c_str(), 0755);
  for (size_t i = 0; i < t.pairs.size(); i += 2) {
    const std::string& s = t.pairs[i];
    if (s.rfind("out/", 0) == 0 || install_e2e::exists(dir / s) ||
        std::find(t.missing_sources.begin(), t.missing_sources.end(), s) !=
            t.missing_sources.end())
      continue;
    make_parents(dir.path, s);
    bool big = std::find(t.big_sources.begin(), t.big_sources.end(), s) != t.big_sources.end();
    std::string data = s + "\n";
    if (big) {
      data.resize(t.big_bytes);
      for (size_t k = s.size() + 1; k < data.size(); ++k) data[k] = static_cast<char>('a' + k % 23);
    }
    e2e::write_file(dir / s, data);
    // Fixed times, so that -p gives the same in every run.
    struct timeval times[2] = {{1700000000, 0}, {1700000000 + static_cast<long>(i), 0}};
    utimes((dir / s).c_str(), times);
  }
  for (const std::string& s : t.unreadable_sources) chmod((dir / s).c_str(), 0);
  for (const std::string& d : t.dest_dirs) mkdir((dir / d).c_str(), 0755);
  for (const std::string& f : t.old_files) {
    e2e::write_file(dir / f, "old " + f + "\n");
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    utimes((dir / f).c_str(), times);
  }
  e2e::write_file(dir / "strip", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);
  if (t.extra) t.extra(dir.path);
  if (e2e::is_root() && !t.as_root) {
    std::string command = "chown -R " + std::to_string(e2e::nobody_uid()) + ":" +
                          std::to_string(e2e::nobody_gid()) + " '" + dir.path + "/out' 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  strings options;
  for (const std::string& option : given)
    options.push_back(option == strip_word ? "--strip-program=" + dir / "strip" : option);
  e2e::run_options run_as = identity(t);
  outcome o = {};
  for (int round = 0; round < (again ? 2 : 1); ++round) {
    if (round == 1) {
      o.out += "--- again\n";
      o.err += "--- again\n";
    }
    int status = 0;
    if (how == way::one_call_each) {
      for (size_t i = 0; i < t.pairs.size(); i += 2) {
        strings args = options;
        args.insert(args.end(), {"-T", t.pairs[i], t.pairs[i + 1]});
        e2e::run_result r = dir.install(args, run_as);
        if (r.status != 0) status = r.status;
        o.out += without_summary(r.out);
        o.err += r.err;
      }
    } else {
      std::string list;
      char separator = how == way::null_list_on_stdin ? '\0' : '\n';
      for (const std::string& name : t.pairs) list += name + separator;
      strings args = options;
      e2e::run_options run_list = run_as;
      if (how == way::null_list_on_stdin) {
        run_list.stdin_data = list;
        args.insert(args.end(), {"--null", "--files-from=-"});
      } else {
        e2e::write_file(dir / "list", list);
        args.push_back("--files-from=list");
        if (how == way::list_file_one_job) args.push_back("--jobs=1");
        if (how == way::list_file_four_jobs) args.push_back("--jobs=4");
      }
      e2e::run_result r = dir.install(args, run_list);
      status = r.status;
      o.out += without_summary(r.out);
      o.err += r.err;
    }
    o.status = o.status * 10 + status;
  }
  bool times = std::find(options.begin(), options.end(), "-p") != options.end();
  describe(dir / "out", "", times, &o.tree);
  o.metalog = e2e::read_file(dir / "meta");
  for (std::string* text : {&o.out, &o.err, &o.metalog})
    for (size_t at; (at = text->find(dir.path)) != std::string::npos;)
      text->replace(at, dir.path.size(), "DIR");
  for (std::string& line : o.tree)
    for (size_t at; (at = line.find(dir.path)) != std::string::npos;)
      line.replace(at, dir.path.size(), "DIR");
  return o;
}

// Expects got to equal want in every part; what names the run.
inline void expect_same(const outcome& got, const outcome& want, const std::string& what) {
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.out, want.out) << what;
  EXPECT_EQ(got.err, want.err) << what;
  EXPECT_EQ(got.tree, want.tree) << what;
  EXPECT_EQ(got.metalog, want.metalog) << what;
}

}  // namespace list_e2e
