// The hive file: the one parser of the registry-export format, and the loading
// of HKEY_LOCAL_MACHINE from it. Parsing is linear in the file in every
// dimension: lines, keys, values, depth.
#include "hive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ascii_case.h"
#include "printable.h"

namespace platform {
namespace {

constexpr std::string_view kUnicodeHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kAnsiHeader = "REGEDIT4";
// Compared without regard to case, unlike the two headers above, which must match exactly.
constexpr std::string_view kMachineRoot = "HKEY_LOCAL_MACHINE";
// Roots that an export may hold besides ours; their keys are skipped.
constexpr std::string_view kOtherRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_USERS",
                                            "HKEY_CURRENT_CONFIG"};
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr size_t kDwordDigitsMax = 8;
constexpr size_t kTypeDigitsMax = 8;
constexpr size_t kByteDigitsMax = 2;
constexpr size_t kShownTokenMax = 16;
constexpr size_t kReadChunk = 65536;

// Worded to follow "registry file PATH: " in the line that Report builds.
std::string TooLarge(uint64_t size) {
  return "is " + std::to_string(size) + " bytes, more than the " + std::to_string(kHiveFileSizeMax) +
         " bytes a registry file may have";
}

// High halves of a pair run from D800 to DBFF, low halves from DC00 to DFFF; kSurrogateEnd is the
// first value behind both.
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;
constexpr uint32_t kSupplementaryFirst = 0x10000;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return text;
}

