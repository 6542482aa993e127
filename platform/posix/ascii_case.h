// Names compared without regard to case, as Windows compares device, key and
// value names: ASCII letters only.
#ifndef KRT_PLATFORM_POSIX_ASCII_CASE_H
#define KRT_PLATFORM_POSIX_ASCII_CASE_H

#include <algorithm>
#include <cstddef>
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

// Orders names as their folded forms order, without making them.
struct FoldedLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t common = std::min(a.size(), b.size());
    // Equal bytes are equal folded: they are skipped at the speed of a plain compare.
    for (size_t i = 0; i < common; ++i) {
      i = static_cast<size_t>(std::mismatch(a.begin() + i, a.begin() + common, b.begin() + i).first - a.begin());
      if (i == common) break;
      const auto x = static_cast<unsigned char>(FoldChar(a[i]));
      const auto y = static_cast<unsigned char>(FoldChar(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Hashes and compares names as their folded forms, without making them.
struct FoldedHash {
  size_t operator()(std::string_view text) const {
    constexpr size_t kOffset = 14695981039346656037ull;  // FNV-1a
    constexpr size_t kPrime = 1099511628211ull;
    size_t hash = kOffset;
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(FoldChar(c))) * kPrime;
    return hash;
  }
};

struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const { return EqualsFolded(a, b); }
};

inline bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsFolded(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform

#endif
