/*
 * Builds a guest's initramfs in memory and writes it out in one go. BuildInitramfs reads host
 * programs, asks ldd for their libraries, works out module files from modules.dep, and hands
 * everything to a CpioArchive. The archive's public Add methods first make sure the parent
 * directories are recorded, then append one entry to a growing byte string, which Finish closes
 * with a trailer and gives away. Failures come back as false or an empty optional with a message,
 * and the output file is opened only once every input has been read.
 */
#include "tests/field/guest_image.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace krt_field {
namespace {

constexpr char kModuleIndex[] = "modules.dep.bin";

// A file that cannot be opened leaves the stream failed without end of file, so *ok becomes false.
// An empty file is not told apart here, so callers that need content test for emptiness too.
std::string ReadWhole(const fs::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// A module's name from its file: the base name without ".ko", '-' as '_'.
std::string ModuleName(std::string_view file) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the base
  // name. Example: "kernel/drivers/usb/host/xhci-hcd.ko" becomes "xhci_hcd". No suffix other than
  // ".ko" is cut.
  std::string_view base = file.substr(file.rfind('/') + 1);
  if (base.ends_with(".ko")) base.remove_suffix(3);
  std::string name(base);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A number as newc writes it: eight hex digits.
std::string Hex8(uint32_t value) {
  // Eight digits and the terminating NUL.
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

// The outer % 4 keeps an already aligned string unchanged: size 110 gains 2 bytes, size 112 gains
// 4 % 4 = 0.
void PadToFour(std::string* bytes) { bytes->append((4 - bytes->size() % 4) % 4, '\0'); }

}  // namespace

std::optional<Kernel> FindKernel(const fs::path& cache, std::string* why) {
  const fs::path current = cache / "current";
  bool ok = false;
  std::string version = ReadWhole(current / "ready", &ok);
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  if (!ok || version.empty()) {
    *why = "no kernel in " + cache.string() + " (tools/field-kernel " + cache.string() + " puts it there)";
    return std::nullopt;
  }
  // canonical throws on a path that does not exist, so it comes after the check of `ready`. It
  // also resolves symbolic links, so the root stays the same directory if `current` is pointed
  // elsewhere later.
  Kernel kernel{fs::canonical(current), version};
  if (!fs::exists(kernel.Image()) || !fs::exists(kernel.ModulesDir() / "modules.dep")) {
    *why = "the kernel in " + kernel.root.string() + " has no image or no modules.dep";
    return std::nullopt;
  }
  return kernel;
}

// Dependencies are not followed recursively: a module's own line has to name all that it needs,
// directly or not, as depmod writes it. Both the wanted name and the file name are brought to '_'
// before they are compared.
std::optional<std::vector<std::string>> ModuleLoadOrder(std::string_view modules_dep,
                                                        const std::vector<std::string>& names,
                                                        std::string* missing) {
  // Each line: "file: dependency dependency ...", the dependencies as modprobe loads them last first.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  std::istringstream lines{std::string(modules_dep)};
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> needs;
    std::istringstream words(line.substr(colon + 1));
    for (std::string word; words >> word;) needs.push_back(word);
    entries.emplace_back(line.substr(0, colon), std::move(needs));
  }
  std::vector<std::string> order;
  // Keeps a file's first position. A later module that shares a need finds it already placed ahead
  // of itself.
  auto add = [&order](const std::string& file) {
    if (std::find(order.begin(), order.end(), file) == order.end()) order.push_back(file);
  };
  for (const std::string& wanted : names) {
    std::string key = wanted;
    std::replace(key.begin(), key.end(), '-', '_');
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&key](const auto& e) { return ModuleName(e.first) == key; });
    if (entry == entries.end()) {
      *missing = wanted;
      return std::nullopt;
    }
    // Walks the needs backwards because the most basic one is listed last. For "xhci-pci.ko:
    // xhci-hcd.ko usbcore.ko usb-common.ko" this adds usb-common, usbcore, xhci-hcd, and then
    // xhci-pci itself.
    for (auto need = entry->second.rbegin(); need != entry->second.rend(); ++need) add(*need);
    add(entry->first);
  }
  return order;
}

