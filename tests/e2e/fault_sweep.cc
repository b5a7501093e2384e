// SPDX-License-Identifier: MIT
#include "tests/e2e/fault_sweep.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fault_sweep {

namespace {

// The lines of text without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void add_entries(const std::string& root, const std::string& relative, snapshot& into) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  entry_state& state = into[relative];
  state.mode = st.st_mode;
  state.uid = st.st_uid;
  state.gid = st.st_gid;
  state.mtime = st.st_mtim;
  state.ctime = st.st_ctim;
  if (S_ISREG(st.st_mode)) {
    state.data = e2e::read_file(path);
  } else if (S_ISLNK(st.st_mode)) {
    char text[4096];
    ssize_t length = readlink(path.c_str(), text, sizeof text);
    if (length > 0) state.data.assign(text, length);
  } else if (S_ISDIR(st.st_mode)) {
    DIR* stream = opendir(path.c_str());
    if (!stream) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
    for (const std::string& name : names)
      add_entries(root, relative.empty() ? name : relative + "/" + name, into);
  }
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

long sweep(const sweep_plan& plan, const std::function<e2e::run_result(const std::vector<std::string>& env)>& run,
           const std::function<void(const point&)>& check) {
  e2e::temp_dir records;
  const std::string fired_file = records / "fired";
  for (long k = 0;; ++k) {
    if (k == plan.limit) {
      ADD_FAILURE() << plan.call << ": still injecting after " << k << " runs";
      return k;
    }
    point p;
    p.call = plan.call;
    p.index = k;
    p.rule = plan.call + "=" + plan.error + "@" + std::to_string(k) + "*1";
    if (!plan.base_faults.empty()) p.rule += ";" + plan.base_faults;
    unlink(fired_file.c_str());
    p.result = run({"MARL_FAULTS=" + p.rule, "MARL_FAULTS_FIRED=" + fired_file});
    // Only the swept rule's failures count; the base rules fire as they will.
    for (const std::string& line : lines_of(e2e::read_file(fired_file)))
      if (line.compare(0, plan.call.size() + 1, plan.call + " ") == 0) p.fired.push_back(line);
    check(p);
    if (p.fired.empty()) return k;
  }
}

snapshot take_snapshot(const std::string& root) {
  snapshot taken;
  add_entries(root, "", taken);
  return taken;
}

std::string differences(const snapshot& before, const snapshot& after) {
  std::string text;
  for (const auto& [name, old_state] : before) {
    auto found = after.find(name);
    std::string shown = name.empty() ? "." : name;
    if (found == after.end()) {
      text += shown + ": gone\n";
      continue;
    }
    const entry_state& now = found->second;
    if (now.mode != old_state.mode) text += shown + ": mode or type changed\n";
    if (now.uid != old_state.uid || now.gid != old_state.gid) text += shown + ": owner changed\n";
    if (now.data != old_state.data) text += shown + ": contents changed\n";
    if (!same_time(now.mtime, old_state.mtime)) text += shown + ": modification time changed\n";
    if (!same_time(now.ctime, old_state.ctime)) text += shown + ": change time changed\n";
  }
  for (const auto& [name, state] : after)
    if (before.find(name) == before.end()) text += (name.empty() ? "." : name) + ": new\n";
  return text;
}

}  // namespace fault_sweep
