// The field guest as a machine whose controllers come and go: USB serial
// adapters plugged in and out through QEMU's machine protocol (QMP) while
// systemd and systemd-udevd run the installed rule and units, each adapter
// the instance of its own hive, named by its /dev/serial/by-id/ link.
// Each row is one boot; its script asks the host for each plug ("krt-host:
// plug NAME") and checks what the machine does.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/field/boot_service.h"
#include "tests/field/guest_image.h"
#include "tests/field/guest_machine.h"
#include "tests/field/qmp.h"
#include "tests/support/hive_file.h"

namespace krt_field {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGuestLimit = 240s;
constexpr char kBusybox[] = "/bin/busybox";
constexpr uint32_t kPortNumber = 3;
const std::vector<std::string> kGuestModules = {"xhci_pci", "ftdi_sio", "hci_uart"};
const std::vector<std::string> kGuestPrograms = {"btattach", "btmgmt"};

// One adapter, its controller and its instance.
struct Adapter {
  std::string name;    // the instance (hive /etc/krt61xinit/NAME.reg) and QEMU's device
  std::string serial;  // its USB serial number
  std::string bd_addr;
  uint32_t start_rate = 115200;
  uint32_t final_rate = 921600;
  std::vector<std::string> controller_options;
  bool at_boot = false;  // plugged in when the machine starts, else on the script's request
  bool loaded = true;    // the controller's report at the end
};

// How long from one host action (or guest line) to a line of the guest.
struct Timing {
  std::string what;
  std::string from;  // a host action ("plug NAME", "replug NAME") or a guest line
  std::string to;    // the guest's line
};

struct HotplugCase {
  std::string name;
  std::vector<Adapter> adapters;
  std::string check;  // the guest's script; $status 0 when all went as it should
  std::vector<std::string> says;
  std::vector<std::string> never_says;
  std::vector<Timing> timings;
  bool bluetooth_service = false;  // bluetoothd at boot, on the system bus
};

std::string ByIdLink(const Adapter& a) {
  return "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_" + a.serial + "-if00-port0";
}

std::string Hive(const Adapter& a) {
  const krt_test::HiveKeys keys = {
      {krt_test::kSettingsKeyPath,
       {{"Type", 0u}, {"PortNumber", kPortNumber}, {"BaudRate", a.final_rate}, {"StartBaudRate", a.start_rate},
        {"UseFlowControl", 0u}, {"DownloadFileName", "/case/download.bin"}}},
      {krt_test::kSerialCommKeyPath, {{ByIdLink(a), "COM3"}}},
  };
  return krt_test::HiveText(keys);
}

const HotplugCase kCases[] = {
    // Plugged in after boot, the adapter's instance comes up and hands off;
    // unplugged, both units stop and nothing of theirs is left; its
    // controller restarted without its image and plugged in again, a full
    // bring-up runs again.
    {.name = "PlugUnplugReplug",
     .adapters = {{.name = "usb", .serial = "KRT0001", .bd_addr = "0A:00:00:00:00:01"}},
     .check = R"sh(echo "krt-host: plug usb"
krt_wait_instance usb 90
krt_wait_powered hci0 30 && plugged=yes
ls /dev/serial/by-id/ | sed 's/^/krt-dev: by-id: /'
echo "krt-dev: /dev/krt61xinit/usb -> $(readlink /dev/krt61xinit/usb)"
udevadm info -q property -n /dev/krt61xinit/usb | grep -E '^(ID_MM_DEVICE_IGNORE|KRT61XINIT_)' | sed 's/^/krt-udev: /'
echo "krt-host: unplug usb"
krt_wait_stopped usb 10
krt_processes
[ -e /sys/class/bluetooth/hci0 ] && echo "krt-service: hci0 is still there" || echo "krt-service: no hci0"
echo "krt-host: replug usb"
krt_wait_instance usb 90
krt_wait_powered hci0 30 && [ "$plugged" = yes ] && status=0
krt_status usb
)sh",
     .says = {"krt-udev: ID_MM_DEVICE_IGNORE=1", "krt-udev: KRT61XINIT_INSTANCES=usb",
              "krt-dev: /dev/krt61xinit/usb -> ../ttyUSB0",
              "KRT61xAttach: COM3 is /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_KRT0001-if00-port0: btattach",
              "addr 0A:00:00:00:00:01 version 8", "krt-service: usb: bring-up inactive, hand-off inactive",
              "krt-service: no process of krt61xinit or btattach", "krt-service: no hci0"},
     .never_says = {"krt61xinit-bringup: attempt", "still there"},
     .timings = {{"plug -> the bring-up's first line", "plug usb", "KRT61xInit.exe =="},
                 {"plug -> the hand-off starts", "plug usb", "KRT61xAttach: COM3"},
                 {"plug -> hci0 powered", "plug usb", "krt-service: hci0 powered"},
                 {"unplug -> both units inactive", "unplug usb", "krt-service: usb: both units inactive"},
                 {"replug (controller unloaded) -> hci0 powered", "replug usb", "krt-service: hci0 powered"}}},
    // A controller that never answers is plugged in at boot: bluetoothd is
    // up without waiting for it. Two adapters plugged in later are two
    // instances with two addresses, one of them powered 5 s late and up
    // after a retry; the one that never answers ends failed after its three
    // attempts and leaves the other two up.
    {.name = "TwoAdaptersAndOneThatNeverAnswers",
     .adapters = {{.name = "mute",
                   .serial = "KRT0003",
                   .bd_addr = "0A:00:00:00:00:03",
                   .controller_options = {"--fault", "silent"},
                   .at_boot = true,
                   .loaded = false},
                  {.name = "left", .serial = "KRT0001", .bd_addr = "0A:00:00:00:00:01"},
                  {.name = "right",
                   .serial = "KRT0002",
                   .bd_addr = "0A:00:00:00:00:02",
                   .final_rate = 115200,
                   .controller_options = {"--fault", "late=5000"}}},
     .check = R"sh(krt_wait_unit bluetooth.service active 60
echo "krt-service: bluetooth.service $(systemctl is-active bluetooth.service) while the bring-up of mute is $(systemctl is-active krt61xinit@mute.service)"
echo "krt-service: bluetooth.service waits for $(systemctl show -p After bluetooth.service | grep -o 'krt61xinit[^ ]*' | wc -l) unit of krt61xinit"
SYSTEMD_COLORS=0 systemctl status --no-pager -n 0 dbus.service bluetooth.service 2>&1 | grep -E 'Active:|Status:' | sed 's/^/krt-status: bluetooth: /'
echo "krt-host: plug left"
krt_wait_instance left 90
krt_wait_powered hci0 30 && left=yes
echo "krt-host: plug right"
krt_wait_instance right 90
krt_wait_powered hci1 30 && right=yes
krt_wait_instance mute 150
krt_units mute
krt_units left
krt_units right
for index in 0 1; do
  btmgmt --index $index info 2>&1 | grep -E 'addr|current settings' | sed "s/^/krt-hci$index after mute failed: /"
done
krt_status mute
[ "$left" = yes ] && [ "$right" = yes ] && [ "$(systemctl is-active krt61xinit@mute.service)" = failed ] &&
  [ "$(btmgmt info | grep -c 'current settings: powered')" = 2 ] && status=0
)sh",
     .says = {"krt-service: bluetooth.service active while the bring-up of mute is activating",
              "krt-service: bluetooth.service waits for 0 unit of krt61xinit",
              "krt-hci0 after mute failed: \taddr 0A:00:00:00:00:01", "krt-hci1 after mute failed: \taddr 0A:00:00:00:00:02",
              "krt61xinit-bringup: attempt 1 of 3 with /etc/krt61xinit/right.reg failed (exit status 1); the next in 5 s",
              "krt61xinit-bringup: attempt 3 of 3 with /etc/krt61xinit/mute.reg failed (exit status 1); no attempt is left",
              "krt-service: mute: bring-up failed, hand-off inactive", "krt-service: left: bring-up active, hand-off active",
              "krt-service: right: bring-up active, hand-off active"},
     .never_says = {"attempt 2 of 3 with /etc/krt61xinit/right.reg", "with /etc/krt61xinit/left.reg failed"},
     .timings = {{"plug left -> hci0 powered", "plug left", "krt-service: hci0 powered"},
                 {"plug right (late 5 s) -> hci1 powered", "plug right", "krt-service: hci1 powered"},
                 {"boot -> mute failed after its attempts", "krt-run check: begin", "mute: bring-up failed"}},
     .bluetooth_service = true},
};