std::optional<std::vector<fs::path>> LinkedLibraries(const fs::path& binary, std::string* error) {
  // popen hands the string to a shell, hence the quoting. Stderr is merged in because ldd's
  // verdict on a static program and its error messages are matched or reported from the same text.
  const std::string command = "ldd " + ShellQuoted(binary.string()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "cannot run ldd";
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  // Reads to end of file before pclose, so ldd can write all its output and is not cut off by a
  // closed pipe.
  for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) text.append(chunk, got);
  const int status = ::pclose(pipe);
  // Has to come before the status check: ldd exits with an error for "not a dynamic executable",
  // which here is a valid answer, an empty list.
  if (text.find("not a dynamic executable") != std::string::npos ||
      text.find("statically linked") != std::string::npos) {
    return std::vector<fs::path>{};
  }
  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "ldd " + binary.string() + " failed: " + text;
    return std::nullopt;
  }
  std::vector<fs::path> libraries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A missing library has no path on its line, so without this test it would be skipped below
    // just like the vDSO.
    if (line.find("not found") != std::string::npos) {
      *error = binary.string() + " links a library that is not here: " + line;
      return std::nullopt;
    }
    // "name => /path (0x...)" or "/path (0x...)"; the vDSO has no path.
    const size_t arrow = line.find("=>");
    const size_t start = line.find('/', arrow == std::string::npos ? 0 : arrow);
    if (start == std::string::npos) continue;
    // Cuts off the load address: "libc.so.6 => /lib/libc.so.6 (0x7f00)" yields "/lib/libc.so.6".
    const size_t end = line.find(" (", start);
    libraries.emplace_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return libraries;
}

// Appends one newc entry: magic, 13 hex fields, name with NUL, content. The header is 6 + 13 * 8 =
// 110 bytes. Padding is computed from the size of the whole archive, which works because each
// entry starts on a multiple of four.
void CpioArchive::AddEntry(const std::string& path, uint32_t mode, std::string_view content, uint32_t rdev_major,
                           uint32_t rdev_minor) {
  const std::string name = path.starts_with('/') ? path.substr(1) : path;
  bytes_ += "070701";
  // The order is fixed by the format: inode, mode, uid, gid, link count, mtime, content size,
  // device major and minor, rdev major and minor, name size with its NUL, checksum. Owner 0 makes
  // everything root's, and the checksum stays 0 under this magic.
  for (uint32_t field : {next_inode_++, mode, 0u, 0u, 1u, 0u, static_cast<uint32_t>(content.size()), 0u, 0u,
                         rdev_major, rdev_minor, static_cast<uint32_t>(name.size() + 1), 0u}) {
    bytes_ += Hex8(field);
  }
  bytes_ += name;
  bytes_ += '\0';
  PadToFour(&bytes_);
  bytes_ += content;
  PadToFour(&bytes_);
}

// Starts searching at 1 to pass over the leading slash, so "/a/b/c" adds "/a" and then "/a/b", but
// not the last component.
void CpioArchive::AddParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    AddDirectory(path.substr(0, slash));
  }
}

// Calls AddParents, which calls back here with shorter paths, so the recursion ends at the top
// level. Parents must be written first because the kernel unpacks entries in order and does not
// create missing directories. Paths are compared as plain strings, so a directory should be
// spelled the same way each time.
void CpioArchive::AddDirectory(const std::string& path) {
  if (std::find(directories_.begin(), directories_.end(), path) != directories_.end()) return;
  AddParents(path);
  directories_.push_back(path);
  AddEntry(path, S_IFDIR | 0755, {});
}

void CpioArchive::AddFile(const std::string& path, std::string_view content, uint32_t mode) {
  AddParents(path);
  AddEntry(path, S_IFREG | mode, content);
}

// In cpio a link's target is the entry's content, stored without a NUL. The target need not be in
// the archive.
void CpioArchive::AddSymlink(const std::string& path, const std::string& target) {
  AddParents(path);
  AddEntry(path, S_IFLNK | 0777, target);
}

void CpioArchive::AddCharDevice(const std::string& path, uint32_t major, uint32_t minor) {
  AddParents(path);
  AddEntry(path, S_IFCHR | 0600, {}, major, minor);
}

// The swap leaves the archive empty, and the directory list is cleared with it, so entries added
// afterwards write their parents again. Inode numbers keep counting.
std::string CpioArchive::Finish() {
  AddEntry("TRAILER!!!", 0, {});
  std::string done;
  done.swap(bytes_);
  directories_.clear();
  return done;
}

