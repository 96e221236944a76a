// What a file looks like from outside, without reading it: both times, the size and
// the identity of the inode. Readers that reload a file when it changes compare the
// stamp of their last good read with a fresh one; any difference means "read again"
// (a save by rename gives another inode, a rollback copied with its times an older
// modification time, a fix within one clock tick a new change time).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace base {

struct FileStamp {
  timespec mtime{};
  timespec ctime{};
  int64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;

  static FileStamp Of(const struct stat& st) {
    return FileStamp{st.st_mtim, st.st_ctim, static_cast<int64_t>(st.st_size),
                     static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
  }
  bool operator==(const FileStamp& o) const {
    return same(mtime, o.mtime) && same(ctime, o.ctime) && size == o.size && inode == o.inode &&
           device == o.device;
  }

 private:
  static bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

}  // namespace base
