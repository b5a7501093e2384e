// SPDX-License-Identifier: MIT
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <ftw.h>
#include <algorithm>
#include <stdexcept>

namespace e2e {

// Runs a program under test in a child process and collects what it leaves behind, with file
// helpers for fixtures beside it. run() builds the environment and argument list before it forks,
// wires the child's descriptors to pipes or files, then lets drain() feed and read those pipes
// until both outputs close, and only then reaps the child. Failures to set up a pipe, fork,
// temporary directory or written file throw, while the reading helpers return an empty result.
std::string bin(const std::string& name) { return std::string(MARL_BIN_DIR) + "/" + name; }
std::string fake(const std::string& name) { return std::string(MARL_FAKES_DIR) + "/lib" + name + ".so"; }

namespace {

std::vector<std::string> child_environment(const run_options& o) {
  std::vector<std::string> env;
  if (o.clean_env) {
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    env.push_back("LC_ALL=C");
    // Where a sanitized build writes its reports is not the program's
    // environment but the test run's.
    if (const char* options = getenv("LSAN_OPTIONS"))
      env.push_back(std::string("LSAN_OPTIONS=") + options);
  } else {
    for (char** e = environ; *e; ++e) env.push_back(*e);
  }
  // The sanitizer runtime must not insist on coming first when a fake is
  // preloaded; harmless for plain builds.
  std::vector<std::string> extra = o.env;
  // These come after the caller's own entries, so a preload also overrides an LD_PRELOAD or
  // ASAN_OPTIONS given in o.env.
  if (!o.preload.empty()) {
    extra.push_back("LD_PRELOAD=" + o.preload);
    extra.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  }
  // Each entry replaces earlier ones of its name: PATH=/x erases the default PATH=... and goes to
  // the end. Comparing with the "=" included keeps a name such as PATHX from matching.
  for (const auto& kv : extra) {
    std::string name = kv.substr(0, kv.find('='));
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, name.size() + 1, name + "=") == 0) it = env.erase(it);
      else ++it;
    }
    env.push_back(kv);
  }
  return env;
}

