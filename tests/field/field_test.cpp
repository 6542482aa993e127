// The field tests: the Linux build inside a QEMU guest on Debian's kernel,
// on the kernel's own serial drivers, against the virtual controller on the
// host behind QEMU's serial character device. One row of the table is one
// boot of the guest; its runs of the program are checked one by one, then the
// controller's report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/capture_setting.h"
#include "tests/e2e/e2e_support.h"
#include "tests/field/boot_service.h"
#include "tests/field/guest_image.h"
#include "tests/field/guest_machine.h"
#include "tests/field/qmp.h"
#include "tests/support/hive_file.h"

namespace krt_field {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuestLimit = 200s;  // one boot, all its runs included
constexpr auto kSuspendLimit = std::chrono::milliseconds(30000);
// A boot of the service runs two full bring-ups, or three failed ones with
// their pauses: a bound that a stalled guest exceeds, on a loaded host too.
constexpr double kServiceBootSeconds = 150;
constexpr char kBusybox[] = "/bin/busybox";
constexpr char kConfiguredOk[] = "KRT61xInit.exe ==7731 board has been configured OK";
constexpr char kFinalCheckPassed[] = "KRT61xInit.exe ==read back HCI_RESET command complete event";
constexpr char kDownloading[] = "KRT61xInit.exe ==Downloading config data using HCI_VS_WriteRAM commands";
constexpr char kHandOffPowered[] = "current settings: powered";
// btattach ended by SIGTERM, as the service stops it, and the kernel took hci0 away.
constexpr char kHandOffStopped[] = "krt-handoff: stopped with exit 0";
constexpr char kHandOffReleased[] = "krt-handoff: no hci0";

// What the guest holds for every case: the program, setserial (to tell the
// 8250 driver its port's real clock), the USB serial stack for the adapter.
// The hand-off to the kernel's Bluetooth stack: the HCI UART driver (with what
// it needs), btattach and btmgmt.
const std::vector<std::string> kGuestModules = {"xhci_pci", "ftdi_sio", "hci_uart"};
const std::vector<std::string> kGuestPrograms = {"setserial", "btattach", "btmgmt"};

struct RunCheck {
  std::string name;
  int status = 0;
  std::vector<std::string> says;        // parts of lines the run must print
  std::vector<std::string> never_says;  // ... and must not
  double within_seconds = 60;           // on the guest's clock
  // Not a run of KRT61xInit: KRT61xAttach hands the port to the kernel's HCI
  // UART driver, then stops it again; exit 0 when hci0 powered on.
  bool hand_off = false;
};

struct FieldCase {
  std::string name;
  PortKind port = PortKind::kUart16550;
  uint32_t baud_base = 0;  // 16550: QEMU's clock for the port, and the guest is told it; 0 = the default 115200
  uint32_t start_rate = 115200;
  uint32_t final_rate = 921600;
  bool flow_control = false;
  uint32_t controller_rate = 0;  // the controller's start rate when it is not the hive's
  std::vector<std::string> controller_options;  // more of KRT61xEmu's options
  // The guest boots the service manager, which runs the installed units:
  // the bring-up, then the hand-off; the case's one run is the check unit.
  bool boot_service = false;
  std::vector<RunCheck> runs;
  // The controller's report after the last run.
  bool loaded = true;
  uint32_t rate_after = 921600;
  // The rate the guest's port is left at (stty), when the case tells.
  uint32_t guest_rate_after = 0;
  // Parts of the console's lines outside the runs (the port's counters, the probe).
  std::vector<std::string> console_says;
  // Rates that krt_line_probe sets on the port before the runs, to show what the port takes.
  std::vector<uint32_t> probe_rates;
};

// The port keeps the last rate it took: 115200, from the probe or the run's attaches at the start rate.
constexpr char kRateRefused[] =
    "QUENTRAL: /dev/ttyS1 did not take the rate: asked for 921600 bit/s, the port runs at 115200 bit/s "
    "(its UART clock allows at most 115200 bit/s, TIOCGSERIAL baud_base)";

// What krt_line_probe sets on a port: standard rates, the odd start rate, the adapter's ceiling and beyond.
const std::vector<uint32_t> kProbeRates = {9600,    57600,   106338,  115200,  230400,  460800,
                                           921600,  1000000, 1500000, 2000000, 3000000, 4000000};

const FieldCase kCases[] = {
    // QEMU's clock raised so that 921600 is divisor 1, and the guest told so.
    {.name = "FullPathThenAlreadyLoaded",
     .baud_base = 921600,
     .runs = {{.name = "first",
               .says = {kDownloading, kConfiguredOk, "ChangeHostBaudRate - COM2 921600 8,N,1,No", kFinalCheckPassed},
               .never_says = {"QUENTRAL: "}},
              {.name = "second",
               .says = {"KRT61xInit.exe ==VerifyLoaded", kFinalCheckPassed},
               .never_says = {kDownloading, kConfiguredOk, "QUENTRAL: "},
               .within_seconds = 10}},
     .guest_rate_after = 921600},
    // The 8250 keeps its old rate for one beyond its clock: every attach at
    // 921600 must fail at once, since a run that believed the port would
    // spend its full 20 s in waits at the wrong rate before "verification has failed".
    {.name = "RateBeyondTheClock",
     .runs = {{.name = "run",
               .status = 1,
               .says = {kRateRefused, kConfiguredOk, "KRT61xInit: 7731 board verification has failed"},
               .never_says = {"sent HCI_RESET #1"},
               .within_seconds = 12}},
     .guest_rate_after = 115200,
     .console_says = {"krt-probe: /dev/ttyS1 921600: reads back 115200, baud_base 115200 / divisor 1 = 115200 bit/s, "
                      "-87.50 %: refused",
                      "krt-probe: /dev/ttyS1 57600: reads back 57600, baud_base 115200 / divisor 2 = 57600 bit/s, "
                      "+0.00 %: taken"},
     .probe_rates = kProbeRates},
    // 106338 on the default clock is divisor 1: the UART would run at 115200, 8.33 % off.
    {.name = "InexactDivisorFails",
     .start_rate = 106338,
     .final_rate = 115200,
     .runs = {{.name = "run",
               .status = 1,
               .says = {"QUENTRAL: /dev/ttyS1 cannot make 106338 bit/s: its UART runs at 115200 bit/s "
                        "(TIOCGSERIAL baud_base 115200 / divisor 1), 8.33 % off, beyond the 3.00 % a receiver takes",
                        "KRT61xInit.exe ==1st add target failed", "KRT61xInit: 7731 board configuration has failed"},
               .within_seconds = 15}},
     .loaded = false,
     .rate_after = 106338},
    // 56000 is divisor 2, 57600 on the wire: 2.86 % off, a warning, and the
    // controller (which hears the rate the UART really makes) is brought up.
    {.name = "InexactDivisorWarns",
     .start_rate = 56000,
     .final_rate = 115200,
     .controller_rate = 57600,
     .runs = {{.name = "run",
               .says = {"QUENTRAL: warning: /dev/ttyS1 makes 57600 bit/s (TIOCGSERIAL baud_base 115200 / divisor 2), "
                        "2.86 % off for the 56000 bit/s asked",
                        kConfiguredOk, kFinalCheckPassed},
               .within_seconds = 40}},
     .rate_after = 115200,
     .guest_rate_after = 115200},
    // QEMU gives the guest's UART the modem lines of the host side, and a pty
    // has none: CTS stays low, and with flow control on the UART sends nothing.
    {.name = "CtsNeverAsserted",
     .baud_base = 921600,
     .flow_control = true,
     .runs = {{.name = "run",
               .status = 1,
               .says = {"bytes written before are still queued", "the controller holds CTS low (flow control on)",
                        "KRT61xInit: 7731 board configuration has failed"},
               .within_seconds = 15}},
     .loaded = false,
     .rate_after = 115200,
     .console_says = {"1: uart:16550A port:000002F8 irq:3 tx:0 "}},
    // The USB adapter (ftdi_sio): its clock of 24 MHz (TIOCGSERIAL baud_base)
    // divides to 923077 for 921600, 0.16 % off, quiet below the 1 % of a warning.
    {.name = "UsbFullPathThenAlreadyLoaded",
     .port = PortKind::kUsbSerial,
     .runs = {{.name = "first",
               .says = {kDownloading, kConfiguredOk, "ChangeHostBaudRate - COM3 921600 8,N,1,No", kFinalCheckPassed},
               .never_says = {"QUENTRAL: "}},
              {.name = "second",
               .says = {"KRT61xInit.exe ==VerifyLoaded", kFinalCheckPassed},
               .never_says = {kDownloading, kConfiguredOk, "QUENTRAL: "},
               .within_seconds = 10}},
     .guest_rate_after = 921600,
     .console_says = {"krt-probe: /dev/ttyUSB0 921600: reads back 921600, baud_base 24000000 / divisor 26 = 923077 "
                      "bit/s, +0.16 %: taken",
                      "krt-probe: /dev/ttyUSB0 3000000: reads back 3000000, baud_base 24000000 / divisor 8 = 3000000 "
                      "bit/s, +0.00 %: taken",
                      "krt-probe: /dev/ttyUSB0 4000000: reads back 9600, baud_base 24000000 / divisor 6 = 4000000 "
                      "bit/s, +0.00 %: refused"},
     .probe_rates = kProbeRates},
    // ftdi_sio puts 9600 in for a rate beyond the adapter's 3 Mbit/s and
    // fails nothing: every attach at 4000000 fails on the read-back.
    {.name = "UsbRateTheDriverReplaces",
     .port = PortKind::kUsbSerial,
     .final_rate = 4000000,
     .runs = {{.name = "run",
               .status = 1,
               .says = {"QUENTRAL: /dev/ttyUSB0 did not take the rate: asked for 4000000 bit/s, the port runs at 9600 "
                        "bit/s (TIOCGSERIAL baud_base 24000000)",
                        kConfiguredOk, "KRT61xInit: 7731 board verification has failed"},
               .never_says = {"sent HCI_RESET #1"},
               .within_seconds = 12}},
     .rate_after = 4000000},
    // QEMU's adapter shows CTS low behind a pty but never holds its output on
    // it: the bring-up with flow control on completes, and no line blames CTS.
    {.name = "UsbFlowControlOn",
     .port = PortKind::kUsbSerial,
     .flow_control = true,
     .runs = {{.name = "run", .says = {kConfiguredOk, kFinalCheckPassed}, .never_says = {"QUENTRAL: ", "CTS"}}},
     .guest_rate_after = 921600,
     .console_says = {"krt-probe: /dev/ttyUSB0 modem lines: CTS low, DSR low, CD low"},
     .probe_rates = {115200}},
    {.name = "BringUpThenHandOffToTheKernel",
     .baud_base = 921600,
     .controller_options = {"--bd-addr", "0A:1B:2C:3D:4E:5F", "--hci-version", "9", "--lmp-version", "9"},
     .runs = {{.name = "bringup", .says = {kConfiguredOk, kFinalCheckPassed}},
              {.name = "handoff",
               .says = {"KRT61xAttach: COM2 is /dev/ttyS1: btattach -B /dev/ttyS1 -P h4 -S 921600 -N",
                        "krt-check: error: the port COM2: cannot claim /dev/ttyS1: attached to the kernel's HCI UART "
                        "driver as hci0: stop krt61xinit-attach first",
                        kHandOffPowered, "addr 0A:1B:2C:3D:4E:5F version 9 manufacturer 65535",
                        "name KRT61x virtual controller", kHandOffStopped, kHandOffReleased},
               .never_says = {"failed"},
               .hand_off = true}},
     .guest_rate_after = 921600,
     // The bring-up leaves HUPCL off, so its close kept DTR and RTS up: many
     // boards wire them to the controller's reset.
     .console_says = {"krt-line: /dev/ttyS1 before the hand-off: modem lines up: RTS DTR; -hupcl"}},
    // The controller leaves its launch at 57600: it never hears the rate
    // command, whose answer the bring-up waits for in vain, and the kernel's
    // first reset fails too.
    {.name = "HandOffFailsOnAControllerAtAnotherRate",
     .baud_base = 921600,
     .controller_options = {"--post-launch-rate", "57600"},
     .runs = {{.name = "bringup",
               .status = 1,
               .says = {kDownloading, "Failed ack to HCI_VS_UPDATE_UART_BAUD_RATE",
                        "7731 board configuration has failed"}},
              {.name = "handoff",
               .status = 1,
               .says = {"Bluetooth: hci0: Opcode 0x0c03 failed"},
               .never_says = {kHandOffPowered},
               .hand_off = true}},
     .rate_after = 57600},
    // A refused download leaves a controller that answers its reset but
    // knows no standard command: the kernel's init stops at the first read.
    {.name = "HandOffFailsOnAControllerNotLoaded",
     .final_rate = 115200,
     .controller_options = {"--fault", "refuse-download"},
     .runs = {{.name = "bringup", .status = 1, .says = {"7731 board configuration has failed"}},
              {.name = "handoff",
               .status = 1,
               .says = {"Bluetooth: hci0: Opcode 0x1003 failed"},
               .never_says = {kHandOffPowered},
               .hand_off = true}},
     .loaded = false,
     .rate_after = 115200},
    // As a machine runs it at boot: udev's coldplug finds the UART that the
    // shipped hive names, the instance "registry" of the installed units
    // comes up and hands off; the check stops the hand-off.
    {.name = "BootServiceBringsUpThenHandsOff",
     .baud_base = 921600,
     .boot_service = true,
     .runs = {{.name = "service",
               .says = {kConfiguredOk, kFinalCheckPassed,
                        "KRT61xAttach: COM2 is /dev/ttyS1: btattach -B /dev/ttyS1 -P h4 -S 921600 -N",
                        "krt-service: registry: bring-up active, hand-off active", "krt-udev: ID_MM_DEVICE_IGNORE=1",
                        "krt-udev: KRT61XINIT_INSTANCES=registry", kServiceCaptureIsItsOwn, kBootLoadedHciUart,
                        kHandOffUnprivileged, kHandOffPowered,
                        "addr 02:4B:52:54:36:31 version 8 manufacturer 65535", kHandOffStopped,
                        "krt-service: resumed", "krt-service: commands of the kernel that timed out: 0",
                        "krt61xinit-resume: registry: the bring-up again, then the hand-off", "krt-service: hci0 answers",
                        "krt-service: registry: bring-up active, hand-off inactive", kHandOffReleased},
               .never_says = {"krt61xinit-bringup: attempt"},
               .within_seconds = kServiceBootSeconds}}},
    // A bring-up that keeps failing is tried three times, five seconds
    // apart, and then left failed; the port is left alone.
    {.name = "BootServiceLeavesThePortAloneAfterAFailedBringUp",
     .final_rate = 115200,
     .controller_options = {"--fault", "refuse-download"},
     .boot_service = true,
     .runs = {{.name = "service",
               .status = 1,
               .says = {"7731 board configuration has failed",
                        "krt61xinit-bringup: attempt 1 of 3 with /etc/krt61xinit/registry.reg failed (exit status 1); the next in 5 s",
                        "krt61xinit-bringup: attempt 2 of 3 with /etc/krt61xinit/registry.reg failed (exit status 1); the next in 5 s",
                        "krt61xinit-bringup: attempt 3 of 3 with /etc/krt61xinit/registry.reg failed (exit status 1); no attempt is left",
                        "krt-service: registry: bring-up failed, hand-off inactive", kHandOffReleased},
               .never_says = {"KRT61xAttach:"},
               .within_seconds = kServiceBootSeconds}},
     .loaded = false,
     .rate_after = 115200},
};

// The boot cases' check: the instance of the shipped hive at boot, as udev found it.
const std::string kBootServiceCheck = R"sh(krt_wait_instance registry 60
udevadm info -q property /dev/ttyS1 | grep -E '^(ID_MM_DEVICE_IGNORE|KRT61XINIT_)' | sed 's/^/krt-udev: /'
root() { [ "$1" = 0 ] && echo yes || echo no; }
set -- $(stat -c '%a %u' )sh" + std::string(kServiceCapture) + R"sh()
echo "krt-service: the capture is mode $1, owned by root: $(root "$2")"
echo "krt-service: hci_uart $(cat /sys/module/hci_uart/initstate 2>/dev/null || echo absent), systemd-modules-load $(systemctl is-active systemd-modules-load.service), /init loaded it: $(grep -q hci_uart /etc/krt-modules && echo yes || echo no)"
if systemctl -q is-active krt61xinit-attach@registry.service; then
  pid=$(systemctl show -P MainPID krt61xinit-attach@registry.service)
  echo "krt-handoff: btattach runs as root: $(root "$(awk '/^Uid:/ { print $3 }' /proc/$pid/status)"), capabilities $(awk '/^CapEff:/ { print $2 }' /proc/$pid/status)"
  krt_wait_powered hci0 20 && powered=yes
  # The machine sleeps; the controller loses its power meanwhile (the host
  # cycles it), and after the resume the instance comes up afresh.
  krt_suspend
  echo "krt-service: commands of the kernel that timed out: $(dmesg | grep -c 'command 0x.* tx timeout')"
  krt_wait_gone_hci hci0 20
  krt_wait_instance registry 90
  krt_answers hci0 30 && [ "$powered" = yes ] && status=0
  systemctl --no-ask-password stop krt61xinit-attach@registry.service
  echo "krt-handoff: stopped with exit $(systemctl show -P ExecMainStatus krt61xinit-attach@registry.service)"
fi
krt_units registry
krt_status registry
[ -e /sys/class/bluetooth/hci0 ] && echo 'krt-handoff: hci0 is still there' || echo 'krt-handoff: no hci0'
)sh";

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