void PrintTo(const HotplugCase& c, std::ostream* os) { *os << c.name; }

class HotplugTest : public testing::TestWithParam<HotplugCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-hotplug-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    stations_.clear();
    if (!HasFailure()) fs::remove_all(dir_);
    else std::cout << "the case's files stay in " << dir_ << "\n";
  }

  fs::path dir_;
  std::map<std::string, std::unique_ptr<krt_e2e::Station>> stations_;
};

// What the host does for the script: plug, unplug and replug adapters.
class Host {
 public:
  Host(const HotplugCase& c, std::map<std::string, std::unique_ptr<krt_e2e::Station>>* stations,
       std::map<std::string, std::string> lines)
      : case_(c), stations_(stations), lines_(std::move(lines)), started_(Clock::now()) {}

  void operator()(const std::string& request, Qmp& qmp) {
    const size_t space = request.find(' ');
    const std::string verb = request.substr(0, space);
    const std::string name = space == std::string::npos ? "" : request.substr(space + 1);
    const Adapter* adapter = Find(name);
    ASSERT_NE(adapter, nullptr) << "the script asks for " << request;
    acted_[request] = std::chrono::duration<double>(Clock::now() - started_).count();
    if (verb == "unplug") {
      Expect(qmp.Execute(QmpDeviceDel(Device(*adapter))), request);
      return;
    }
    if (verb == "replug") (*stations_)[name]->PowerCycleController();
    if (verb == "plug") Expect(qmp.Execute(QmpSerialChardevAdd(name + "-line", lines_[name])), request);
    ++plugs_[name];
    Expect(qmp.Execute(QmpUsbSerialAdd(Device(*adapter), name + "-line", adapter->serial)), request);
  }

