// Names compared without regard to case, as Windows compares device, key and
// value names: ASCII letters only.
#ifndef KRT_PLATFORM_POSIX_ASCII_CASE_H
#define KRT_PLATFORM_POSIX_ASCII_CASE_H

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

inline char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Fold(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), FoldChar);
  return out;
}

inline bool EqualsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldChar(x) == FoldChar(y); });
}

}  // namespace platform

#endif
