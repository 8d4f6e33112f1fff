#ifndef KIT_REGEX_DETAIL_REGEXENGINE_H
#define KIT_REGEX_DETAIL_REGEXENGINE_H

#include "kit/support/Status.h"

// The kit's own POSIX extended regular-expression engine, the same on every platform. Patterns
// come from peers, so it is built to stay bounded whatever they say: a compiled expression has at
// most a few thousand instructions, matching simulates all its threads at once (time linear in
// the text, memory fixed at compile time, no recursion), and back-references, which no engine can
// match in bounded time, are refused. Only StringMatcher uses it.
namespace kit::kit_private::platform {

// A compiled expression; its contents belong to the platform file.
struct CompiledRegex;

// Compiles the expression with the POSIX extended syntax and no other option (case-sensitive,
// bytes compared as they are, '.' matches a newline too, '^' and '$' match only at the text's
// ends, a backslash makes any following character other than a digit literal). Success sets
// *outRegex, which FreeRegex must release later; "Out of Memory" when memory ran out (with the
// kit's out-of-memory line, logged here); "Bad Argument" for a malformed expression, a
// back-reference ("\\1"), a repetition bound above 255, groups and repetitions nested deeper than
// 32, a text above 16 KiB or a program that would grow beyond its limit (not logged: the caller
// knows what the pattern was for). *outRegex is left untouched on failure.
Status CompileRegex(const char* expression, CompiledRegex** outRegex);

// True when the expression occurs anywhere in the zero-terminated text. One thread at a time
// matches with a given compiled expression (it holds the working memory).
bool RegexMatches(const CompiledRegex& regex, const char* text);

void FreeRegex(CompiledRegex* regex);

}  // namespace kit::kit_private::platform

#endif
