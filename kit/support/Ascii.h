#ifndef KIT_SUPPORT_ASCII_H
#define KIT_SUPPORT_ASCII_H

namespace kit {

// True for '0'..'9' only: unlike std::isdigit it ignores the locale and takes any char
// (negative ones included) without undefined behaviour.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace kit

#endif
