#include "regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

struct Kind {
  mode_t type;
  const char* name;
};

constexpr Kind kKinds[] = {
    {S_IFIFO, "a FIFO"},         {S_IFCHR, "a character device"}, {S_IFBLK, "a block device"},
    {S_IFSOCK, "a socket"},      {S_IFDIR, "a directory"},        {S_IFLNK, "a symbolic link"},
};

}  // namespace

std::string NotRegular(mode_t mode) { return std::string(KindOf(mode)) + ", not a regular file"; }

FileIdentity IdentityOf(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

const char* KindOf(mode_t mode) {
  for (const Kind& kind : kKinds) {
    if ((mode & S_IFMT) == kind.type) return kind.name;
  }
  return "not a file";
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, struct stat* st, int* err, std::string* why) {
  *err = 0;
  // Looked at first, so that a device is not even opened (opening a port moves its modem lines).
  if (::stat(path.c_str(), st) == 0 && !S_ISREG(st->st_mode)) {
    *why = NotRegular(st->st_mode);
    return -1;
  }
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // Checked again on what was opened: the path may have changed in between.
  if (::fstat(fd, st) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *why = NotRegular(st->st_mode);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<FileIdentity> RegularFileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityOf(st);
}

}  // namespace platform
