/*
 * Checks two Win32 text calls, wvsprintfA and FormatMessageA, against exact results. The
 * formatting tests reach wvsprintfA through small variadic wrappers, one returning the text and
 * the other leaving buffer and count to the caller. The message test depends on call order,
 * because the words given for a code depend on what last set the last error.
 */
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "gtest/gtest.h"

namespace {

// The 1024-byte buffer is enough for any result, since wvsprintfA stops there with its terminator
// included, as a test below checks.
std::string Format(const char* format, ...) {
  char out[1024];
  va_list args;
  va_start(args, format);
  wvsprintfA(out, format, args);
  va_end(args);
  return out;
}

// A width is a minimum and never cuts: %02x turns 0x4 into "04" but leaves 0x1AB as "1ab". A
// precision does cut, so %.2s of "abc" gives "ab".
TEST(WvsprintfTest, PlaceholdersOfTheTrace) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%d", -5), "-5"},
      {Format("%d", 4000000), "4000000"},
      {Format("%d", static_cast<int>(0x80000000u)), "-2147483648"},
      {Format("%x", 0xFCu), "fc"},
      {Format("%02x", 0x4u), "04"},
      {Format("%02x", 0x1ABu), "1ab"},
      {Format("%04x", 0xA0000u), "a0000"},
      {Format("%04x", 0u), "0000"},
      {Format("%04x", 0xFFFFFFFFu), "ffffffff"},
      {Format("%X", 0xABu), "AB"},
      {Format("%u", 0xFFFFFFFFu), "4294967295"},
      {Format("%s %d %d,%s", "COM3", 115200, 8, "N"), "COM3 115200 8,N"},
      {Format("%-5s|", "ab"), "ab   |"},
      {Format("%5d", 42), "   42"},
      {Format("%.2s", "abc"), "ab"},
      {Format("%c%%", 'z'), "z%"},
      {Format("%#x", 0x1Fu), "0x1f"},
      {Format("%s", static_cast<const char*>(nullptr)), "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

int FormatInto(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = wvsprintfA(out, format, args);
  va_end(args);
  return n;
}

TEST(WvsprintfTest, NeverWritesMoreThan1024BytesWithTheTerminator) {
  // The array is longer than the limit, so a write past byte 1024 would land on a '#' inside it
  // and be seen.
  char out[1100];
  memset(out, '#', sizeof(out));
  const std::string big(2000, 'a');
  // 2000 letters are cut to 1023, the returned count, which leaves out the terminator. The %d
  // after them adds nothing.
  EXPECT_EQ(FormatInto(out, "%s%d", big.c_str(), 7), 1023);
  EXPECT_EQ(out[1022], 'a');
  EXPECT_EQ(out[1023], '\0');
  EXPECT_EQ(out[1024], '#');
}

// FormatMessageA gives the words of the failure that set the last error, the
// layer's own words for a code it gives, and nothing for any other code.
TEST(FormatMessageTest, TheWordsOfTheLastFailure) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char words[128];
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_FALSE(GetFileAttributesExA("/nonexistent/krt/x", GetFileExInfoStandard, &data));
  // Saved at once, because later calls here replace the last error.
  const DWORD code = GetLastError();
  EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FormatMessageA(flags, nullptr, code, 0, words, sizeof(words), nullptr), std::strlen(std::strerror(ENOENT)));
  EXPECT_STREQ(words, std::strerror(ENOENT));

  char small[4];
  EXPECT_EQ(FormatMessageA(flags, nullptr, code, 0, small, sizeof(small), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(ERROR_FILE_NOT_FOUND);  // a code without a failure behind it
  EXPECT_GT(FormatMessageA(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, words, sizeof(words), nullptr), 0u);
  EXPECT_STREQ(words, "no such file or device");
  EXPECT_GT(FormatMessageA(flags, nullptr, ERROR_DEVICE_NOT_CONNECTED, 0, words, sizeof(words), nullptr), 0u);
  EXPECT_STREQ(words, "the device is not connected");
  constexpr DWORD kNoSuchCode = 4242;
  EXPECT_EQ(FormatMessageA(flags, nullptr, kNoSuchCode, 0, words, sizeof(words), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
