// Files that the program reads or writes as files: regular files only, opened
// without ever blocking (a FIFO with no writer, a terminal waiting for carrier),
// and known by their identity so that one never stands in for another.
#ifndef KRT_PLATFORM_POSIX_REGULAR_FILE_H
#define KRT_PLATFORM_POSIX_REGULAR_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The same file, however it is named (links, relative paths).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

// What a file that is not a regular one is, for a line: "a FIFO", "a directory", ...
const char* KindOf(mode_t mode);
// The same as a reason: "a FIFO, not a regular file".
std::string NotRegular(mode_t mode);

// Opens `path` with `flags` (O_NONBLOCK and O_CLOEXEC are added; `mode` for
// O_CREAT) and checks that it is a regular file. Something that exists and is
// not a regular file is never opened; with O_NOFOLLOW a symbolic link at the
// last component counts as such. Returns the descriptor with *st filled,
// or -1 with *err set to the errno value, or to 0 when the path names another
// kind of file; *why then says what it is ("a FIFO, not a regular file").
int OpenRegularFile(const std::string& path, int flags, mode_t mode, struct stat* st, int* err, std::string* why);

// Who owns a file, for a line: "user alice (uid 1000)", or "uid 1000" when
// the user has no name.
std::string OwnerOf(uid_t uid);

// The identity of the regular file at `path`, if there is one.
std::optional<FileIdentity> RegularFileAt(const std::string& path);

}  // namespace platform

#endif
