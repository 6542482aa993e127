#include "driver/port_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/major.h>
#include <linux/tty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

namespace driver {
namespace {

// What a signal handler may release: the claimed descriptors of every run of
// the process, lock-free, each kept as fd + 1 so that a zero slot is free. A
// run holds one port; a few spare slots are plenty.
constexpr size_t kSignalSlots = 16;
std::atomic<int> signal_slots[kSignalSlots];

constexpr int kTerminatingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

void Remember(int fd) {
  for (auto& slot : signal_slots) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

void Forget(int fd) {
  for (auto& slot : signal_slots) {
    int held = fd + 1;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// Only async-signal-safe calls: the flag would outlive the process on a pty
// whose other side stays open; the lock and the descriptors go with it anyway.
void Release(int fd) {
  ::tcflush(fd, TCOFLUSH);
  ::ioctl(fd, TIOCNXCL);
}

void ReleaseAndDie(int signal_number) {
  for (auto& slot : signal_slots) {
    const int held = slot.exchange(0);
    if (held != 0) Release(held - 1);
  }
  // The handler was reset on entry (SA_RESETHAND): the signal, blocked until
  // the handler returns, then ends the process with its default action.
  ::raise(signal_number);
}

std::optional<platform::FileIdentity> PortAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return platform::IdentityOf(st);
}

// --- Who else holds the port ----------------------------------------------------

constexpr char kProc[] = "/proc";
constexpr size_t kHoldersNamed = 3;     // a line names this many processes at most
constexpr int kLinksFollowedMax = 40;   // as the kernel's own path walk
constexpr char kDevicesPrefix[] = "/dev/";
constexpr size_t kProcPathRoom = 64;    // "/proc/<pid>/stat" and the like
// A stat line's name is a few bytes in parentheses, and the tty is the fifth
// field after it: this holds that much with room to spare.
constexpr size_t kStatLineRoom = 256;

struct Process {
  pid_t pid;
  std::string name;
};

std::string ProcPath(pid_t pid, const char* what) { return std::string(kProc) + "/" + std::to_string(pid) + "/" + what; }

std::string NameOf(pid_t pid) {
  std::ifstream comm(ProcPath(pid, "comm"));
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

std::string Named(const std::vector<Process>& processes) {
  std::string text;
  for (size_t i = 0; i < processes.size() && i < kHoldersNamed; ++i) {
    text += (i == 0 ? "pid " : ", pid ") + std::to_string(processes[i].pid) + " (" + processes[i].name + ")";
  }
  if (processes.size() > kHoldersNamed) text += " and " + std::to_string(processes.size() - kHoldersNamed) + " more";
  return text;
}

std::string WhoHolds(const std::vector<Process>& processes) {
  return processes.empty() ? "a process that this user cannot see" : Named(processes);
}

// The start of process `pid`'s stat line, up to and past its tty field; false
// when it is gone.
bool ReadStatLine(pid_t pid, char* line, size_t room) {
  char path[kProcPathRoom];
  std::snprintf(path, sizeof(path), "%s/%d/stat", kProc, static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, line, room - 1);
  ::close(fd);
  if (n <= 0) return false;
  line[n] = '\0';
  return true;
}

std::vector<pid_t> Pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(kProc);
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && pid <= INT_MAX) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

// Whether process `pid` has a descriptor open on the terminal `rdev`. Only
// descriptors on device nodes are looked at: nothing else is touched.
// The scan runs over every process of the machine, so it allocates nothing per
// process and asks the kernel only what it must.
bool HasOpen(pid_t pid, dev_t rdev) {
  char fds[kProcPathRoom];
  std::snprintf(fds, sizeof(fds), "%s/%d/fd", kProc, static_cast<int>(pid));
  DIR* dir = ::opendir(fds);
  if (dir == nullptr) return false;  // another user's, unless this one is root
  bool found = false;
  for (const dirent* entry = ::readdir(dir); entry != nullptr && !found; entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, kDevicesPrefix, sizeof(kDevicesPrefix) - 1) != 0) continue;
    struct stat st {};
    found = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
  }
  ::closedir(dir);
  return found;
}

// The other processes that have the terminal open, as far as /proc shows them.
std::vector<Process> OthersWithOpen(dev_t rdev) {
  std::vector<Process> others;
  const pid_t self = ::getpid();
  for (pid_t pid : Pids()) {
    if (pid != self && HasOpen(pid, rdev)) others.push_back({pid, NameOf(pid)});
  }
  return others;
}

// The session whose controlling terminal `rdev` is, from the processes' stat
// lines (tty_nr, which every user may read); 0 when it is none's.
pid_t SessionOf(dev_t rdev) {
  const unsigned long wanted = (minor(rdev) & 0xffu) | (major(rdev) << 8) | ((minor(rdev) & ~0xffu) << 12);
  for (pid_t pid : Pids()) {
    char line[kStatLineRoom];
    if (!ReadStatLine(pid, line, sizeof(line))) continue;
    const char* name_end = std::strrchr(line, ')');
    if (name_end == nullptr) continue;
    char state = 0;
    long parent = 0, group = 0, session = 0;
    unsigned long tty = 0;
    if (std::sscanf(name_end + 1, " %c %ld %ld %ld %lu", &state, &parent, &group, &session, &tty) == 5 &&
        tty == wanted && session > 0) {
      return static_cast<pid_t>(session);
    }
  }
  return 0;
}

// The processes that hold a flock on the file `st`, from /proc/locks.
std::vector<Process> LockHolders(const struct stat& st) {
  std::vector<Process> holders;
  std::ifstream locks(std::string(kProc) + "/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    // A waiter's line has "->" where the kind is.
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (makedev(major_number, minor_number) == st.st_dev && inode == st.st_ino) {
      holders.push_back({static_cast<pid_t>(pid), NameOf(static_cast<pid_t>(pid))});
    }
  }
  return holders;
}

struct Discipline {
  int number;
  const char* owner;
};

// The line disciplines that a port is handed to, by what a line calls them.
constexpr Discipline kDisciplines[] = {
    {N_HCI, "the kernel's HCI UART driver"},  {N_SLIP, "the kernel's SLIP driver"},
    {N_PPP, "the kernel's PPP driver"},       {N_GSM0710, "the kernel's GSM 07.10 multiplexer"},
    {N_NCI, "the kernel's NFC UART driver"},  {N_SLCAN, "the kernel's serial CAN driver"},
};

// The Bluetooth device that the kernel made on the terminal `rdev` ("hci0"), when sysfs shows it.
std::string HciDeviceOn(dev_t rdev) {
  const std::string tty = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char* tty_real = ::realpath(tty.c_str(), nullptr);
  DIR* dir = tty_real != nullptr ? ::opendir("/sys/class/bluetooth") : nullptr;
  std::string found;
  while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    char* parent = ::realpath(("/sys/class/bluetooth/" + std::string(entry->d_name) + "/device").c_str(), nullptr);
    if (parent != nullptr && std::strcmp(parent, tty_real) == 0) found = entry->d_name;
    std::free(parent);
    if (!found.empty()) break;
  }
  if (dir != nullptr) ::closedir(dir);
  std::free(tty_real);
  return found;
}

std::string DisciplineHolder(int number, dev_t rdev) {
  for (const Discipline& d : kDisciplines) {
    if (d.number != number) continue;
    if (number != N_HCI) return std::string("attached to ") + d.owner;
    const std::string hci = HciDeviceOn(rdev);
    return std::string("attached to ") + d.owner + (hci.empty() ? "" : " as " + hci) +
           ": stop krt61xinit-attach first";
  }
  return "attached to the kernel's line discipline " + std::to_string(number) + ", not the plain tty one";
}

// Whether the character device `rdev` is a terminal, told without opening it:
// a pseudo-terminal's slave by its number (sysfs has no entry for it), any
// other by its sysfs class. Where sysfs cannot tell, the open's own check decides.
bool IsTerminalDevice(dev_t rdev) {
  if (major(rdev) >= UNIX98_PTY_SLAVE_MAJOR && major(rdev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) {
    return true;
  }
  const std::string device = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char* subsystem = ::realpath((device + "/subsystem").c_str(), nullptr);
  if (subsystem == nullptr) return true;
  const std::string_view name(subsystem);
  const bool terminal = name.substr(name.find_last_of('/') + 1) == "tty";
  std::free(subsystem);
  return terminal;
}

// Terminals that stand for another one, which is then always someone's.
struct StandIn {
  unsigned major_number;
  unsigned minor_number;
  const char* what;
};
constexpr StandIn kStandIns[] = {
    {5, 0, "it is /dev/tty, the controlling terminal of whoever opens it"},
    {5, 1, "it is /dev/console, the system's console"},
    {4, 0, "it is /dev/tty0, the current virtual console"},
};

std::string DisciplineCheck(int fd, const struct stat& st) {
  int discipline = N_TTY;
  if (::ioctl(fd, TIOCGETD, &discipline) != 0 || discipline == N_TTY) return "";
  return DisciplineHolder(discipline, st.st_rdev);
}

std::string ExclusiveCheck(int fd, const struct stat& st) {
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return "";
  return "the port is in use by another program, which holds it for exclusive use (TIOCEXCL): " +
         WhoHolds(OthersWithOpen(st.st_rdev));
}

// Takes this run's lock, which goes with the descriptor.
std::string LockCheck(int fd, const struct stat& st) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return "";
  if (errno != EWOULDBLOCK) return std::strerror(errno);
  return "the port is in use by another program, which holds its lock (flock): " + WhoHolds(LockHolders(st));
}

std::string OpenersCheck(int, const struct stat& st) {
  const std::vector<Process> others = OthersWithOpen(st.st_rdev);
  return others.empty() ? "" : "the port is open in another program: " + Named(others);
}

std::string ControllingTerminalCheck(int, const struct stat& st) {
  const pid_t session = SessionOf(st.st_rdev);
  if (session == 0) return "";
  return "it is the controlling terminal of session " + std::to_string(session) + " (" + NameOf(session) + ")";
}

// Each check only looks (the lock is this run's own); the first that finds a holder refuses.
struct HolderCheck {
  const char* step;  // as the failure line says it
  std::string (*find)(int fd, const struct stat& st);
};

constexpr HolderCheck kHolderChecks[] = {
    {"claim", DisciplineCheck}, {"claim", ExclusiveCheck},           {"lock", LockCheck},
    {"claim", OpenersCheck},    {"claim", ControllingTerminalCheck},
};

// --- A path that someone other than root could redirect -------------------------

std::string Joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The names of `path`, put in front of `names` or behind them.
void Split(const std::string& path, std::deque<std::string>* names, bool in_front) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  names->insert(in_front ? names->begin() : names->end(), parts.begin(), parts.end());
}