std::string PortName(PortKind port) { return port == PortKind::kUart16550 ? "COM2" : "COM3"; }

std::string Hive(const FieldCase& c) {
  const uint32_t port_number = c.port == PortKind::kUart16550 ? 2 : 3;
  krt_test::HiveKeys keys = {
      {krt_test::kSettingsKeyPath,
       {{"Type", 0u}, {"PortNumber", port_number}, {"BaudRate", c.final_rate}, {"StartBaudRate", c.start_rate},
        {"UseFlowControl", c.flow_control ? 1u : 0u}, {"StopBits", 0u}, {"Parity", 0u}, {"ByteSize", 8u},
        {"DownloadFileName", "/case/download.bin"}}},
      {krt_test::kSerialCommKeyPath, {{GuestDevice(c.port), PortName(c.port)}}},
  };
  if (c.boot_service) {
    const std::string capture_key = std::string("HKEY_LOCAL_MACHINE\\") + driver::kCaptureKey;
    keys.push_back({capture_key, {{driver::kCaptureValue, kServiceCapture}}});
  }
  return krt_test::HiveText(keys);
}

// The guest's part of the case: the port's set-up, the runs, what the port shows afterwards.
std::string Script(const FieldCase& c) {
  const std::string device = GuestDevice(c.port);
  std::string script;
  if (c.port == PortKind::kUart16550) {
    if (c.baud_base != 0) script += "setserial " + device + " baud_base " + std::to_string(c.baud_base) + "\n";
    script += "echo \"krt-guest: $(setserial -G " + device + ")\"\n";
  } else {
    script += "krt_wait_for " + device + " 30\n";
  }
  if (!c.probe_rates.empty()) {
    script += "krt_line_probe " + device;
    for (uint32_t rate : c.probe_rates) script += " " + std::to_string(rate);
    script += "\n";
  }
  if (c.boot_service) return script + kBootServiceScript;
  for (const RunCheck& run : c.runs) {
    if (run.hand_off && c.port == PortKind::kUart16550) script += "krt_line_state " + device + " before the hand-off\n";
    script += (run.hand_off ? "krt_hand_off " : "krt_run ") + run.name + "\n";
  }
  script += "echo \"krt-guest: " + device + " is left at $(stty -F " + device + " speed) bit/s\"\n";
  script += c.port == PortKind::kUart16550 ? "grep '^1:' /proc/tty/driver/serial\n"
                                           : "cat /proc/tty/driver/usbserial\n";
  return script;
}

