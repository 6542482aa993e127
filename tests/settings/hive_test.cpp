// The hive file parser, on exports as the editors write them and on files that
// must be refused whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hive_files.h"
#include "platform/posix/printable.h"

namespace {

using krt_test::HiveErrors;
using krt_test::HiveFile;
using platform::Hive;
using platform::HiveError;
using platform::HiveValue;
using testing::ElementsAre;
using testing::IsEmpty;

// Checks the hive parser and loader by what they return and by the lines they report. Text built
// in memory goes through MustParse into a Hive, and MustFind then picks out a value whose type and
// raw data bytes are compared. Two parameterised suites cover refusals: one feeds malformed text
// to both LoadHive and ParseHive, the other points LoadHive at paths that are no ordinary settings
// file. Tests of reported lines keep a HiveErrors object alive around the load, because it
// installs the sink that collects them. The machine hive is kept between loads, so
// ForgetMachineHive has to run before a changed file is seen.
std::vector<BYTE> Bytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

// A refused text fails the test with the parser's line and reason, but does not stop it: the
// caller gets an empty Hive and its later lookups fail in turn. Use it only for text that has to
// parse; refusals are tested with ParseHive directly.
Hive MustParse(std::string_view bytes) {
  HiveError error;
  std::optional<Hive> hive = platform::ParseHive(bytes, &error);
  EXPECT_TRUE(hive.has_value()) << "line " << error.line << ": " << error.what;
  return hive ? std::move(*hive) : Hive();
}

// The key path is given without its root name. The reference points into `hive`, so the Hive must
// be a live local in the test, not a temporary. Each failed lookup is reported with the key or
// name that was not found, and the caller still gets a valid reference.
const HiveValue& MustFind(const Hive& hive, std::string_view key, std::string_view name) {
  // Static, so that the reference handed back after a failed lookup outlives this call.
  static const HiveValue missing;
  const platform::HiveKey* found = hive.FindKey(key);
  if (found == nullptr) {
    ADD_FAILURE() << "no key " << key;
    return missing;
  }
  const HiveValue* value = found->FindValue(name);
  if (value == nullptr) {
    ADD_FAILURE() << "no value " << name << " in " << key;
    return missing;
  }
  return *value;
}

// A settings export as the Windows editor writes it: UTF-16LE, CRLF, text
// data of other types in hex(N): as UTF-16LE, long hex lists wrapped.
TEST(HiveParse, WindowsEditorExportInUtf16) {
  const std::string bytes = krt_test::Utf16LeFile(
      u"Windows Registry Editor Version 5.00\r\n"
      u"\r\n"
      u"[HKEY_CURRENT_USER\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\r\n"
      u"\"Type\"=dword:00000007\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZORVIAN\\BTConfig\\LocalDevice]\r\n"
      u"\"Type\"=dword:00000000\r\n"
      u"\"BaudRate\"=dword:000e1000\r\n"
      u"\"DownloadFileName\"=hex(2):2f,00,6f,00,70,00,74,00,2f,00,6b,00,72,00,74,00,2f,00,\\\r\n"
      u"  64,00,6c,00,2e,00,62,00,69,00,6e,00,00,00\r\n"
      u"\"Owner\"=\"Zo\u00eb \u6771\U0001F600\"\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
      u"\"/dev/ttyUSB0\"=\"COM3\"\r\n"
      u"\r\n");
  const Hive hive = MustParse(bytes);
  const std::string_view key = "SOFTWARE\\ZORVIAN\\BTConfig\\LocalDevice";

  // The same path under HKEY_CURRENT_USER sets Type to 7, so four zero bytes here show that its
  // values do not mix with those of HKEY_LOCAL_MACHINE. The length 4 is given because a
  // string_view made from the literal alone would stop at the first NUL.
  EXPECT_EQ(MustFind(hive, key, "Type").data, Bytes(std::string_view("\0\0\0\0", 4)));
  const HiveValue& rate = MustFind(hive, key, "BaudRate");
  EXPECT_EQ(rate.type, REG_DWORD);
  // dword data is written as a number and stored little-endian: 000e1000 is 0x000E1000, or 921600,
  // and its lowest byte comes first.
  EXPECT_EQ(rate.data, (std::vector<BYTE>{0x00, 0x10, 0x0e, 0x00}));
  const HiveValue& name = MustFind(hive, key, "DownloadFileName");
  EXPECT_EQ(name.type, REG_EXPAND_SZ);
  // The wrapped list holds 32 bytes, which is 16 UTF-16 units. They are stored as narrow text: 15
  // characters of path and the terminating NUL, which is part of the data.
  EXPECT_EQ(name.data, Bytes(std::string_view("/opt/krt/dl.bin\0", 16)));
  // The three characters beyond ASCII take two, three and four bytes in UTF-8. The last one is a
  // surrogate pair in the file, so the two units must be joined before they are converted. Text()
  // gives the string without its terminator.
  EXPECT_EQ(MustFind(hive, key, "Owner").Text(), "Zo\xC3\xAB \xE6\x9D\xB1\xF0\x9F\x98\x80");
  EXPECT_EQ(MustFind(hive, "HARDWARE\\DEVICEMAP\\SERIALCOMM", "/dev/ttyUSB0").Text(), "COM3");
}

// REGEDIT4 is narrow throughout: hex(N): text is taken byte for byte.
TEST(HiveParse, Regedit4Export) {
  const Hive hive = MustParse(
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
      "\"Path\"=hex(2):2f,6f,70,74,00\r\n"
      "\"Port\"=dword:00000003\r\n");
  const HiveValue& path = MustFind(hive, "Software\\Demo", "Path");
  EXPECT_EQ(path.type, REG_EXPAND_SZ);
  // Five listed bytes give five data bytes. Under the version 5.00 header the same list would be
  // refused, since text there comes in pairs and five is odd; the OddWideText row below shows that
  // refusal.
  EXPECT_EQ(path.data, Bytes(std::string_view("/opt\0", 5)));
  EXPECT_EQ(MustFind(hive, "Software\\Demo", "Port").data, (std::vector<BYTE>{3, 0, 0, 0}));
}

// The same lines are parsed for each prefix and must give the same data, so a byte order mark must
// not end up in the header comparison. Lines end in a bare LF here, where the editor exports above
// use CRLF.
TEST(HiveParse, Utf8WithAndWithoutBom) {
  for (std::string_view bom : {"", "\xEF\xBB\xBF"}) {
    const Hive hive = MustParse(std::string(bom) +
                                "Windows Registry Editor Version 5.00\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
                                "\"Name\"=\"/tmp/d\xC3\xA9mo\"\n");
    const HiveValue& name = MustFind(hive, "Software\\Demo", "Name");
    EXPECT_EQ(name.type, REG_SZ);
    // Eleven bytes: six for "/tmp/d", two for the accented letter, two for "mo" and one for the
    // terminator. UTF-8 text is stored as it stands in the file.
    EXPECT_EQ(name.data, Bytes(std::string_view("/tmp/d\xC3\xA9mo\0", 11))) << "BOM size " << bom.size();
  }
}

// Names and data share the same escapes, a doubled backslash and a backslash before a quote. An
// escaped quote must not end the string, or the rest of the name would be taken for the part after
// it.
TEST(HiveParse, StringEscapesInNamesAndData) {
  const Hive hive = MustParse(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
      "\"a\\\\b \\\"q\\\"\"=\"C:\\\\Program Files\\\\\\\"KRT\\\"\"\n"
      "\"empty\"=\"\"\n"
      "@=\"default\"\n");
  EXPECT_EQ(MustFind(hive, "Software\\Demo", "a\\b \"q\"").Text(), "C:\\Program Files\\\"KRT\"");
  // An empty string still stores its terminator, so the data is one zero byte and not an empty
  // vector. Compare NoData in the next test, where hex: with nothing after it stores no bytes.
  EXPECT_EQ(MustFind(hive, "Software\\Demo", "empty").data, std::vector<BYTE>{0});
  EXPECT_EQ(MustFind(hive, "Software\\Demo", "").Text(), "default");
}

TEST(HiveParse, HexFormsOfEveryType) {
  const Hive hive = MustParse(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
      "\"Bin\"=hex:de,ad,\\\n"
      "  be,ef,\\\n"
      "\t01\n"
      "\"NoData\"=hex:\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
      "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\n"
      "\"None\"=hex(0):\n"
      "\"Upper\"=HEX(A):FF\n"
      "\"Short\"=dword:7\n");
  const std::string_view key = "Software\\Demo";
  EXPECT_EQ(MustFind(hive, key, "Bin").type, REG_BINARY);
  // The list runs over three lines, joined by the backslash at each line's end. The spaces or tab
  // that indent a continued line are skipped.
  EXPECT_EQ(MustFind(hive, key, "Bin").data, (std::vector<BYTE>{0xde, 0xad, 0xbe, 0xef, 0x01}));
  EXPECT_THAT(MustFind(hive, key, "NoData").data, IsEmpty());
  EXPECT_EQ(MustFind(hive, key, "Multi").type, REG_MULTI_SZ);
  // The twelve bytes are six UTF-16 units, a, NUL, b, c, NUL, NUL, and become six narrow bytes.
  // NULs inside the list survive, so the strings of a REG_MULTI_SZ stay apart.
  EXPECT_EQ(MustFind(hive, key, "Multi").data, Bytes(std::string_view("a\0bc\0\0", 6)));
  EXPECT_EQ(MustFind(hive, key, "Quad").type, REG_QWORD);
  EXPECT_EQ(MustFind(hive, key, "Quad").data, (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(MustFind(hive, key, "None").type, REG_NONE);
  // The type in parentheses is a hex number, so A is 10, and the prefix, the type and the bytes
  // may be in upper case. A type number with no named constant here is kept as it was given.
  EXPECT_EQ(MustFind(hive, key, "Upper").type, 10u);
  EXPECT_EQ(MustFind(hive, key, "Upper").data, std::vector<BYTE>{0xff});
  // Fewer than eight digits are allowed and the value is still stored as four bytes.
  EXPECT_EQ(MustFind(hive, key, "Short").data, (std::vector<BYTE>{7, 0, 0, 0}));
}

// Names compare as on Windows; a key or value given twice merges as an import would.
TEST(HiveParse, NamesIgnoreCaseAndRepeatsMerge) {
  const Hive hive = MustParse(
      "Windows Registry Editor Version 5.00\n"
      "; a comment\n"
      "   ; an indented comment\n"
      "[hkey_local_machine\\Software\\ZORVIAN\\Demo]\n"
      "\"BaudRate\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\zorvian\\DEMO]\n"
      "\"baudrate\"=dword:00000002\n"
      "\"Parity\"=dword:00000000\n");
  const platform::HiveKey* key = hive.FindKey("software\\ZORVIAN\\demo");
  ASSERT_NE(key, nullptr);
  // The path keeps the spelling of the first key line that named it and leaves out the root. Later
  // lines with other capitals add to this key and do not rename it.
  EXPECT_EQ(key->path(), "Software\\ZORVIAN\\Demo");
  // Three value lines leave two values: the second BaudRate replaces the data of the first, and
  // Parity is added beside it.
  ASSERT_EQ(key->values().size(), 2u);
  EXPECT_EQ(key->FindValue("BAUDRATE")->data, (std::vector<BYTE>{2, 0, 0, 0}));
  EXPECT_NE(hive.FindKey("SOFTWARE"), nullptr) << "keys on the way exist";
  EXPECT_NE(hive.FindKey(""), nullptr) << "the root exists";
  EXPECT_EQ(hive.FindKey("Software\\ZORVIAN\\Other"), nullptr);
}

// The deepest path that is accepted. The TooDeep row below uses one level more and is refused, so
// the two together fix the limit exactly.
TEST(HiveParse, KeysNestAsDeepAsWindowsAllows) {
  std::string path;
  // The separator goes between names only, so the first one gets none: two levels would give
  // "k\k". The root is not counted as a level.
  for (size_t i = 0; i < platform::kHiveKeyDepthMax; ++i) path += (i == 0 ? "" : "\\") + std::string("k");
  const Hive hive = MustParse("REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + path + "]\n\"N\"=dword:7\n");
  const platform::HiveKey* deepest = hive.FindKey(path);
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->path(), path);
  EXPECT_NE(deepest->FindValue("n"), nullptr);
  // All the names are the same, so this also shows that a nested "k" is not mistaken for its
  // parent or merged into it.
  ASSERT_EQ(hive.root().subkeys().size(), 1u);
  EXPECT_EQ(hive.root().subkeys()[0]->name(), "k");
}

// Only the keys that key lines name are kept as read; those on the way are
// made when looked up, and behave as the kept ones do.
TEST(HiveParse, KeysOnTheWayAreFoundAsIfTheyWereKept) {
  const Hive hive = MustParse(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\Alpha\\Beta\\Gamma]\n"
      "\"G\"=dword:1\n"
      "[HKEY_LOCAL_MACHINE\\alpha\\DELTA]\n"
      "[HKEY_LOCAL_MACHINE\\Zeta]\n"
      "[HKEY_LOCAL_MACHINE\\ALPHA\\beta\\Epsilon]\n");
  const platform::HiveKey* beta = hive.FindKey("alpha\\BETA");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->path(), "Alpha\\Beta") << "as the first line on its way wrote it";
  EXPECT_EQ(beta->name(), "Beta");
  EXPECT_TRUE(beta->values().empty());
  EXPECT_EQ(hive.FindKey("ALPHA\\beta"), beta) << "made once";
  ASSERT_NE(beta->FindSubkey("gamma"), nullptr);
  EXPECT_NE(beta->FindSubkey("gamma")->FindValue("g"), nullptr);
  EXPECT_EQ(hive.FindKey("Alpha\\Bet"), nullptr) << "a part of a name is no key";
  EXPECT_EQ(hive.FindKey("Alpha\\Beta\\Gamma\\Below"), nullptr);

  // Two key lines pass through Beta, written "Beta" and "beta", yet it must be listed once and in
  // its first spelling. ElementsAre compares the order as well as the names.
  std::vector<std::string> names;
  for (const platform::HiveKey* key : hive.FindKey("alpha")->subkeys()) names.push_back(key->name());
  EXPECT_THAT(names, ElementsAre("Beta", "DELTA"));
  names.clear();
  for (const platform::HiveKey* key : hive.root().subkeys()) names.push_back(key->name());
  EXPECT_THAT(names, ElementsAre("Alpha", "Zeta"));
}

