// Text formatting by the rules of wvsprintfA: %c, %d, %i, %u, %x, %X, %s with
// the flags '-', '0' and '#', a width, a precision and the size prefixes 'l'
// and 'h'. Numbers are 32 bits, as on Windows; there are no floats.
#include <cstring>

#include "win32_api.h"

namespace {

// wvsprintfA never writes more than this, terminator included.
constexpr size_t kOutputLimit = 1024;
constexpr char kNullText[] = "(null)";

// One conversion as the format spells it. A precision of -1 means none was given, which differs
// from 0: "%s" prints the whole text, "%.0s" nothing of it.
struct Conversion {
  bool left = false;
  bool zero = false;
  bool prefix = false;
  bool half = false;
  size_t width = 0;
  int precision = -1;
  char type = 0;
};

class Output {
 public:
  explicit Output(char* out) : out_(out) {}
  void Put(char c) {
    // Characters past the 1023rd are dropped silently, which keeps the last of the 1024 bytes for
    // the terminator that Finish writes.
    if (used_ + 1 < kOutputLimit) out_[used_++] = c;
  }
  void Repeat(char c, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(c);
  }
  void Field(const Conversion& conv, const char* text, size_t length, const char* sign_or_prefix) {
    const size_t head = std::strlen(sign_or_prefix);
    // The sign or prefix counts toward the width. The comparison comes first because the unsigned
    // subtraction would wrap for a text wider than its field.
    const size_t pad = conv.width > length + head ? conv.width - length - head : 0;
    if (!conv.left && !conv.zero) Repeat(' ', pad);
    for (size_t i = 0; i < head; ++i) Put(sign_or_prefix[i]);
    // Zeros go behind the sign and blanks before it: -42 comes out as "-0042" for "%05d" and as "
    // -42" for "%5d".
    if (!conv.left && conv.zero) Repeat('0', pad);
    for (size_t i = 0; i < length; ++i) Put(text[i]);
    if (conv.left) Repeat(' ', pad);
  }
  int Finish() {
    out_[used_] = '\0';
    return static_cast<int>(used_);
  }

 private:
  char* out_;
  size_t used_ = 0;
};

const char* ParseSpec(const char* p, Conversion* conv) {
  for (;; ++p) {
    if (*p == '-') conv->left = true;
    else if (*p == '0') conv->zero = true;
    else if (*p == '#') conv->prefix = true;
    else break;
  }
  while (*p >= '0' && *p <= '9') conv->width = conv->width * 10 + static_cast<size_t>(*p++ - '0');
  if (*p == '.') {
    conv->precision = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) conv->precision = conv->precision * 10 + (*p - '0');
  }
  if (*p == 'l') ++p;
  else if (*p == 'h') conv->half = true, ++p;
  conv->type = *p;
  // At the end of the format the pointer stays on the terminator, so that the loop in wvsprintfA
  // stops there.
  return *p ? p + 1 : p;
}

void Number(Output& out, const Conversion& conv, va_list& args) {
  char digits[16];
  size_t n = 0;
  const char* head = "";
  uint32_t value = va_arg(args, uint32_t);
  if (conv.half) value &= 0xFFFFu;
  const bool hex = conv.type == 'x' || conv.type == 'X';
  if ((conv.type == 'd' || conv.type == 'i')) {
    int32_t signed_value = conv.half ? static_cast<int16_t>(value) : static_cast<int32_t>(value);
    if (signed_value < 0) {
      head = "-";
      // Unsigned negation also holds for the lowest int32_t. For "%hd" of 0xFFFF it gives
      // 0xFFFF0001, and the mask below leaves the 1 of "-1".
      value = 0u - value;
      if (conv.half) value &= 0xFFFFu;
    }
  }
  const char* alphabet = conv.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const uint32_t base = hex ? 16 : 10;
  // Digits come out lowest first and are turned round below; the body runs once even for 0, which
  // prints "0".
  do {
    digits[n++] = alphabet[value % base];
    value /= base;
  } while (value != 0);
  if (hex && conv.prefix) head = conv.type == 'X' ? "0X" : "0x";
  char text[48];
  size_t length = 0;
  // Precision is a least number of digits: "%.5d" of 42 puts three zeros first. At most 32 zeros
  // and 10 digits fit in text.
  for (int i = static_cast<int>(n); i < conv.precision && length < 32; ++i) text[length++] = '0';
  while (n > 0) text[length++] = digits[--n];
  out.Field(conv, text, length, head);
}

void Text(Output& out, const Conversion& conv, va_list& args) {
  const char* text = va_arg(args, const char*);
  if (text == nullptr) text = kNullText;
  size_t length = 0;
  while (text[length] != '\0' && (conv.precision < 0 || length < static_cast<size_t>(conv.precision))) ++length;
  out.Field(conv, text, length, "");
}

}  // namespace

int WINAPI wvsprintfA(LPSTR lpOutput, LPCSTR lpFmt, va_list arglist) {
  if (lpOutput == nullptr) return -1;
  Output out(lpOutput);
  if (lpFmt == nullptr) return out.Finish();
  va_list args;
  // Number and Text take a va_list by reference to advance it; a parameter may have decayed to a
  // pointer, which would not bind.
  va_copy(args, arglist);
  for (const char* p = lpFmt; *p != '\0';) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    Conversion conv;
    p = ParseSpec(p + 1, &conv);
    switch (conv.type) {
      case 'd': case 'i': case 'u': case 'x': case 'X': Number(out, conv, args); break;
      case 's': case 'S': Text(out, conv, args); break;
      case 'c': case 'C': {
        char c = static_cast<char>(va_arg(args, int));
        out.Field(conv, &c, 1, "");
        break;
      }
      case '\0': break;
      default: out.Put(conv.type); break;  // "%%" and unknown types copy the character
    }
  }
  va_end(args);
  return out.Finish();
}