// Who other than root could replace the entry `name` in `directory`, or "".
std::string WhoCanReplace(const struct stat& directory, const struct stat& entry, const std::string& name) {
  if (directory.st_uid != 0) return platform::OwnerOf(directory.st_uid) + ", who owns it,";
  if ((directory.st_mode & (S_IWOTH | S_IWGRP)) == 0) return "";
  // In a sticky directory (/tmp) only an entry's owner may replace it.
  if ((directory.st_mode & S_ISVTX) != 0) {
    return entry.st_uid == 0 ? "" : platform::OwnerOf(entry.st_uid) + ", who owns " + name + ",";
  }
  return (directory.st_mode & S_IWOTH) != 0 ? "every user" : "group " + std::to_string(directory.st_gid);
}

// The first part of `path` that someone other than root could change, in
// words, or "": each directory on the way and each link, walked as the kernel
// walks them.
std::string RedirectablePart(const std::string& path) {
  std::deque<std::string> names;
  if (path.empty() || path[0] != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof(here)) == nullptr) return std::string("the working directory: ") + std::strerror(errno);
    Split(here, &names, false);
  }
  Split(path, &names, false);
  std::string at = "/";
  for (int links = 0; !names.empty();) {
    const std::string name = names.front();
    names.pop_front();
    if (name == "..") {
      at = Parent(at);
      continue;
    }
    const std::string entry_path = Joined(at, name);
    struct stat directory {}, entry {};
    if (::lstat(at.c_str(), &directory) != 0 || ::lstat(entry_path.c_str(), &entry) != 0) return "";  // the open says why
    const std::string who = WhoCanReplace(directory, entry, name);
    if (!who.empty()) return at + " is a directory in which " + who + " can replace " + name;
    if (!S_ISLNK(entry.st_mode)) {
      at = entry_path;
      continue;
    }
    if (entry.st_uid != 0) return entry_path + " is a link of " + platform::OwnerOf(entry.st_uid);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(entry_path.c_str(), target, sizeof(target) - 1);
    if (n <= 0 || ++links > kLinksFollowedMax) return "";
    target[n] = '\0';
    if (target[0] == '/') at = "/";
    Split(target, &names, true);
  }
  return "";
}

