// The field tests' guest: an initramfs for Debian's kernel, made of
// busybox, host programs with the shared libraries they link, kernel
// modules with what they need, and the files of one case.
#ifndef KRT_TESTS_FIELD_GUEST_IMAGE_H
#define KRT_TESTS_FIELD_GUEST_IMAGE_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krt_field {

namespace fs = std::filesystem;

// A kernel as tools/field-kernel unpacks Debian's package: the image and its modules.
struct Kernel {
  fs::path root;
  std::string version;  // e.g. 6.1.0-59-amd64
  fs::path Image() const { return root / "boot" / ("vmlinuz-" + version); }
  fs::path ModulesDir() const { return root / "lib" / "modules" / version; }
};

// The kernel that tools/field-kernel left in `cache` (its `current`), or
// nothing with *why saying what is missing.
std::optional<Kernel> FindKernel(const fs::path& cache, std::string* why);

// The module files (paths relative to the modules directory) that loading
// `names` takes, in load order: for each name, what it needs as modules.dep
// lists it (the last one first), then the module itself; each file once.
// Names compare with '-' and '_' alike, as modprobe does. Nothing, with
// *missing set to the first unknown name, when a name is not in the text.
std::optional<std::vector<std::string>> ModuleLoadOrder(std::string_view modules_dep,
                                                        const std::vector<std::string>& names,
                                                        std::string* missing);

// The shared libraries `binary` links, the dynamic loader included, with the
// paths ldd resolves them to; none for a static program. Nothing, with
// *error, when ldd cannot tell.
std::optional<std::vector<fs::path>> LinkedLibraries(const fs::path& binary, std::string* error);

// An archive in the kernel's "newc" cpio format, built in memory; the kernel
// takes it as an initramfs, uncompressed.
class CpioArchive {
 public:
  void AddDirectory(const std::string& path);
  // Adds the directories above `path` that are not in the archive yet, then the file.
  void AddFile(const std::string& path, std::string_view content, uint32_t mode = 0644);
  void AddSymlink(const std::string& path, const std::string& target);
  void AddCharDevice(const std::string& path, uint32_t major, uint32_t minor);
  // The archive with its trailer.
  std::string Finish();

 private:
  void AddParents(const std::string& path);
  void AddEntry(const std::string& path, uint32_t mode, std::string_view content, uint32_t rdev_major = 0,
                uint32_t rdev_minor = 0);

  std::string bytes_;
  std::vector<std::string> directories_;
  uint32_t next_inode_ = 1;
};

// What goes into a guest besides busybox and its /init.
struct GuestContents {
  // Host programs, each put at /bin/<its name>, their libraries at the paths ldd names.
  std::vector<fs::path> binaries;
  // Kernel modules by name, loaded by /init before anything else, in modules.dep order.
  std::vector<std::string> modules;
  // Kernel modules by name that the guest's own boot loads (systemd-modules-load):
  // their files, what they need and the module index go in; /init loads none of them.
  std::vector<std::string> boot_modules;
  // Files by guest path (absolute): content and mode.
  struct File {
    std::string path;
    std::string content;
    uint32_t mode = 0644;
  };
  std::vector<File> files;
  // Symbolic links by guest path (absolute), to their targets.
  std::vector<std::pair<std::string, std::string>> symlinks;
};

// Writes the initramfs: `busybox` at /bin/busybox, `init_script` as /init,
// the programs, libraries and modules of `contents`, /etc/krt-modules (the module
// files that /init loads, in load order, one a line), modules.dep.bin when
// the boot loads modules, and the files of `contents`. Returns false with *error.
bool BuildInitramfs(const Kernel& kernel, const GuestContents& contents, const fs::path& busybox,
                    std::string_view init_script, const fs::path& out, std::string* error);

}  // namespace krt_field

#endif
