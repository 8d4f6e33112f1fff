#ifndef KIT_REGEX_DETAIL_REGEXENGINE_H
#define KIT_REGEX_DETAIL_REGEXENGINE_H

#include "kit/support/Status.h"

// The platform's POSIX extended regular-expression engine, one implementation per platform
// (RegexEngine_posix.cpp on regcomp/regexec, RegexEngine_windows.cpp on std::regex). Only
// StringMatcher uses it.
namespace kit::kit_private::platform {

// A compiled expression; its contents belong to the platform file.
struct CompiledRegex;

// Compiles the expression with the POSIX extended syntax and no other option (case-sensitive,
// '.' matches a newline too). Success sets *outRegex, which FreeRegex must release later;
// "Out of Memory" when the engine ran out of memory, "Bad Argument" when it refuses the
// expression. *outRegex is left untouched on failure. Logs nothing.
Status CompileRegex(const char* expression, CompiledRegex** outRegex);

// True when the expression occurs anywhere in the zero-terminated text. An engine failure during
// the search is not a match.
bool RegexMatches(const CompiledRegex& regex, const char* text);

void FreeRegex(CompiledRegex* regex);

}  // namespace kit::kit_private::platform

#endif