bool BuildInitramfs(const Kernel& kernel, const GuestContents& contents, const fs::path& busybox,
                    std::string_view init_script, const fs::path& out, std::string* error) {
  CpioArchive archive;
  for (const char* dir : {"/bin", "/dev", "/proc", "/sys", "/tmp", "/etc"}) archive.AddDirectory(dir);
  // The kernel opens the console for /init before anything is mounted.
  archive.AddCharDevice("/dev/console", 5, 1);
  archive.AddFile("/init", init_script, 0755);

  // Busybox first: /init runs it. A busybox that is not static brings its libraries like any program.
  std::vector<fs::path> binaries = {busybox};
  binaries.insert(binaries.end(), contents.binaries.begin(), contents.binaries.end());
  std::vector<std::string> libraries;
  bool ok = false;
  for (const fs::path& binary : binaries) {
    const std::string bytes = ReadWhole(binary, &ok);
    if (!ok || bytes.empty()) {
      *error = "cannot read " + binary.string();
      return false;
    }
    // Only the base name survives, so programs need distinct file names to get distinct guest
    // paths.
    archive.AddFile("/bin/" + binary.filename().string(), bytes, 0755);
    const std::optional<std::vector<fs::path>> linked = LinkedLibraries(binary, error);
    if (!linked) return false;
    for (const fs::path& library : *linked) {
      // Programs share libraries such as the C library, and each path should be stored once.
      if (std::find(libraries.begin(), libraries.end(), library.string()) == libraries.end()) {
        libraries.push_back(library.string());
      }
    }
  }
  for (const std::string& library : libraries) {
    const std::string bytes = ReadWhole(library, &ok);  // through symbolic links: the loader is one
    if (!ok || bytes.empty()) {
      *error = "cannot read " + library;
      return false;
    }
    // The guest path equals the host path, because a dynamic program names its loader by absolute
    // path.
    archive.AddFile(library, bytes, 0755);
  }

  const std::string modules_dep = ReadWhole(kernel.ModulesDir() / "modules.dep", &ok);
  std::vector<std::string> all_modules = contents.modules;
  all_modules.insert(all_modules.end(), contents.boot_modules.begin(), contents.boot_modules.end());
  std::string missing;
  // Two orders are needed: `order` covers both module lists and decides which files are copied,
  // while `init_order` covers only the modules that /init loads and becomes the load list.
  const std::optional<std::vector<std::string>> order = ModuleLoadOrder(modules_dep, all_modules, &missing);
  const std::optional<std::vector<std::string>> init_order = ModuleLoadOrder(modules_dep, contents.modules, &missing);
  if (!ok || !order || !init_order) {
    *error = "no module " + missing + " in " + (kernel.ModulesDir() / "modules.dep").string();
    return false;
  }
  const std::string guest_modules = "/lib/modules/" + kernel.version + "/";
  for (const std::string& file : *order) {
    const std::string bytes = ReadWhole(kernel.ModulesDir() / file, &ok);
    if (!ok || bytes.empty()) {
      *error = "cannot read module " + (kernel.ModulesDir() / file).string();
      return false;
    }
    archive.AddFile(guest_modules + file, bytes);
  }
  std::string load_list;
  for (const std::string& file : *init_order) load_list += guest_modules + file + "\n";
  archive.AddFile("/etc/krt-modules", load_list);
  // The index by which the boot's loader finds a module and what it needs.
  if (!contents.boot_modules.empty()) {
    const std::string index = ReadWhole(kernel.ModulesDir() / kModuleIndex, &ok);
    if (!ok || index.empty()) {
      *error = "cannot read " + (kernel.ModulesDir() / kModuleIndex).string();
      return false;
    }
    archive.AddFile(guest_modules + kModuleIndex, index);
  }

  for (const GuestContents::File& file : contents.files) archive.AddFile(file.path, file.content, file.mode);
  for (const auto& [path, target] : contents.symlinks) archive.AddSymlink(path, target);

  std::ofstream output(out, std::ios::binary | std::ios::trunc);
  output << archive.Finish();
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
  // state tested next.
  output.close();
  if (!output) {
    *error = "cannot write " + out.string();
    return false;
  }
  return true;
}

}  // namespace krt_field
