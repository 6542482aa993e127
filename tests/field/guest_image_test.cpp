// The guest builder: module load order from modules.dep, the cpio format,
// the libraries of a program.
#include "tests/field/guest_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace krt_field {
namespace {

// Lines as depmod writes them (Debian 6.1's, shortened).
constexpr char kModulesDep[] =
    "kernel/drivers/usb/common/usb-common.ko:\n"
    "kernel/drivers/usb/core/usbcore.ko: kernel/drivers/usb/common/usb-common.ko\n"
    "kernel/drivers/usb/host/xhci-hcd.ko: kernel/drivers/usb/core/usbcore.ko kernel/drivers/usb/common/usb-common.ko\n"
    "kernel/drivers/usb/host/xhci-pci.ko: kernel/drivers/usb/host/xhci-hcd.ko kernel/drivers/usb/core/usbcore.ko "
    "kernel/drivers/usb/common/usb-common.ko\n"
    "kernel/drivers/usb/serial/usbserial.ko: kernel/drivers/usb/core/usbcore.ko "
    "kernel/drivers/usb/common/usb-common.ko\n"
    "kernel/drivers/usb/serial/ftdi_sio.ko: kernel/drivers/usb/serial/usbserial.ko kernel/drivers/usb/core/usbcore.ko "
    "kernel/drivers/usb/common/usb-common.ko\n";

// One row of the table: the module names asked for and the files expected back, with `what`
// printed when a check fails.
struct OrderCase {
  const char* what;
  std::vector<std::string> names;
  std::vector<std::string> order;  // base names, in load order
};

// In the shared case xhci_pci places four files, so ftdi_sio adds only usbserial.ko and itself. In
// the case after it, usbcore is already placed as a need of ftdi_sio, and asking for it adds
// nothing and moves nothing.
const OrderCase kOrderCases[] = {
    {"a module without needs", {"usb_common"}, {"usb-common.ko"}},
    {"needs first, the last listed first", {"xhci-pci"}, {"usb-common.ko", "usbcore.ko", "xhci-hcd.ko", "xhci-pci.ko"}},
    {"'-' and '_' alike", {"xhci_pci"}, {"usb-common.ko", "usbcore.ko", "xhci-hcd.ko", "xhci-pci.ko"}},
    {"shared needs once",
     {"xhci_pci", "ftdi_sio"},
     {"usb-common.ko", "usbcore.ko", "xhci-hcd.ko", "xhci-pci.ko", "usbserial.ko", "ftdi_sio.ko"}},
    {"a module asked for after it came as a need", {"ftdi_sio", "usbcore"},
     {"usb-common.ko", "usbcore.ko", "usbserial.ko", "ftdi_sio.ko"}},
    {"nothing asked", {}, {}},
};

TEST(ModuleLoadOrder, FollowsModulesDep) {
  for (const OrderCase& c : kOrderCases) {
    std::string missing;
    const auto order = ModuleLoadOrder(kModulesDep, c.names, &missing);
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(order) << c.what;
    std::vector<std::string> names;
    for (const std::string& file : *order) names.push_back(file.substr(file.rfind('/') + 1));
    EXPECT_EQ(names, c.order) << c.what;
  }
}

// The first name is known, so the test also shows that one good name does not hide a later unknown
// one, and that *missing gets the name that failed.
TEST(ModuleLoadOrder, NamesAnUnknownModule) {
  std::string missing;
  EXPECT_FALSE(ModuleLoadOrder(kModulesDep, {"ftdi_sio", "hci_uart"}, &missing));
  EXPECT_EQ(missing, "hci_uart");
}

// Expected layout: "/a" takes 110 + 2 = 112 bytes and needs no padding, so the file's header
// starts at 112. Its name ends at 226 and is padded to 228, and its three content bytes end at
// 231, padded to 232, where the trailer starts.
TEST(CpioArchive, WritesNewcEntriesPaddedToFourBytes) {
  CpioArchive archive;
  archive.AddFile("/a/b", "xyz", 0755);
  const std::string bytes = archive.Finish();
  // The parent directory comes first, then the file, then the trailer.
  ASSERT_GE(bytes.size(), 110u);
  EXPECT_EQ(bytes.substr(0, 6), "070701");
  // The mode is the second field, after the magic and the inode number. Octal 040755 is hex 41ED.
  EXPECT_EQ(bytes.substr(6 + 8, 8), "000041ED");  // directory, 0755
  // The explicit length keeps the NUL, at which a plain literal would end. The leading slash of
  // "/a" is gone.
  EXPECT_EQ(bytes.substr(110, 2), std::string("a\0", 2));
  // Searching from 6 skips the first entry's own magic.
  const size_t file = bytes.find("070701", 6);
  ASSERT_NE(file, std::string::npos);
  EXPECT_EQ(file % 4, 0u);
  EXPECT_EQ(bytes.substr(file + 6 + 8, 8), "000081ED");       // regular file, 0755
  // Six fields stand before the content size: inode, mode, uid, gid, link count and mtime.
  EXPECT_EQ(bytes.substr(file + 6 + 6 * 8, 8), "00000003");   // its size
  EXPECT_EQ(bytes.substr(file + 6 + 11 * 8, 8), "00000004");  // "a/b" and its NUL
  EXPECT_EQ(bytes.substr(file + 110, 4), std::string("a/b\0", 4));
  EXPECT_EQ(bytes.substr(file + 116, 3), "xyz");  // the name padded to 116, the header being 110
  EXPECT_NE(bytes.find("TRAILER!!!"), std::string::npos);
  EXPECT_EQ(bytes.size() % 4, 0u);
}

// Uses the running test binary as a dynamic program that is sure to exist, so the test has to be
// linked dynamically.
TEST(LinkedLibraries, ListsTheLoaderAndTheCLibraryOfADynamicProgram) {
  std::string error;
  char self[4096] = {};
  // readlink writes no NUL. The zeroed buffer and the one byte held back provide it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const auto libraries = LinkedLibraries(self, &error);
  ASSERT_TRUE(libraries) << error;
  auto has = [&](const std::string& part) {
    return std::any_of(libraries->begin(), libraries->end(),
                       [&](const fs::path& p) { return p.string().find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("libc.so")) << testing::PrintToString(*libraries);
  EXPECT_TRUE(has("ld-linux")) << testing::PrintToString(*libraries);
  // BuildInitramfs uses these paths both to read the library and to place it in the guest, so a
  // relative one would not do.
  for (const fs::path& library : *libraries) EXPECT_TRUE(library.is_absolute()) << library;
}

// A failure must not look like an empty list, which stands for a static program.
TEST(LinkedLibraries, FailsForAFileThatIsNotThere) {
  std::string error;
  EXPECT_FALSE(LinkedLibraries("/nonexistent/program", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace krt_field
