// SPDX-License-Identifier: MIT
// Helpers shared by the data-transfer end-to-end tests: running the transfer
// driver (optionally with the fault shim and its call trace), describing a
// file's data extents, and file systems mounted by the test itself (tmpfs,
// a loop-mounted XFS image) that are unmounted on every path out.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/driver_util.h"
#include "tests/e2e/harness.h"

namespace transfer {

using driver_e2e::calls;
using driver_e2e::exists;
using driver_e2e::outcome;
using driver_e2e::status_of;

inline std::string driver() { return driver_e2e::driver_path("transfer_driver"); }

// Runs the transfer driver in dir with args (after argv[0]); faults is the
// MARL_FAULTS value ("" for none). The shim is always preloaded so that the
// trace shows the calls made.
inline outcome run_driver(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& faults = "", e2e::run_options options = {}) {
  return driver_e2e::run_driver("transfer_driver", dir, args, options, faults, dir + "/.trace");
}

// Sum of the byte counts of successful calls called name.
inline long long bytes_of(const outcome& out, const std::string& name) {
  long long sum = 0;
  for (const std::string& line : calls(out, name)) {
    size_t space = line.rfind(' ');
    long long value = atoll(line.c_str() + space + 1);
    if (line.find("errno=") == std::string::npos && value > 0) sum += value;
  }
  return sum;
}

// The data extents of a file as [start, end) pairs, by SEEK_DATA/SEEK_HOLE.
inline std::vector<std::pair<off_t, off_t>> extents(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> found;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return found;
  off_t offset = 0;
  while (true) {
    off_t start = lseek(fd, offset, SEEK_DATA);
    if (start < 0) break;
    off_t end = lseek(fd, start, SEEK_HOLE);
    found.emplace_back(start, end);
    offset = end;
  }
  close(fd);
  return found;
}

// Whether every mapped extent of path is marked shared (FIEMAP), and how
// many there are (in *count, when not null).
inline bool all_extents_shared(const std::string& path, int* count) {
  int ignored;
  if (!count) count = &ignored;
  *count = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  constexpr int kMax = 64;
  std::vector<char> storage(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
  fiemap* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMax;
  bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  close(fd);
  if (!ok) return false;
  *count = map->fm_mapped_extents;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  return map->fm_mapped_extents > 0;
}

// Writes data at offset of path (created with mode 0644 when missing).
inline void write_at(const std::string& path, off_t offset, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return;
  if (pwrite(fd, data.data(), data.size(), offset) != (ssize_t)data.size()) perror("pwrite");
  close(fd);
}

inline void set_size(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, size) != 0) perror("ftruncate");
  close(fd);
}

// Deterministic non-zero bytes.
inline std::string pattern(size_t length, unsigned seed = 1) {
  std::string data(length, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = (char)(((x >> 16) & 0xff) | 1);
  }
  return data;
}

// Runs a shell command; true when it exits with 0.
inline bool shell(const std::string& command) {
  int status = system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tmpfs mounted on a fresh directory for the life of the object.
struct tmpfs_mount {
  e2e::temp_dir dir;
  std::string path;
  bool mounted = false;
  std::string why;  // reason when not mounted

  explicit tmpfs_mount(const std::string& size) {
    path = dir / "mnt";
    mkdir(path.c_str(), 0755);
    if (!e2e::is_root()) {
      why = "mounting a tmpfs needs root";
      return;
    }
    std::string data = "size=" + size + ",mode=0755";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, data.c_str()) != 0) {
      why = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return;
    }
    mounted = true;
  }
  ~tmpfs_mount() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  // Replaces every mention of the mount point in *text by "MNT" (it differs
  // from run to run).
  void hide_path(std::string* text) const {
    for (size_t at; (at = text->find(path)) != std::string::npos;)
      text->replace(at, path.size(), "MNT");
  }
};

// An XFS file system with reflink support on a loop device, mounted on a
// fresh directory for the life of the object.
struct xfs_mount {
  e2e::temp_dir dir;
  std::string path;
  std::string image;
  bool mounted = false;
  std::string why;

  explicit xfs_mount(long long size_mib = 512) {
    path = dir / "mnt";
    image = dir / "xfs.img";
    mkdir(path.c_str(), 0755);
    if (!e2e::is_root()) {
      why = "a loop mount needs root";
      return;
    }
    if (!e2e::have_tool("mkfs.xfs")) {
      why = "mkfs.xfs is not installed";
      return;
    }
    if (access("/dev/loop-control", F_OK) != 0) {
      why = "no loop devices (/dev/loop-control missing)";
      return;
    }
    set_size(image, size_mib << 20);
    if (!shell("mkfs.xfs -q -m reflink=1 " + image + " >/dev/null 2>&1")) {
      why = "mkfs.xfs -m reflink=1 failed";
      return;
    }
    if (!shell("mount -o loop " + image + " " + path + " >/dev/null 2>&1")) {
      why = "cannot loop-mount the XFS image";
      return;
    }
    mounted = true;
  }
  ~xfs_mount() {
    // umount of a loop mount also releases the automatically set up device.
    if (mounted) shell("umount " + path + " >/dev/null 2>&1 || umount -l " + path);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace transfer
