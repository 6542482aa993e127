// The whole program in-process, framework entry included, with no transport
// device in the table.
#include "app/bringup_app.h"
#include "tests/support/system_fixture.h"
#include "transport/client.h"

namespace krt_test {
namespace {

using ProgramTest = SystemTest;

TEST_F(ProgramTest, WithoutTheTransportDeviceItShowsOneMessageAndNothingElse) {
  platform::UnregisterDevice(QUENTRAL_DEVICE_NAME);
  char command_line[] = "";
  EXPECT_EQ(WinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT), 1);
  EXPECT_EQ(boxes(), std::vector<std::string>{"Failed to open QUENTRAL driver Error code:2 (no such file or device)"});
  EXPECT_TRUE(trace().empty());
  EXPECT_TRUE(driver().requests().empty());
  EXPECT_EQ(device_handle, INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace krt_test
