/*
 * Rewrites text so that bytes a terminal would act on come out as visible \xNN escapes. Printable
 * walks the view from the front: a plain ASCII byte is kept, a byte above DEL goes to
 * PrintableCharacter, which decodes one UTF-8 sequence, and whatever is refused costs one escaped
 * byte. PrintableLine wraps this for a line with its line feed. Quoted adds the quotes and escapes
 * nothing, so a caller that needs escapes applies Printable itself.
 */
#include "printable.h"

#include <cstdint>

namespace platform {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
// Code points below this are C1 control characters once past ASCII.
constexpr uint32_t kFirstPrintableBeyondAscii = 0xA0;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateEnd = 0xE000;
constexpr uint32_t kLastCodePoint = 0x10FFFF;
constexpr char kHexDigits[] = "0123456789abcdef";

struct Lead {
  unsigned char mask;
  unsigned char value;
  size_t length;
  uint32_t smallest;  // shorter forms are overlong
};

constexpr Lead kLeads[] = {
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};

// The length of the printable UTF-8 character at the start of `text`, or 0.
size_t PrintableCharacter(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  for (const Lead& form : kLeads) {
    if ((lead & form.mask) != form.value) continue;
    if (text.size() < form.length) return 0;
    // Drops the length marker from the lead and keeps its payload: for C3 A9, 0xC3 & 0x1F is 3,
    // then (3 << 6) | 0x29 gives 0xE9, which is past 0xA0, so the length 2 is returned.
    uint32_t cp = lead & static_cast<unsigned char>(~form.mask);
    for (size_t i = 1; i < form.length; ++i) {
      const auto next = static_cast<unsigned char>(text[i]);
      if ((next & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (next & 0x3F);
    }
    const bool valid = cp >= form.smallest && cp <= kLastCodePoint && (cp < kSurrogateFirst || cp >= kSurrogateEnd);
    return valid && cp >= kFirstPrintableBeyondAscii ? form.length : 0;
  }
  return 0;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    size_t keep = byte >= kFirstPrintable && byte < kDelete ? 1 : 0;
    if (byte > kDelete) keep = PrintableCharacter(text);
    if (keep > 0) {
      out.append(text.substr(0, keep));
      text.remove_prefix(keep);
      continue;
    }
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
    // One byte goes, not the whole sequence, so the bytes after a broken lead are judged afresh:
    // C3 41 becomes \xc3A.
    text.remove_prefix(1);
  }
  return out;
}

std::string PrintableLine(std::string_view line) {
  const bool ended = line.ends_with('\n');
  if (ended) line.remove_suffix(1);
  std::string out = Printable(line);
  if (ended) out += '\n';
  return out;
}

std::string Quoted(std::string_view text) {
  // Appended in place: GCC 12 at -O3 takes `"\"" + std::string(text)` for an overlapping copy (-Wrestrict).
  std::string quoted;
  quoted.reserve(text.size() + 2);
  return quoted.append(1, '"').append(text).append(1, '"');
}

}  // namespace platform
