// Text from files and settings, made safe to print: a line on a terminal or in
// a journal must not carry control bytes that the reader's terminal obeys.
#ifndef KRT_PLATFORM_POSIX_PRINTABLE_H
#define KRT_PLATFORM_POSIX_PRINTABLE_H

#include <string>
#include <string_view>

namespace platform {

// `text` with every byte that is not printable shown as \xNN: control bytes,
// DEL, and bytes that are not part of a printable UTF-8 character.
std::string Printable(std::string_view text);

// The same for a line: a final line feed is kept as it is.
std::string PrintableLine(std::string_view line);

// `text` in double quotes, as a line shows a name or a token.
std::string Quoted(std::string_view text);

}  // namespace platform

#endif