// A key with many values finds them by name as one with a few does, the last of a repeated name winning.
TEST(HiveParse, ManyValuesInOneKeyAreFoundByName) {
  std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Many]\n";
  // The decimal text of `i` is read back as hex, so Value39 holds 0x39 and not 39. Only the names
  // matter for these values.
  for (int i = 0; i < 40; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i) + "\n";
  text += "\"VALUE3\"=dword:99\n";
  const Hive hive = MustParse(text);
  const platform::HiveKey* key = hive.FindKey("many");
  ASSERT_NE(key, nullptr);
  // The repeated VALUE3 replaces the data of Value3 and does not add a forty-first value.
  EXPECT_EQ(key->values().size(), 40u);
  ASSERT_NE(key->FindValue("value3"), nullptr);
  EXPECT_EQ(key->FindValue("value3")->data, (std::vector<BYTE>{0x99, 0, 0, 0}));
  ASSERT_NE(key->FindValue("VALUE39"), nullptr);
  EXPECT_EQ(key->FindValue("Value40"), nullptr);
}

// The map the transport driver reads: value name = device path, data = COM name.
TEST(HiveParse, EnumeratesTheSerialPortMap) {
  const Hive hive = MustParse(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
      "\"/dev/ttyUSB0\"=\"COM3\"\n"
      "\"/tmp/pty/ttyKRT\"=\"COM7\"\n");
  const platform::HiveKey* map = hive.FindKey("HARDWARE\\DEVICEMAP\\SERIALCOMM");
  ASSERT_NE(map, nullptr);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const HiveValue& value : map->values()) entries.emplace_back(value.name, value.Text());
  EXPECT_THAT(entries, ElementsAre(std::pair<std::string, std::string>("/dev/ttyUSB0", "COM3"),
                                   std::pair<std::string, std::string>("/tmp/pty/ttyKRT", "COM7")));
}

