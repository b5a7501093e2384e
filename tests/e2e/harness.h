// SPDX-License-Identifier: MIT
// End-to-end harness: runs a built program with a chosen argv[0], a chosen
// environment, standard input and identity, and collects its exit status,
// standard output and standard error. Also small file-system helpers for
// fixtures (temporary directories, reading and writing files).
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct run_options {
  std::vector<std::string> env;      // extra NAME=VALUE entries (override)
  bool clean_env = true;             // start from PATH, LC_ALL=C only
  std::string stdin_data;            // written to a pipe on standard input
  std::string stdin_path;            // or: open this file as standard input
  std::string stdout_path;           // redirect standard output to a file (e.g. /dev/full)
  bool close_stdout = false;         // start with standard output closed
  std::string cwd;                   // working directory of the child
  int uid = -1;                      // run through setpriv as this user...
  int gid = -1;                      // ...and group (both needed)
  std::string preload;               // LD_PRELOAD value (fakes)
};

struct run_result {
  int status = -1;    // exit status, or 128 + signal number
  std::string out;    // standard output
  std::string err;    // standard error
};

// Path of a built program: build/bin/<name>.
std::string bin(const std::string& name);
// Path of a test double: build/fakes/lib<name>.so.
std::string fake(const std::string& name);

// Runs program with argv (argv[0] included, chosen freely).
run_result run(const std::string& program, const std::vector<std::string>& argv,
               const run_options& options = {});

// A temporary directory (mode 0755, under /tmp), removed with its contents.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Writes data to path (created with mode), replacing it.
void write_file(const std::string& path, const std::string& data, unsigned mode = 0644);
// Reads a whole file; the empty text when it cannot be read.
std::string read_file(const std::string& path);
// The names in the directory dir (without "." and ".."), sorted; none when
// it cannot be read.
std::vector<std::string> sorted_entries(const std::string& dir);
// True when the process runs as root.
bool is_root();
// True when a program of that name is found along PATH.
bool have_tool(const std::string& name);
// The unprivileged user and group the tests act as (nobody/nogroup).
int nobody_uid();
int nobody_gid();

}  // namespace e2e