// Takes over the descriptors and closes them. One poll serves all the pipes, so a child that fills
// standard error is not left stuck while standard output is awaited. The loop ends when every
// holder of the output pipes, the child's own children included, has closed them.
void drain(int out_fd, int err_fd, int in_fd, const std::string& input, run_result& r) {
  size_t written = 0;
  // With nothing to send, the child sees end of file at once.
  if (in_fd >= 0 && input.empty()) { close(in_fd); in_fd = -1; }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd p[3];
    int n = 0;
    // Positions in p shift as pipes close: with standard error gone, output is 0, input is 1 and
    // ie stays -1.
    int io = -1, ie = -1, ii = -1;
    if (out_fd >= 0) { p[n] = {out_fd, POLLIN, 0}; io = n++; }
    if (err_fd >= 0) { p[n] = {err_fd, POLLIN, 0}; ie = n++; }
    if (in_fd >= 0) { p[n] = {in_fd, POLLOUT, 0}; ii = n++; }
    if (poll(p, n, -1) < 0) { if (errno == EINTR) continue; break; }
    // Any event counts, not just POLLIN: a hang-up must reach read(), whose 0 closes the
    // descriptor and lets the loop end.
    if (io >= 0 && p[io].revents) {
      ssize_t k = read(out_fd, buf, sizeof buf);
      if (k > 0) r.out.append(buf, k); else { close(out_fd); out_fd = -1; }
    }
    if (ie >= 0 && p[ie].revents) {
      ssize_t k = read(err_fd, buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else { close(err_fd); err_fd = -1; }
    }
    if (ii >= 0 && p[ii].revents) {
      ssize_t k = write(in_fd, input.data() + written, input.size() - written);
      if (k > 0) written += k;
      // Closing after the last byte gives the child its end of file; a failed write means it
      // stopped reading, which is no error here.
      if (k <= 0 || written == input.size()) { close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
}

}  // namespace

run_result run(const std::string& program, const std::vector<std::string>& argv,
               const run_options& o) {
  int out[2], err[2], in[2] = {-1, -1};
  // O_CLOEXEC keeps the pipes' original descriptors out of the program. A child still holding the
  // write end of its own standard input would never see end of file.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  bool use_stdin_pipe = o.stdin_path.empty();
  if (use_stdin_pipe && pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Writing to a child that has already exited must return an error in drain(), not kill the test
  // process. The setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> env = child_environment(o);
  std::vector<std::string> args;
  std::string path = program;
  if (o.uid >= 0) {
    path = "/usr/bin/setpriv";
    // bash takes the word after its script as $0 and the rest as "$@". For program /b/ls and argv
    // {"ls", "-l"} it executes /b/ls -l under the name ls, which setpriv alone cannot do.
    args = {"setpriv", "--reuid=" + std::to_string(o.uid), "--regid=" + std::to_string(o.gid),
            "--clear-groups", "--", "/bin/bash", "-c", "exec -a \"$0\" \"$@\""};
    args.push_back(argv.empty() ? program : argv[0]);
    args.push_back(program);
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
  } else {
    args = argv;
  }
  // These point into args and env, so neither vector may change before execve().
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Changing directory first makes relative stdin_path, stdout_path and program paths resolve
    // against cwd. Status 125 marks failed setup and 127 a failed execve().
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(125);
    if (use_stdin_pipe) dup2(in[0], 0);
    else {
      int fd = open(o.stdin_path.c_str(), O_RDONLY);
      if (fd < 0) _exit(125);
      dup2(fd, 0);
      // If open() itself returned 0, dup2() did nothing and closing would lose standard input.
      if (fd != 0) close(fd);
    }
    if (o.close_stdout) close(1);
    else if (!o.stdout_path.empty()) {
      int fd = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(125);
      dup2(fd, 1);
      if (fd != 1) close(fd);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    // An ignored signal stays ignored across execve(), so the default is put back for the program.
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held a write end, drain() would never read end of file.
  close(out[1]);
  close(err[1]);
  if (use_stdin_pipe) close(in[0]);
  run_result r;
  // Must precede waitpid(): a child with more output than a pipe holds cannot exit until someone
  // reads it.
  drain(out[0], err[0], use_stdin_pipe ? in[1] : -1, o.stdin_data, r);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/marl-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  // mkdtemp() makes the directory 0700; other users, such as the one run() switches to, need to
  // enter it.
  chmod(tmpl, 0755);
  path = tmpl;
}

temp_dir::~temp_dir() {
  auto remove_entry = [](const char* p, const struct stat*, int, struct FTW*) -> int {
    struct stat st;
    if (lstat(p, &st) == 0 && S_ISDIR(st.st_mode)) chmod(p, 0700);
    return remove(p);
  };
  // Make every directory writable first, so that unreadable fixtures go too.
  nftw(path.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) -> int {
    if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
    (void)st;
    return 0;
  }, 64, FTW_PHYS);
  // Contents go before their directory, since remove() needs it empty. FTW_PHYS keeps the walk
  // from following links out of the tree.
  nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Byte order, so names starting with a dot come before letters, and tests can compare whole
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const std::string& data, unsigned mode) {
  // Starting from a new inode leaves other hard links, or the target of a symbolic link,
  // untouched.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = write(fd, data.data() + done, data.size() - done);
    if (k <= 0) throw std::runtime_error("write " + path);
    done += k;
  }
  // The umask may have trimmed the mode given to open(): 0777 under 022 becomes 0755.
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY);
  // A missing file and an empty one look the same to the caller.
  if (fd < 0) return data;
  char buf[65536];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0) data.append(buf, k);
  close(fd);
  return data;
}

bool is_root() { return geteuid() == 0; }

bool have_tool(const std::string& name) {
  const char* p = getenv("PATH");
  std::string path = p ? p : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  // The last entry sets end to path.size(), so start becomes one more and the loop stops.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int nobody_uid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? (int)pw->pw_uid : 65534;
}

int nobody_gid() {
  struct group* gr = getgrnam("nogroup");
  return gr ? (int)gr->gr_gid : 65534;
}

}  // namespace e2e