  std::optional<double> ActedAt(const std::string& request) const {
    const auto it = acted_.find(request);
    if (it == acted_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const Adapter* Find(const std::string& name) const {
    for (const Adapter& a : case_.adapters) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  // Each plug is a device of its own; the adapter's line stays.
  std::string Device(const Adapter& a) { return a.name + "-" + std::to_string(plugs_[a.name]); }
  static void Expect(const std::string& answer, const std::string& request) {
    EXPECT_NE(answer.find("\"return\""), std::string::npos) << request << ": QEMU answers " << answer;
  }

  const HotplugCase& case_;
  std::map<std::string, std::unique_ptr<krt_e2e::Station>>* stations_;
  std::map<std::string, std::string> lines_;
  Clock::time_point started_;
  std::map<std::string, double> acted_;
  std::map<std::string, int> plugs_;
};

TEST_P(HotplugTest, Case) {
  const HotplugCase& c = GetParam();
  std::string why;
  const std::optional<fs::path> qemu = FindQemu(&why);
  ASSERT_TRUE(qemu) << why;
  const std::optional<Kernel> kernel = FindKernel(KRT_FIELD_KERNEL_CACHE, &why);
  ASSERT_TRUE(kernel) << why;

  const fs::path download = dir_ / "download.bin";
  krt_e2e::MakeDownloadFile(download);
  const std::string image_bytes = krt_e2e::ReadFile(download);
  const krt_e2e::Image image = krt_e2e::ImageOf(image_bytes);

  GuestContents contents;
  for (const char* program : {KRT_FIELD_PROGRAM, KRT_FIELD_ATTACH}) contents.binaries.push_back(program);
  ASSERT_TRUE(AddHostPrograms(kGuestPrograms, &contents.binaries, &why)) << why;
  contents.modules = kGuestModules;
  contents.files = {{"/case/download.bin", image_bytes}, {"/case/script", kBootServiceScript}};
  ServiceBoot boot = {.unit_dir = KRT_FIELD_UNIT_DIR, .udev_helper = KRT_FIELD_UDEV_HELPER, .run_name = "check",
                            .check = c.check, .bluetooth_service = c.bluetooth_service};
  for (const Adapter& a : c.adapters) boot.instances.push_back({a.name, Hive(a)});
  ASSERT_TRUE(AddServiceBoot(boot, &contents, &why)) << why;
  ASSERT_TRUE(BuildInitramfs(*kernel, contents, kBusybox, krt_e2e::ReadFile(KRT_FIELD_INIT_SCRIPT),
                             dir_ / "initramfs.cpio", &why))
      << why;

  Machine machine{kernel->Image(), dir_ / "initramfs.cpio", dir_ / "console.log"};
  machine.usb_controller = true;
  machine.qmp_socket = dir_ / "qmp.sock";
  std::map<std::string, std::string> lines;
  for (const Adapter& a : c.adapters) {
    fs::create_directory(dir_ / a.name);
    auto station = std::make_unique<krt_e2e::Station>(dir_ / a.name, download);
    std::vector<std::string> options = {"--start-rate", std::to_string(a.start_rate), "--bd-addr", a.bd_addr};
    options.insert(options.end(), a.controller_options.begin(), a.controller_options.end());
    lines[a.name] = station->StartController(options);
    ASSERT_FALSE(lines[a.name].empty());
    if (a.at_boot) machine.usb_adapters.push_back({a.name + "-0", lines[a.name], a.serial});
    stations_[a.name] = std::move(station);
  }
  Host host(c, &stations_, lines);
  const GuestRun guest = Boot(*qemu, machine, kGuestLimit, std::ref(host));

  std::cout << "---- guest console (" << c.name << ")\n" << guest.console << "---- end of console\n";
  ASSERT_TRUE(guest.finished) << "the guest did not power off within " << kGuestLimit.count() << " s\n"
                              << guest.qemu_errors;
  EXPECT_EQ(guest.status, 0) << guest.qemu_errors;
  const std::map<std::string, ProgramRun> runs = ProgramRuns(guest.console);
  const auto run = runs.find("check");
  ASSERT_TRUE(run != runs.end() && run->second.ended) << "the check did not end in the guest";
  EXPECT_EQ(run->second.status, 0) << run->second.text;
  for (const std::string& part : c.says) EXPECT_TRUE(run->second.Says(part)) << "no \"" << part << "\"";
  for (const std::string& part : c.never_says) EXPECT_FALSE(run->second.Says(part)) << "\"" << part << "\"";

  for (const Timing& t : c.timings) {
    std::optional<double> from = host.ActedAt(t.from);
    if (!from) from = guest.SeenAt(t.from);
    const std::optional<double> to = guest.SeenAt(t.to, from.value_or(0));
    if (!from || !to) {
      ADD_FAILURE() << "no timing for " << t.what;
      continue;
    }
    const double took = to.value() - from.value();
    std::cout << "field case " << c.name << ": " << t.what << " in " << took << " s\n";
    RecordTiming(c.name, t.what, took);
  }
  for (const Adapter& a : c.adapters) {
    SCOPED_TRACE("controller " + a.name);
    const krt_e2e::Report report = stations_[a.name]->StopController();
    EXPECT_EQ(report.Get("loaded"), a.loaded ? "true" : "false") << report.json;
    if (a.loaded) {
      EXPECT_EQ(report.Number("write_records"), image.write_records) << report.json;
      EXPECT_EQ(report.Get("image_checksum"), image.checksum) << report.json;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Guest, HotplugTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HotplugCase>& row) { return row.param.name; });

}  // namespace
}  // namespace krt_field