std::string RootPathFault(const std::string& path) {
  if (::geteuid() != 0) return "";
  const std::string part = RedirectablePart(path);
  return part.empty() ? "" : "as root, a port is opened only by a path that root alone can change, and " + part;
}

int Refuse(PortRefusal* refusal, const char* step, int err, std::string why = "") {
  refusal->step = step;
  refusal->err = err;
  refusal->why = std::move(why);
  return -1;
}

}  // namespace

std::string RefusalText(const std::string& path, const PortRefusal& refusal) {
  const std::string why = refusal.why.empty() ? std::strerror(refusal.err) : refusal.why;
  return "cannot " + std::string(refusal.step) + " " + path + ": " + why;
}

int OpenUnheldPort(const std::string& path, PortRefusal* refusal) {
  if (std::string fault = RootPathFault(path); !fault.empty()) return Refuse(refusal, "open", EPERM, fault);
  // Looked at before it is opened: opening a device that is no terminal may start something.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Refuse(refusal, "open", errno);
  if (!S_ISCHR(st.st_mode) || !IsTerminalDevice(st.st_rdev)) return Refuse(refusal, "claim", ENOTTY);
  for (const StandIn& stand_in : kStandIns) {
    if (st.st_rdev == makedev(stand_in.major_number, stand_in.minor_number)) {
      return Refuse(refusal, "claim", EBUSY, stand_in.what);
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) {
    return Refuse(refusal, "open", EBUSY,
                  "the port is in use by another program, which holds it for exclusive use: " +
                      WhoHolds(OthersWithOpen(st.st_rdev)));
  }
  if (fd < 0) return Refuse(refusal, "open", errno);
  // What was opened is the device that was looked at, and a terminal.
  struct stat opened {};
  termios line{};
  const bool same = ::fstat(fd, &opened) == 0 && opened.st_rdev == st.st_rdev;
  if (!same || ::tcgetattr(fd, &line) != 0) {
    const int err = same ? errno : ENOTTY;
    ::close(fd);
    return Refuse(refusal, "claim", err);
  }
  for (const HolderCheck& check : kHolderChecks) {
    std::string holder = check.find(fd, opened);
    if (holder.empty()) continue;
    ::close(fd);
    return Refuse(refusal, check.step, EBUSY, std::move(holder));
  }
  return fd;
}

PortClaims::~PortClaims() {
  for (const Claim& claim : claims_) {
    Forget(claim.fd);
    Release(claim.fd);
    ::close(claim.fd);
  }
}

int PortClaims::OpenForAttach(const std::string& path, PortRefusal* refusal) {
  const std::optional<platform::FileIdentity> port = PortAt(path);
  for (const Claim& claim : claims_) {
    if (!port || claim.port != *port) continue;
    const int fd = ::fcntl(claim.fd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : Refuse(refusal, "open", errno);
  }
  const int fd = OpenUnheldPort(path, refusal);
  if (fd < 0) return -1;
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::close(fd);
    return Refuse(refusal, "claim", err);
  }
  struct stat st {};
  ::fstat(fd, &st);
  ReleaseClaimsOnTerminatingSignals();
  Remember(fd);
  claims_.push_back({platform::IdentityOf(st), fd});
  const int attach_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return attach_fd >= 0 ? attach_fd : Refuse(refusal, "open", errno);
}

void ReleaseClaimsOnTerminatingSignals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (int signal_number : kTerminatingSignals) {
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = ReleaseAndDie;
      action.sa_flags = SA_RESETHAND;
      sigfillset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

}  // namespace driver
