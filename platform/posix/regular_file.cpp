/*
 * Opens paths under the rule that they lead to a regular file, and describes files for messages.
 * OpenRegularFile checks the type by path, opens, then checks the descriptor, so a file swapped in
 * between is caught; a refusal by type leaves *err at 0 and fills *why through KindOf and
 * NotRegular. RegularFileAt and IdentityOf reduce a file to its device and inode for comparison.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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
  const bool follow = (flags & O_NOFOLLOW) == 0;
  // Looked at first, so that a device is not even opened (opening a port moves its modem lines).
  const int looked = follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
  // A failed look is not the end: with O_CREAT the file may not exist yet, so open decides and
  // supplies the errno.
  if (looked == 0 && !S_ISREG(st->st_mode)) {
    *why = NotRegular(st->st_mode);
    return -1;
  }
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0 && errno == ELOOP && !follow) {
    *why = NotRegular(S_IFLNK);  // put there since it was looked at
    return -1;
  }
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

std::string OwnerOf(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  std::vector<char> room(4096);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result for an unknown uid, and a record larger than the 4096
  // bytes fails with ERANGE. Both fall back to the number.
  if (::getpwuid_r(uid, &entry, room.data(), room.size(), &found) != 0 || found == nullptr) return number;
  return "user " + std::string(found->pw_name) + " (" + number + ")";
}

std::optional<FileIdentity> RegularFileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityOf(st);
}

}  // namespace platform