class FieldTest : public testing::TestWithParam<FieldCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-field-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    station_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
    else std::cout << "the case's files stay in " << dir_ << "\n";
  }

  fs::path dir_;
  std::unique_ptr<krt_e2e::Station> station_;
};

TEST_P(FieldTest, Case) {
  const FieldCase& c = GetParam();
  std::string why;
  const std::optional<fs::path> qemu = FindQemu(&why);
  ASSERT_TRUE(qemu) << why;
  const std::optional<Kernel> kernel = FindKernel(KRT_FIELD_KERNEL_CACHE, &why);
  ASSERT_TRUE(kernel) << why;

  const fs::path download = dir_ / "download.bin";
  krt_e2e::Child maker =
      krt_e2e::Spawn({KRT_FIELD_MAKE_DOWNLOAD, download.string()}, dir_ / "make.out", dir_ / "make.err");
  ASSERT_EQ(krt_e2e::WaitFor(maker, 10s), 0) << krt_e2e::ReadFile(dir_ / "make.err");
  const std::string image_bytes = krt_e2e::ReadFile(download);
  const krt_e2e::Image image = krt_e2e::ImageOf(image_bytes);

  GuestContents contents;
  contents.binaries.push_back(KRT_FIELD_PROGRAM);
  contents.binaries.push_back(KRT_FIELD_LINE_PROBE);
  contents.binaries.push_back(KRT_FIELD_ATTACH);
  ASSERT_TRUE(AddHostPrograms(kGuestPrograms, &contents.binaries, &why)) << why;
  contents.modules = kGuestModules;
  contents.files = {{"/case/registry.reg", Hive(c)}, {"/case/download.bin", image_bytes}, {"/case/script", Script(c)}};
  if (c.boot_service) {
    ASSERT_EQ(c.runs.size(), 1u) << "a boot of the service has one run, the check";
    const ServiceBoot boot = {.unit_dir = KRT_FIELD_UNIT_DIR,
                              .udev_helper = KRT_FIELD_UDEV_HELPER,
                              .instances = {{"registry", Hive(c)}},
                              .run_name = c.runs[0].name,
                              .check = kBootServiceCheck};
    ASSERT_TRUE(AddServiceBoot(boot, &contents, &why)) << why;
  }
  ASSERT_TRUE(BuildInitramfs(*kernel, contents, kBusybox, krt_e2e::ReadFile(KRT_FIELD_INIT_SCRIPT),
                             dir_ / "initramfs.cpio", &why))
      << why;

  station_ = std::make_unique<krt_e2e::Station>(dir_, download);
  const uint32_t controller_rate = c.controller_rate != 0 ? c.controller_rate : c.start_rate;
  std::vector<std::string> options = {"--start-rate", std::to_string(controller_rate)};
  options.insert(options.end(), c.controller_options.begin(), c.controller_options.end());
  const std::string line = station_->StartController(options);
  ASSERT_FALSE(line.empty());

  Machine machine{kernel->Image(), dir_ / "initramfs.cpio", dir_ / "console.log", c.port, c.baud_base, line};
  // A boot of the service may sleep: the host cycles the controller's power meanwhile, then wakes it.
  std::optional<double> woke_at;
  const auto started = std::chrono::steady_clock::now();
  const HostActions actions = [&](const std::string& request, Qmp& qmp) {
    if (request != "suspend") return;
    const bool woke = WakeOnceAsleep(qmp, [this] { station_->PowerCycleController(); }, kSuspendLimit);
    EXPECT_TRUE(woke) << "the guest did not suspend, or did not take the wake-up";
    if (woke) woke_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  machine.suspend_to_ram = c.boot_service;
  if (c.boot_service) machine.qmp_socket = dir_ / "qmp.sock";
  const GuestRun guest = c.boot_service ? Boot(*qemu, machine, kGuestLimit, actions) : Boot(*qemu, machine, kGuestLimit);
  const krt_e2e::Report report = station_->StopController();
  if (woke_at) {
    const std::optional<double> answered = guest.SeenAt("krt-service: hci0 answers", *woke_at);
    EXPECT_TRUE(answered) << "hci0 did not answer after the resume";
    if (answered) {
      std::cout << "field case " << c.name << ": resume -> hci0 answering in " << *answered - *woke_at
                << " s (host clock, from system_wakeup)\n";
      RecordTiming(c.name, "resume -> hci0 answering", *answered - *woke_at);
    }
  }

  std::cout << "---- guest console (" << c.name << ")\n" << guest.console << "---- end of console\n";
  ASSERT_TRUE(guest.finished) << "the guest did not power off within " << kGuestLimit.count() << " s\n"
                              << guest.qemu_errors;
  EXPECT_EQ(guest.status, 0) << guest.qemu_errors;

  const std::map<std::string, ProgramRun> runs = ProgramRuns(guest.console);
  std::cout << "field case " << c.name << ": guest up in " << guest.seconds << " s on the host, init at "
            << GuestSeconds(guest.console, "init started at ").value_or(-1) << " s";
  for (const RunCheck& check : c.runs) {
    auto it = runs.find(check.name);
    if (it != runs.end()) std::cout << ", run " << check.name << " exit " << it->second.status << " in "
                                    << it->second.seconds << " s";
  }
  const long records = report.Number("write_records");
  if (records > 0) {
    const double millis = (report.Number("download_done_us") - report.Number("download_started_us")) / 1000.0;
    std::cout << "  download: " << records << " records in " << millis << " ms, " << millis / records
              << " ms a record from its command to its Command Complete";
  }
  std::cout << "\n";

  for (const RunCheck& check : c.runs) {
    SCOPED_TRACE("run " + check.name);
    auto it = runs.find(check.name);
    ASSERT_TRUE(it != runs.end() && it->second.ended) << "the run did not end in the guest";
    const ProgramRun& run = it->second;
    EXPECT_EQ(run.status, check.status) << run.text;
    EXPECT_LE(run.seconds, check.within_seconds) << run.text;
    for (const std::string& part : check.says) EXPECT_TRUE(run.Says(part)) << "no \"" << part << "\" in\n" << run.text;
    for (const std::string& part : check.never_says) {
      EXPECT_FALSE(run.Says(part)) << "\"" << part << "\" in\n" << run.text;
    }
  }

  if (c.guest_rate_after != 0) {
    const std::string left = std::string(GuestDevice(c.port)) + " is left at " + std::to_string(c.guest_rate_after);
    EXPECT_NE(guest.console.find(left), std::string::npos) << "no \"" << left << "\" on the console";
  }
  for (const std::string& part : c.console_says) {
    EXPECT_NE(guest.console.find(part), std::string::npos) << "no \"" << part << "\" on the console";
  }
  EXPECT_EQ(report.Get("loaded"), c.loaded ? "true" : "false") << report.json;
  EXPECT_EQ(report.Number("rate"), c.rate_after) << report.json;
  if (c.loaded) {
    EXPECT_EQ(report.Number("write_records"), image.write_records) << report.json;
    EXPECT_EQ(report.Get("image_checksum"), image.checksum) << report.json;
  }
}

INSTANTIATE_TEST_SUITE_P(Guest, FieldTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FieldCase>& row) { return row.param.name; });

}  // namespace
}  // namespace krt_field