// Dropping '\r' makes files with CRLF and LF line ends parse alike, and dropping blanks lets a
// continuation backslash be the last character of its line.
std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (IsSpace(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = FoldChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number of hex digits that `text` starts with, and their value (while it fits).
size_t LeadingHex(std::string_view text, uint32_t* value) {
  size_t count = 0;
  *value = 0;
  // Every digit is counted, but past the eighth the first ones are shifted out of the value.
  // Callers therefore check the count before they use the value.
  while (count < text.size() && HexDigitValue(text[count]) >= 0) {
    *value = (*value << 4) | static_cast<uint32_t>(HexDigitValue(text[count]));
    ++count;
  }
  return count;
}

// Expects a code point that is no surrogate, which Utf16LeToUtf8 sees to. U+20AC takes the
// three-byte branch: E2, 82, AC.
void AppendUtf8(std::string* out, uint32_t cp) {
  auto put = [out](uint32_t byte) { out->push_back(static_cast<char>(byte)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < kSupplementaryFirst) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// Appends the UTF-8 form of UTF-16LE `bytes` (an even count) to *out. Fails at
// an unpaired surrogate, with *out holding the text before it.
bool Utf16LeToUtf8(std::string_view bytes, std::string* out) {
  // Low byte first. The casts through unsigned char keep bytes from 0x80 up from being
  // sign-extended where char is signed.
  auto unit = [bytes](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= kSurrogateFirst && cp < kSurrogateEnd) {
      // A pair is a high half with a complete low half behind it; the test of i + 3 keeps unit(i +
      // 2) inside the text.
      bool paired = cp < kLowSurrogateFirst && i + 3 < bytes.size() && unit(i + 2) >= kLowSurrogateFirst &&
                    unit(i + 2) < kSurrogateEnd;
      if (!paired) return false;
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = kSupplementaryFirst + ((cp - kSurrogateFirst) << 10) + (unit(i + 2) - kLowSurrogateFirst);
      i += 2;
    }
    AppendUtf8(out, cp);
  }
  return true;
}

// The line on which a decoding fault lies: `text` is what was converted before it, so its line
// feeds are counted.
size_t LineOfEnd(std::string_view text) { return 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Turns the file's bytes into narrow text (*view): UTF-16LE with its BOM is
// converted into *converted, a UTF-8 BOM dropped, anything else taken as it is,
// without a copy.
bool DecodeFile(std::string_view bytes, std::string* converted, std::string_view* view, HiveError* error) {
  if (bytes.starts_with(kUtf16BeBom)) {
    *error = {1, "UTF-16 big-endian text is not supported; save the file as UTF-16LE or UTF-8"};
    return false;
  }
  if (!bytes.starts_with(kUtf16LeBom)) {
    // The view points into the caller's bytes here and into *converted for UTF-16, so both must
    // outlive the parse.
    if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
    *view = bytes;
    return true;
  }
  std::string* text = converted;
  bytes.remove_prefix(kUtf16LeBom.size());
  // The even part is converted before an odd last byte is reported: an unpaired surrogate earlier
  // in the file is then named first, and the text is there to count lines in.
  const bool truncated = bytes.size() % 2 != 0;
  if (!Utf16LeToUtf8(bytes.substr(0, bytes.size() - (truncated ? 1 : 0)), text)) {
    *error = {LineOfEnd(*text), "invalid UTF-16 text (an unpaired surrogate)"};
    return false;
  }
  if (truncated) {
    *error = {LineOfEnd(*text), "the file ends in the middle of a UTF-16 character (an odd number of bytes)"};
    return false;
  }
  *view = *text;
  return true;
}

// Cuts the token at the first comma or blank and at 16 characters, so that an error message does
// not carry a whole line of data.
std::string Shown(std::string_view token) {
  return Quoted(token.substr(0, std::min(token.find_first_of(", \t"), kShownTokenMax)));
}

// Reads a decoded hive line by line into hive_ and stops at the first fault. The line splitting is
// done by the constructor; Run then checks the header and hands each line to the key or value
// parser, where key_ carries the current key from a key line to the values under it. The lines are
// views into the constructor's text, which must stay alive. Run moves the hive out, so a parser
// serves for one run.
class Parser {
 public:
  Parser(std::string_view text, HiveError* error) : error_(error) {
    while (!text.empty()) {
      size_t end = text.find('\n');
      // A last line without a line feed is taken whole, and a line feed at the very end adds no
      // empty line.
      lines_.push_back(TrimRight(text.substr(0, end)));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
  }

  std::optional<Hive> Run() {
    if (!ParseHeader()) return std::nullopt;
    // Hex data that continues on further lines moves index_ itself, so the loop goes on behind the
    // last line that the value used.
    for (index_ = 1; index_ < lines_.size(); ++index_) {
      if (!ParseLine(TrimLeft(lines_[index_]))) return std::nullopt;
    }
    return std::move(hive_);
  }

 private:
  using DataParser = bool (Parser::*)(std::string_view rest, HiveValue* value);
  // A spelling of value data and the method that reads what follows its prefix.
  struct DataForm {
    std::string_view prefix;
    DataParser parse;
  };
  static const DataForm kDataForms[];

  // Returns false so that a parsing method can fail in one statement. Indexes count from 0,
  // reported lines from 1.
  bool Fail(std::string what) { return FailAt(index_, std::move(what)); }
  bool FailAt(size_t index, std::string what) {
    *error_ = {index + 1, std::move(what)};
    return false;
  }

  bool ParseHeader() {
    if (!lines_.empty()) {
      // Kept for ParseTypedHex: the header decides whether text in hex(N): data is UTF-16LE or
      // already narrow.
      if (lines_[0] == kUnicodeHeader) unicode_ = true;
      if (unicode_ || lines_[0] == kAnsiHeader) return true;
    }
    return Fail("missing header: the first line must be \"" + std::string(kUnicodeHeader) + "\" or \"" +
                std::string(kAnsiHeader) + "\"");
  }

  bool ParseLine(std::string_view line) {
    // This test comes first because front() needs a line that is not empty.
    if (line.empty() || line.front() == ';') return true;
    if (line.front() == '[') return ParseKeyLine(line);
    if (line.front() == '"' || line.front() == '@') return ParseValueLine(line);
    return Fail("expected a [key] line, a \"name\"= or @= value line, or a ; comment");
  }

  bool ParseKeyLine(std::string_view line) {
    // A lone "[" fails here too, so the line has at least two characters when size() - 2 is taken
    // below.
    if (line.back() != ']') return Fail("key line without a closing ]");
    std::string_view path = line.substr(1, line.size() - 2);
    if (path.starts_with('-')) return Fail("key deletion lines [-...] are not supported in a settings file");
    // For [HKEY_LOCAL_MACHINE\SOFTWARE\App] the root is HKEY_LOCAL_MACHINE and the path below it
    // SOFTWARE\App. Without a backslash the line names the root key itself.
    const size_t cut = path.find('\\');
    std::string_view root = path.substr(0, cut);
    std::string_view below = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    // Refuses a backslash at either end of the path and two in a row, so that each part between
    // backslashes is a name.
    if (cut != std::string_view::npos &&
        (below.empty() || below.starts_with('\\') || below.ends_with('\\') || below.find("\\\\") != below.npos)) {
      return Fail("empty key name in the key path");
    }
    // A path with n backslashes has n + 1 levels, hence >= rather than >.
    if (!below.empty() && static_cast<size_t>(std::count(below.begin(), below.end(), '\\')) >= kHiveKeyDepthMax) {
      return Fail("key nested deeper than " + std::to_string(kHiveKeyDepthMax) + " levels");
    }
    // Set for skipped roots too: values under them are not values before any key.
    in_key_ = true;
    if (EqualsFolded(root, kMachineRoot)) return AddKeyPath(below);
    // Values under another root are still parsed, so a fault there refuses the file, but
    // ParseValueLine stores none of them.
    key_ = nullptr;
    for (std::string_view other : kOtherRoots) {
      if (EqualsFolded(root, other)) return true;
    }
    return Fail("unknown root key " + Shown(root));
  }

  // A key that the file names twice is the same key again, and the values of both places gather in
  // it. An empty path finds the root that the index starts with.
  bool AddKeyPath(std::string_view below) {
    key_ = &hive_.index().AddKey(below, index_ + 1);
    return true;
  }

  bool ParseValueLine(std::string_view line) {
    if (!in_key_) return Fail("value line before any [key] line");
    // Remembered because continued hex data moves index_; faults in the data as a whole are
    // reported at the line where the value starts.
    value_index_ = index_;
    HiveValue value;
    std::string_view rest = line.substr(1);
    // After '@' the name stays empty, which is how the key's default value is stored.
    if (line.front() == '"' && !ParseQuoted(&rest, &value.name)) return false;
    rest = TrimLeft(rest);
    if (!rest.starts_with('=')) return Fail("expected = after the value name");
    rest = TrimLeft(rest.substr(1));
    if (!ParseData(rest, &value)) return false;
    // A later value of the same name replaces the earlier one.
    if (key_ != nullptr) key_->SetValue(std::move(value));
    return true;
  }

  // Reads a quoted text whose opening quote is already consumed; *rest then
  // starts behind the closing quote.
  bool ParseQuoted(std::string_view* rest, std::string* out) {
    for (size_t i = 0; i < rest->size(); ++i) {
      char c = (*rest)[i];
      if (c == '"') {
        rest->remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        // A backslash that ends the line escapes nothing, so the string counts as unterminated.
        if (++i == rest->size()) break;
        c = (*rest)[i];
        // A path is written with doubled backslashes: "C:\\dir" gives C:\dir, while a single one
        // before 'd' is refused.
        if (c != '\\' && c != '"') return Fail("unknown escape \\" + std::string(1, c) + " in a string");
      }
      out->push_back(c);
    }
    return Fail("unterminated string");
  }

  bool ParseData(std::string_view rest, HiveValue* value);

  // Even a ; comment behind a value is refused, as comments have lines of their own.
  bool ExpectEnd(std::string_view rest) {
    return TrimLeft(rest).empty() || Fail("unexpected text after the value: " + Shown(TrimLeft(rest)));
  }

  bool ParseString(std::string_view rest, HiveValue* value) {
    std::string text;
    if (!ParseQuoted(&rest, &text) || !ExpectEnd(rest)) return false;
    value->type = REG_SZ;
    value->data.assign(text.begin(), text.end());
    // The terminator is part of a REG_SZ value's data, so an empty string has one byte.
    value->data.push_back(0);
    return true;
  }

  bool ParseDword(std::string_view rest, HiveValue* value) {
    uint32_t number = 0;
    const size_t digits = LeadingHex(rest, &number);
    if (digits == 0 || digits > kDwordDigitsMax) return Fail("dword: needs 1 to 8 hex digits");
    if (!ExpectEnd(rest.substr(digits))) return false;
    value->type = REG_DWORD;
    // Stored low byte first: dword:0000000a becomes 0A 00 00 00.
    value->data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                   static_cast<BYTE>(number >> 24)};
    return true;
  }

  bool ParseBinary(std::string_view rest, HiveValue* value) {
    value->type = REG_BINARY;
    return ParseHexBytes(rest, &value->data);
  }

  bool ParseTypedHex(std::string_view rest, HiveValue* value) {
    uint32_t type = 0;
    // The prefix "hex(" is already gone. In hex(2):41,00 the rest is "2):41,00", which gives one
    // digit and type 2, REG_EXPAND_SZ; the bytes start two characters behind the digits.
    const size_t digits = LeadingHex(rest, &type);
    if (digits == 0 || digits > kTypeDigitsMax || !rest.substr(digits).starts_with("):")) {
      return Fail("hex(N): needs a type of 1 to 8 hex digits");
    }
    value->type = type;
    if (!ParseHexBytes(rest.substr(digits + 2), &value->data)) return false;
    // REGEDIT4 data is narrow already and types that are not text are plain bytes, so both are
    // kept as read.
    return !unicode_ || !IsTextType(type) || WidenedTextToNarrow(value);
  }

  bool ParseDeletion(std::string_view, HiveValue*) {
    return Fail("value deletion (=-) is not supported in a settings file");
  }

  static bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

  // The 5.00 format writes text data in hex(N): form as UTF-16LE; the narrow
  // registry services hand it out as narrow text.
  bool WidenedTextToNarrow(HiveValue* value) {
    // This view looks into value->data, so the conversion goes to a string of its own and the data
    // is replaced once it is done. 41,00,42,00,00,00 becomes 41,42,00; the zeros that separate and
    // end texts are kept, one byte each.
    const std::string_view wide(reinterpret_cast<const char*>(value->data.data()), value->data.size());
    std::string narrow;
    if (wide.size() % 2 != 0) return FailAt(value_index_, "text data in hex(N): has an odd number of bytes");
    if (!Utf16LeToUtf8(wide, &narrow)) return FailAt(value_index_, "text data in hex(N): is not valid UTF-16");
    value->data.assign(narrow.begin(), narrow.end());
    return true;
  }

  // Reads comma-separated hex bytes; a trailing backslash continues them on
  // the next line.
  bool ParseHexBytes(std::string_view rest, std::vector<BYTE>* out) {
    // Together with *out this tells what may come next: a byte at the start or after a comma,
    // otherwise a comma, a continuation or the end.
    bool need_byte = false;  // after a comma
    for (;;) {
      rest = TrimLeft(rest);
      // The backslash continues the data when nothing follows it on its line. need_byte is kept
      // across the break, so "01,\" still demands a byte on the next line.
      if (rest == "\\") {
        if (index_ + 1 == lines_.size()) return Fail("hex data continues past the end of the file");
        ++index_;
        rest = lines_[index_];
        continue;
      }
      // Data with no bytes at all, a bare hex:, is valid.
      if (rest.empty()) return !need_byte || Fail("hex data ends with a comma");
      if (!out->empty() && !need_byte) {
        if (!rest.starts_with(',')) return Fail("expected a comma between hex bytes at " + Shown(rest));
        rest.remove_prefix(1);
        need_byte = true;
        continue;
      }
      uint32_t byte = 0;
      const size_t digits = LeadingHex(rest, &byte);
      // The digits must fill the token up to the next separator. "0x1" has one leading digit but
      // three characters, so it is refused rather than read as 0; a single digit such as "a" is
      // the byte 0A.
      const size_t token = std::min(rest.find_first_of(", \t\\"), rest.size());
      if (digits == 0 || digits > kByteDigitsMax || digits != token) return Fail("bad hex byte " + Shown(rest));
      out->push_back(static_cast<BYTE>(byte));
      rest.remove_prefix(digits);
      need_byte = false;
    }
  }

  HiveError* error_;
  // Views into the text given to the constructor, without their line ends.
  std::vector<std::string_view> lines_;
  size_t index_ = 0;        // the line being read
  size_t value_index_ = 0;  // the first line of the value being read
  bool unicode_ = false;    // the 5.00 format rather than REGEDIT4
  bool in_key_ = false;     // a key line has been read
  HiveKey* key_ = nullptr;  // where values go; null under a skipped root
  Hive hive_;
};

// Looked through in order. No prefix here starts another one, so the order does not matter; a new
// form that breaks this must stand before the shorter prefix.
const Parser::DataForm Parser::kDataForms[] = {
    {"\"", &Parser::ParseString},   {"dword:", &Parser::ParseDword}, {"hex:", &Parser::ParseBinary},
    {"hex(", &Parser::ParseTypedHex}, {"-", &Parser::ParseDeletion},
};

bool Parser::ParseData(std::string_view rest, HiveValue* value) {
  for (const DataForm& form : kDataForms) {
    // Prefixes match without regard to case, so DWORD: is as good as dword:.
    if (StartsWithFolded(rest, form.prefix)) return (this->*form.parse)(rest.substr(form.prefix.size()), value);
  }
  return Fail("unknown value data " + Shown(rest) + "; expected \"text\", dword:, hex: or hex(N):");
}

// What reading the file gave: its bytes and identity, or why it cannot be used.
struct FileRead {
  int err = 0;      // the errno value of a failure
  std::string why;  // a fault that is not an errno
  std::string bytes;
  std::optional<FileIdentity> identity;  // once opened
};

// A failure leaves err or why set, and bytes may then hold part of the file; LoadHive looks at
// both before it uses them. The identity is there from the moment the file is open, even when its
// contents are refused.
FileRead ReadWholeFile(const std::string& path) {
  FileRead read;
  struct stat st {};
  const int fd = OpenRegularFile(path, O_RDONLY, 0, &st, &read.err, &read.why);
  if (fd < 0) return read;
  read.identity = IdentityOf(st);
  // The size is checked before reading, and the reading stops past the cap
  // too, for a file that grows meanwhile.
  if (static_cast<uint64_t>(st.st_size) > kHiveFileSizeMax) {
    read.why = TooLarge(static_cast<uint64_t>(st.st_size));
  } else {
    read.bytes.reserve(static_cast<size_t>(st.st_size) + 1);  // read whole without growing twice its size
  }
  char chunk[kReadChunk];
  // Not entered when the size was already refused, and left once the cap is passed.
  while (read.why.empty()) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    // A signal that interrupts the read is no fault: the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read.err = errno;
    if (n <= 0) break;
    read.bytes.append(chunk, static_cast<size_t>(n));
    if (read.bytes.size() > kHiveFileSizeMax) read.why = TooLarge(read.bytes.size());
  }
  ::close(fd);
  return read;
}

// Guards error_sink and is held while the sink runs, so a sink must not set another sink or cause
// a report itself: the mutex is not recursive.
std::mutex sink_mutex;
TextSink error_sink;

void Report(const std::string& path, const HiveError& error) {
  std::string line = "registry file " + path;
  if (error.line != 0) line += ", line " + std::to_string(error.line);
  line += ": " + error.what + "; the file is not used";
  // The line feed is added after PrintableLine, so that it ends the line as it is.
  line = PrintableLine(line) + "\n";
  std::lock_guard lock(sink_mutex);
  if (error_sink) {
    error_sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

// One constant object serves everyone who needs an empty hive, so callers get a usable pointer
// rather than null.
std::shared_ptr<const Hive> EmptyHive() {
  static const auto empty = std::make_shared<const Hive>();
  return empty;
}

// An empty hive that still knows the file it was not taken from, so that
// nothing the run writes (a capture) replaces a file it refused.
std::shared_ptr<const Hive> Unused(const std::optional<FileIdentity>& file) {
  // A file that was never opened has no identity to remember.
  if (!file) return EmptyHive();
  auto hive = std::make_shared<Hive>();
  hive->set_file(*file);
  return hive;
}

// The run's machine hive, once read.
struct MachineHive {
  std::mutex mutex;
  // The path that the hive was loaded for; another path makes LoadMachineHive load again.
  std::optional<std::string> path;
  std::shared_ptr<const Hive> hive;
};

MachineHive& machine_hive() {
  static MachineHive instance;
  return instance;
}

}  // namespace

// Stops at the first zero byte, or takes all data when there is none; of a REG_MULTI_SZ value this
// is the first text.
std::string HiveValue::Text() const {
  const auto end = std::find(data.begin(), data.end(), BYTE{0});
  return std::string(data.begin(), end);
}

// The key keeps the address of its index for FindSubkey and subkeys, so the index has to stay in
// place while keys are in use.
HiveKey::HiveKey(std::string path, size_t line, const HiveIndex* index)
    : path_(std::move(path)), line_(line), index_(index) {}

// The part behind the last backslash; the root's path is empty, and so is its name.
std::string HiveKey::name() const {
  const size_t cut = path_.find_last_of('\\');
  return cut == std::string::npos ? path_ : path_.substr(cut + 1);
}

// A key with few values is searched in turn; once SetValue has built the index, that is asked
// instead. The pointer is good until the next SetValue, which may move the values.
const HiveValue* HiveKey::FindValue(std::string_view name) const {
  if (value_index_) {
    auto it = value_index_->find(name);
    return it == value_index_->end() ? nullptr : &values_[*it];
  }
  auto it = std::find_if(values_.begin(), values_.end(), [name](const HiveValue& v) { return EqualsFolded(v.name, name); });
  return it == values_.end() ? nullptr : &*it;
}

void HiveKey::SetValue(HiveValue value) {
  // Replacing in place keeps the value's position, and the new name equals the old one but for
  // case, so the index needs no change.
  if (auto* same = const_cast<HiveValue*>(FindValue(value.name))) {
    *same = std::move(value);
    return;
  }
  values_.push_back(std::move(value));
  if (!value_index_ && values_.size() > kValuesLookedThrough) {
    // The index holds positions in values_, not pointers, because the vector moves its elements as
    // it grows. Its hash and comparison look names up through the address of values_.
    const ValueName by_name{&values_};
    value_index_ = std::make_unique<ValueIndex>(0, by_name, by_name);
    // Enters the values before the new one, which the line below the block adds as it does for
    // later values.
    for (size_t i = 0; i + 1 < values_.size(); ++i) value_index_->insert(i);
  }
  if (value_index_) value_index_->insert(values_.size() - 1);
}

const HiveKey* HiveKey::FindSubkey(std::string_view path) const {
  if (path.empty()) return this;
  // The index knows full paths: "App" asked of SOFTWARE becomes SOFTWARE\App, while a path asked
  // of the root is already full.
  return index_->Find(path_.empty() ? std::string(path) : path_ + '\\' + std::string(path));
}

std::vector<const HiveKey*> HiveKey::subkeys() const { return index_->Subkeys(*this); }

HiveIndex::HiveIndex() {
  auto root = std::make_unique<HiveKey>("", 0, this);
  root_ = root.get();
  keys_.emplace(root_->path(), std::move(root));
}

HiveKey& HiveIndex::AddKey(std::string_view path, size_t line) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(path);
  // The first line that named the key remains its line, which decides its place among its
  // siblings.
  if (it != keys_.end()) return *it->second;
  auto key = std::make_unique<HiveKey>(std::string(path), line, this);
  // Taken before the map becomes the owner. The key stays where it is on the heap, so the
  // reference outlives the move.
  HiveKey& added = *key;
  keys_.emplace(added.path(), std::move(key));
  return added;
}

// A key on the way to keys of the file: made from the first of them in the
// file, as that line wrote its path. A look at every key, once per such key
// that a run asks for (a handful). The lock is held.
const HiveKey* HiveIndex::Made(std::string_view path) const {
  // The backslash keeps SOFTWARE\App from matching SOFTWARE\Apple.
  const std::string below = std::string(path) + '\\';
  const HiveKey* first = nullptr;
  for (const auto& [key_path, key] : keys_) {
    if (!StartsWithFolded(key_path, below)) continue;
    if (first == nullptr || key->line() < first->line()) first = key.get();
  }
  if (first == nullptr) return nullptr;
  auto key = std::make_unique<HiveKey>(first->path().substr(0, path.size()), first->line(), this);
  const HiveKey* made = key.get();
  // Kept in the map, so that the next lookup finds it there and gets the same pointer.
  keys_.emplace(made->path(), std::move(key));
  return made;
}

const HiveKey* HiveIndex::Find(std::string_view path) const {
  // Needed even for a lookup, since Made may add a key to the map.
  std::lock_guard lock(mutex_);
  auto it = keys_.find(path);
  return it != keys_.end() ? it->second.get() : Made(path);
}

std::vector<const HiveKey*> HiveIndex::Subkeys(const HiveKey& key) const {
  std::string below = key.path();
  if (!below.empty()) below += '\\';
  // The first line under each direct child, whether the child has a key line itself or is just on
  // the way to deeper keys.
  std::map<std::string, size_t, FoldedLess> first_lines;  // by name
  {
    // Released at the end of this block, because Find below locks the same mutex.
    std::lock_guard lock(mutex_);
    for (const auto& [key_path, found] : keys_) {
      // The size test leaves out the root itself, whose empty path matches when its own subkeys
      // are asked for.
      if (!StartsWithFolded(key_path, below) || key_path.size() == below.size()) continue;
      const std::string_view rest = key_path.substr(below.size());
      auto [entry, added] = first_lines.try_emplace(std::string(rest.substr(0, rest.find('\\'))), found->line());
      if (!added) entry->second = std::min(entry->second, found->line());
    }
  }
  std::vector<std::pair<size_t, const HiveKey*>> found;
  for (const auto& [name, line] : first_lines) found.emplace_back(line, Find(below + name));
  // Puts the subkeys in the order of the file. A line names one path and so lies under one child,
  // which keeps the lines different.
  std::sort(found.begin(), found.end());
  std::vector<const HiveKey*> out;
  for (const auto& entry : found) out.push_back(entry.second);
  return out;
}

std::optional<Hive> ParseHive(std::string_view bytes, HiveError* error) {
  std::string converted;
  std::string_view text;
  if (!DecodeFile(bytes, &converted, &text, error)) return std::nullopt;
  // `converted` may hold the text that the parser's lines point into; it lives until Run has
  // returned.
  return Parser(text, error).Run();
}

// A variable that is set but empty counts as unset.
std::string MachineHivePath() {
  const char* path = std::getenv(kMachineHiveVariable);
  return path != nullptr && path[0] != '\0' ? path : kDefaultMachineHivePath;
}

// Never returns null: whatever goes wrong, the caller gets an empty hive.
std::shared_ptr<const Hive> LoadHive(const std::string& path) {
  FileRead read = ReadWholeFile(path);
  // A missing file is an ordinary state and is not reported; other failures are.
  if (read.err == ENOENT || read.err == ENOTDIR) return EmptyHive();
  if (!read.why.empty() || read.err != 0) {
    Report(path, {0, !read.why.empty() ? read.why : std::string("cannot be read (") + std::strerror(read.err) + ")"});
    return Unused(read.identity);
  }
  HiveError error;
  std::optional<Hive> hive = ParseHive(read.bytes, &error);
  if (!hive) {
    Report(path, error);
    return Unused(read.identity);
  }
  // Relies on a failed open having left err or why set, as the identity would be missing here
  // otherwise.
  hive->set_file(*read.identity);
  return std::make_shared<const Hive>(std::move(*hive));
}

std::shared_ptr<const Hive> LoadMachineHive() {
  const std::string path = MachineHivePath();
  MachineHive& m = machine_hive();
  // Held while the file is read, so that threads asking at the same time share one load and one
  // report.
  std::lock_guard lock(m.mutex);
  // A loaded hive is kept, even an empty one after a failure. Later changes to the file are not
  // seen until ForgetMachineHive is called or the path differs.
  if (!m.hive || m.path != path) {
    m.hive = LoadHive(path);
    m.path = path;
  }
  return m.hive;
}

// Makes the next LoadMachineHive read the file again; those who still hold the old hive keep it
// through their own pointer.
void ForgetMachineHive() {
  MachineHive& m = machine_hive();
  std::lock_guard lock(m.mutex);
  m.hive.reset();
  m.path.reset();
}

// An empty sink sends reports to standard error again.
void SetHiveErrorSink(TextSink sink) {
  std::lock_guard lock(sink_mutex);
  error_sink = std::move(sink);
}

}  // namespace platform