// One malformed file and the report it must cause. A new row needs a name of its own made of
// letters and digits, because that becomes part of the test's name.
struct MalformedCase {
  const char* name;
  // Bytes built from a plain literal end at its first NUL, so rows that need UTF-16 text come from
  // the helper functions below.
  std::string bytes;
  // Counted from 1. A bad byte is reported on the line it stands on, even when that line continues
  // a list; a fault of the whole list, such as an odd byte count, is reported on the line where
  // the value starts.
  size_t line;
  std::string what;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Every file starts with a good key and value, so a half-used file would show.
const std::string kGoodStart =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"
    "\"Kept\"=dword:00000001\n";

// Dropping the last byte cuts the final line feed in half. That character ends the fourth line,
// which is why the row expects the fault there.
std::string Utf16Truncated() {
  std::string bytes = krt_test::Utf16LeFile(
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\"Kept\"=dword:1\r\n");
  bytes.pop_back();
  return bytes;
}

std::string Utf16UnpairedSurrogate() {
  return krt_test::Utf16LeFile(u"Windows Registry Editor Version 5.00\r\n"
                               u"[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
                               u"\"Kept\"=\"") +
         std::string("\x00\xD8", 2) + krt_test::Utf16LeFile(u"\"\r\n").substr(2);
}

// "\\k\\k..." with `depth` names.
std::string Nested(size_t depth) {
  std::string path;
  for (size_t i = 0; i < depth; ++i) path += "\\k";
  return path;
}

class HiveMalformed : public testing::TestWithParam<MalformedCase> {};

// Runs each row twice: from a file through LoadHive, which must report one line and return an
// empty hive, and from memory through ParseHive, which must return nothing and set the line
// number.
TEST_P(HiveMalformed, IsRefusedWholeWithOneLine) {
  const MalformedCase& c = GetParam();
  // Must exist before LoadHive runs, as lines are collected only while it lives.
  HiveErrors errors;
  HiveFile file(c.bytes);

  const std::shared_ptr<const Hive> hive = platform::LoadHive(file.path());
  // LoadHive returns a hive even for a refused file, so it can be asked without a null check.
  // Finding Demo here would mean that the good lines before the fault had been kept.
  EXPECT_EQ(hive->FindKey("Software\\Demo"), nullptr);
  EXPECT_THAT(errors.lines, ElementsAre("registry file " + file.path() + ", line " + std::to_string(c.line) + ": " +
                                        c.what + "; the file is not used\n"));

  HiveError error;
  EXPECT_FALSE(platform::ParseHive(c.bytes, &error).has_value());
  EXPECT_EQ(error.line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HiveMalformed,
    testing::Values(
        MalformedCase{"UnterminatedString", kGoodStart + "\"Name\"=\"/tmp/x\n", 5, "unterminated string"},
        MalformedCase{"UnterminatedName", kGoodStart + "\"Name=dword:1\n", 5, "unterminated string"},
        MalformedCase{"BadHex", kGoodStart + "\"Bin\"=hex:01,zz,02\n", 5, "bad hex byte \"zz\""},
        MalformedCase{"HexByteTooLong", kGoodStart + "\"Bin\"=hex:012\n", 5, "bad hex byte \"012\""},
        MalformedCase{"BadHexOnContinuedLine", kGoodStart + "\"Bin\"=hex:01,\\\n  02,g3\n", 6,
                      "bad hex byte \"g3\""},
        MalformedCase{"HexMissingComma", kGoodStart + "\"Bin\"=hex:01 02\n", 5,
                      "expected a comma between hex bytes at \"02\""},
        MalformedCase{"HexEndsWithComma", kGoodStart + "\"Bin\"=hex:01,02,\n", 5, "hex data ends with a comma"},
        MalformedCase{"HexContinuesPastEnd", kGoodStart + "\"Bin\"=hex:01,\\\n", 5,
                      "hex data continues past the end of the file"},
        MalformedCase{"BadDword", kGoodStart + "\"N\"=dword:123456789\n", 5, "dword: needs 1 to 8 hex digits"},
        MalformedCase{"EmptyDword", kGoodStart + "\"N\"=dword:\n", 5, "dword: needs 1 to 8 hex digits"},
        MalformedCase{"BadType", kGoodStart + "\"N\"=hex(z):00\n", 5, "hex(N): needs a type of 1 to 8 hex digits"},
        MalformedCase{"OddWideText", kGoodStart + "\"N\"=hex(2):41,00,\\\n  42\n", 5,
                      "text data in hex(N): has an odd number of bytes"},
        MalformedCase{"TextAfterValue", kGoodStart + "\"N\"=dword:00000001 ; why\n", 5,
                      "unexpected text after the value: \";\""},
        MalformedCase{"UnknownData", kGoodStart + "\"N\"=qword:1\n", 5,
                      "unknown value data \"qword:1\"; expected \"text\", dword:, hex: or hex(N):"},
        MalformedCase{"UnknownEscape", kGoodStart + "\"N\"=\"C:\\temp\"\n", 5, "unknown escape \\t in a string"},
        MalformedCase{"MissingEquals", kGoodStart + "\"N\" dword:1\n", 5, "expected = after the value name"},
        MalformedCase{"MissingHeader", "[HKEY_LOCAL_MACHINE\\Software\\Demo]\n\"Kept\"=dword:1\n", 1,
                      "missing header: the first line must be \"Windows Registry Editor Version 5.00\" or "
                      "\"REGEDIT4\""},
        MalformedCase{"EmptyFile", "", 1,
                      "missing header: the first line must be \"Windows Registry Editor Version 5.00\" or "
                      "\"REGEDIT4\""},
        MalformedCase{"TruncatedUtf16", Utf16Truncated(), 4,
                      "the file ends in the middle of a UTF-16 character (an odd number of bytes)"},
        MalformedCase{"UnpairedSurrogate", Utf16UnpairedSurrogate(), 3,
                      "invalid UTF-16 text (an unpaired surrogate)"},
        MalformedCase{"Utf16BigEndian", "\xFE\xFF", 1,
                      "UTF-16 big-endian text is not supported; save the file as UTF-16LE or UTF-8"},
        MalformedCase{"ValueBeforeKey",
                      "Windows Registry Editor Version 5.00\n\"Kept\"=dword:1\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\n",
                      2, "value line before any [key] line"},
        MalformedCase{"KeyWithoutBracket", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software\\Other\n", 5,
                      "key line without a closing ]"},
        MalformedCase{"EmptyKeyName", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software\\\\Other]\n", 5,
                      "empty key name in the key path"},
        MalformedCase{"UnknownRoot", kGoodStart + "[HKLM\\Software\\Other]\n", 5, "unknown root key \"HKLM\""},
        MalformedCase{"KeyDeletion", kGoodStart + "[-HKEY_LOCAL_MACHINE\\Software\\Demo]\n", 5,
                      "key deletion lines [-...] are not supported in a settings file"},
        MalformedCase{"ValueDeletion", kGoodStart + "\"Kept\"=-\n", 5,
                      "value deletion (=-) is not supported in a settings file"},
        MalformedCase{"FaultUnderSkippedRoot", kGoodStart + "[HKEY_CURRENT_USER\\X]\n\"N\"=hex:1x\n", 6,
                      "bad hex byte \"1x\""},
        MalformedCase{"TooDeep", kGoodStart + "[HKEY_LOCAL_MACHINE" + Nested(platform::kHiveKeyDepthMax + 1) + "]\n", 5,
                      "key nested deeper than 512 levels"},
        MalformedCase{"TooDeepUnderASkippedRoot",
                      kGoodStart + "\n[HKEY_CURRENT_USER" + Nested(platform::kHiveKeyDepthMax + 1) + "]\n", 6,
                      "key nested deeper than 512 levels"},
        MalformedCase{"StrayText", kGoodStart + "Kept=1\n", 5,
                      "expected a [key] line, a \"name\"= or @= value line, or a ; comment"}),
    [](const testing::TestParamInfo<MalformedCase>& row) { return std::string(row.param.name); });

// A file that does not exist is an ordinary case: the hive is empty but has its root, and nothing
// is reported. A file that exists but can't be used gives one line instead, as the tests around
// this one show.
TEST(HiveLoad, MissingFileIsAnEmptyHiveWithNoNoise) {
  HiveErrors errors;
  const std::shared_ptr<const Hive> hive = platform::LoadHive(testing::TempDir() + "no-such-dir/registry.reg");
  EXPECT_EQ(hive->FindKey("Software"), nullptr);
  EXPECT_NE(hive->FindKey(""), nullptr);
  EXPECT_THAT(errors.lines, IsEmpty());
}

// Only a regular file is read, and only one of a settings file's size; none of
// these blocks or reads without bound.
struct UnusableCase {
  const char* name;
  // Called inside the test, since the directory it works in does not exist while the table is
  // built.
  std::function<std::string(const std::string& dir)> make;  // returns the path
  std::string what;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class HiveUnusable : public testing::TestWithParam<UnusableCase> {};

// These files are refused for what they are, before any text is parsed, so the expected line has
// no line number.
TEST_P(HiveUnusable, IsRefusedWithOneLine) {
  const UnusableCase& c = GetParam();
  HiveErrors errors;
  char pattern[] = "/tmp/krt-hive-unusable-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
  // `dir` is copied from it afterwards.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = c.make(dir);

  const std::shared_ptr<const Hive> hive = platform::LoadHive(path);
  // The load is over by now, so the directory can go before the checks. For the link row this
  // removes the link itself and leaves the device it points to alone.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(hive->FindKey("Software"), nullptr);
  EXPECT_THAT(errors.lines, ElementsAre("registry file " + path + ": " + c.what + "; the file is not used\n"));
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader that
// opened it that way would hang the test and not merely fail it.
std::string Fifo(const std::string& dir) {
  const std::string path = dir + "/fifo.reg";
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

// Makes a file of `size` bytes that begins with a good header, so its size is what gets it refused
// and not a missing first line. ftruncate extends the file with zero bytes without their having to
// be written.
std::string Sized(const std::string& dir, off_t size) {
  const std::string path = dir + "/big.reg";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, "REGEDIT4\n", 9), 9);
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, HiveUnusable,
    testing::Values(
        UnusableCase{"Directory", [](const std::string& dir) { return dir; }, "a directory, not a regular file"},
        UnusableCase{"FifoWithoutWriter", Fifo, "a FIFO, not a regular file"},
        UnusableCase{"EndlessDevice", [](const std::string&) { return std::string("/dev/zero"); },
                     "a character device, not a regular file"},
        UnusableCase{"LinkToADevice",
                     [](const std::string& dir) {
                       // The report names a character device and not a link, so the kind of file
                       // is judged after the link is followed.
                       const std::string path = dir + "/link.reg";
                       EXPECT_EQ(symlink("/dev/zero", path.c_str()), 0);
                       return path;
                     },
                     "a character device, not a regular file"},
        UnusableCase{"LargerThanTheCap",
                     [](const std::string& dir) { return Sized(dir, platform::kHiveFileSizeMax + 1); },
                     "is " + std::to_string(platform::kHiveFileSizeMax + 1) + " bytes, more than the " +
                         std::to_string(platform::kHiveFileSizeMax) + " bytes a registry file may have"}),
    [](const testing::TestParamInfo<UnusableCase>& row) { return std::string(row.param.name); });

// The accepted side of the size limit; the LargerThanTheCap row is one byte over it.
TEST(HiveLoad, AFileAtTheCapIsRead) {
  HiveErrors errors;
  std::string bytes = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n";
  // Pads to one byte below the limit, and the newline added next makes it exact. The padding
  // starts on a line of its own, so the semicolons form one long comment and key A is still found.
  bytes.resize(platform::kHiveFileSizeMax - 1, ';');
  bytes += "\n";
  HiveFile file(bytes);
  EXPECT_NE(platform::LoadHive(file.path())->FindKey("A"), nullptr);
  EXPECT_THAT(errors.lines, IsEmpty());
}

// Bytes of the file that reach a line are shown escaped, never raw.
TEST(HiveLoad, ControlBytesInTheLineAreEscaped) {
  HiveErrors errors;
  HiveFile file(std::string("REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:0\x1b[2J\n\"M\"=nul\0x\n", 45));
  platform::LoadHive(file.path());
  ASSERT_EQ(errors.lines.size(), 1u);
  // The escape byte becomes the four characters \x1b, so the terminal sequence it started is shown
  // as text and not carried out.
  EXPECT_EQ(errors.lines[0], "registry file " + file.path() + ", line 3: bad hex byte \"0\\x1b[2J\"; the file is not used\n");
}

TEST(HiveLoad, PrintableTextPassesAndTheRestIsEscaped) {
  EXPECT_EQ(platform::Printable("Zo\xc3\xab \xe6\x9d\xb1 ok"), "Zo\xc3\xab \xe6\x9d\xb1 ok") << "UTF-8 letters stay";
  // Six bytes with a NUL among them, hence the explicit length. NUL, tab and DEL are all escaped
  // as two hex digits.
  EXPECT_EQ(platform::Printable(std::string("a\0b\tc\x7f", 6)), "a\\x00b\\x09c\\x7f");
  // The literal is in two parts because a hex escape takes every hex digit after it and would
  // swallow the 3 and the 1.
  EXPECT_EQ(platform::Printable("\xc2\x9b" "31m"), "\\xc2\\x9b31m") << "a C1 control in UTF-8";
  EXPECT_EQ(platform::Printable("\xc3"), "\\xc3") << "a cut character";
  EXPECT_EQ(platform::Printable("\xc0\xaf"), "\\xc0\\xaf") << "an overlong form";
  // PrintableLine leaves the newline that ends the line, but still escapes a carriage return
  // inside it, which could otherwise overwrite the start of the line on a terminal.
  EXPECT_EQ(platform::PrintableLine("a\rb\n"), "a\\x0db\n");
}

// The run reads the machine hive once: settings, port map and capture setting
// come from the same reading, whatever happens to the file meanwhile.
TEST(HiveLoad, TheMachineHiveIsReadOncePerRun) {
  HiveErrors errors;
  krt_test::MachineHiveFile file("REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:zz\n");
  // The bad hex byte gets the file refused, and the empty hive that results is what the rest of
  // this run keeps.
  EXPECT_EQ(platform::LoadMachineHive()->FindKey("A"), nullptr);
  {
    // Replaces the contents with a good file at the same path. It is closed before the next load
    // so that the buffered text has reached the file.
    std::FILE* out = std::fopen(file.path().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", out);
    std::fclose(out);
  }
  EXPECT_EQ(platform::LoadMachineHive()->FindKey("A"), nullptr) << "the same reading";
  EXPECT_EQ(errors.lines.size(), 1u) << "one line per run";

  // Starts a new run as far as the hive is concerned: the next load goes back to the file, now
  // finds key A, and has no fault to report.
  platform::ForgetMachineHive();
  EXPECT_NE(platform::LoadMachineHive()->FindKey("A"), nullptr) << "the next run reads it again";
  EXPECT_EQ(platform::LoadMachineHive()->file(), platform::RegularFileAt(file.path()));
}

// Only the path is asked for, so no hive has to exist there. Each block has its own guard, which
// puts the variable back as it was before the next block sets it.
TEST(HiveLoad, MachineHivePathComesFromTheEnvironment) {
  {
    krt_test::MachineHiveAt at("/srv/krt/hive.reg");
    EXPECT_EQ(platform::MachineHivePath(), "/srv/krt/hive.reg");
  }
  {
    krt_test::MachineHiveAt at("");
    EXPECT_EQ(platform::MachineHivePath(), platform::kDefaultMachineHivePath);
  }
}

}  // namespace
