#include <regex.h>

#include <new>

#include "kit/regex/detail/RegexEngine.h"

namespace kit::kit_private::platform {

struct CompiledRegex {
  regex_t expression;
};

Status CompileRegex(const char* expression, CompiledRegex** outRegex) {
  CompiledRegex* compiled = new (std::nothrow) CompiledRegex;
  if (compiled == nullptr) return OutOfMemory;
  const int result = regcomp(&compiled->expression, expression, REG_EXTENDED);
  if (result != 0) {
    // A failed regcomp leaves nothing that regfree could release.
    delete compiled;
    return result == REG_ESPACE ? OutOfMemory : BadArgument;
  }
  *outRegex = compiled;
  return StatusOK;
}

bool RegexMatches(const CompiledRegex& regex, const char* text) {
  // Only 0 is a match: REG_ESPACE and the like must not pass for one.
  return regexec(&regex.expression, text, 0, nullptr, 0) == 0;
}

void FreeRegex(CompiledRegex* regex) {
  if (regex == nullptr) return;
  regfree(&regex->expression);
  delete regex;
}

}  // namespace kit::kit_private::platform
