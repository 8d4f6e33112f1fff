#include <cstring>
#include <exception>
#include <new>
#include <regex>
#include <string>

#include "kit/regex/detail/RegexEngine.h"

namespace kit::kit_private::platform {

struct CompiledRegex {
  std::regex expression;
};

namespace {

// libstdc++'s default matcher recurses once per text character, so a long text from a peer could
// exhaust the stack; its polynomial matcher keeps the stack flat (POSIX extended expressions have
// no back-references, which it cannot do).
#if defined(__GLIBCXX__)
constexpr std::regex::flag_type kEngineFlags =
    std::regex::extended | std::regex_constants::__polynomial;
#else
constexpr std::regex::flag_type kEngineFlags = std::regex::extended;
#endif

// The characters that a backslash must keep escaped outside a bracket expression.
constexpr const char* kOperatorCharacters = ".[\\()*+?{|^$";

// Copies a bracket expression from its '[' up to and including its closing ']' (or to the end of
// an unterminated one, which the engine then refuses); returns the position after it.
const char* CopyBracketExpression(const char* p, std::string& out) {
  out += *p++;
  if (*p == '^') out += *p++;
  if (*p == ']') out += *p++;  // a ']' right at the start is a member, not the end
  while (*p != '\0') {
    if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
      // "[:alpha:]", "[.a.]" and "[=a=]" may hold a ']' of their own.
      const char delimiter = p[1];
      out.append(p, 2);
      p += 2;
      while (*p != '\0' && !(*p == delimiter && p[1] == ']')) out += *p++;
      if (*p == '\0') return p;
      out.append(p, 2);
      p += 2;
      continue;
    }
    if (*p == ']') {
      out += *p++;
      return p;
    }
    out += *p++;
  }
  return p;
}

// The POSIX engines read a backslash before an ordinary character as that character, while
// libstdc++ refuses it in strict mode; dropping such backslashes outside bracket expressions
// (where a backslash is an ordinary character anyway) makes both platforms accept and match the
// same expressions.
std::string AdaptEscapes(const char* expression) {
  std::string adapted;
  const char* p = expression;
  while (*p != '\0') {
    if (*p == '\\') {
      if (p[1] == '\0') {
        adapted += '\\';  // kept, so that the engine refuses the dangling backslash
        break;
      }
      if (std::strchr(kOperatorCharacters, p[1]) != nullptr) adapted += '\\';
      adapted += p[1];
      p += 2;
    } else if (*p == '[') {
      p = CopyBracketExpression(p, adapted);
    } else {
      adapted += *p++;
    }
  }
  return adapted;
}

}  // namespace

// std::regex reports failures only by exceptions; they are caught here so that none leaves the
// kit.
Status CompileRegex(const char* expression, CompiledRegex** outRegex) {
  CompiledRegex* compiled = new (std::nothrow) CompiledRegex;
  if (compiled == nullptr) return OutOfMemory;
  Status result = StatusOK;
  try {
    compiled->expression.assign(AdaptEscapes(expression), kEngineFlags);
  } catch (const std::regex_error& error) {
    result = error.code() == std::regex_constants::error_space ? OutOfMemory : BadArgument;
  } catch (const std::bad_alloc&) {
    result = OutOfMemory;
  } catch (const std::exception&) {
    result = BadArgument;
  }
  if (result.IsError()) {
    delete compiled;
    return result;
  }
  *outRegex = compiled;
  return StatusOK;
}

bool RegexMatches(const CompiledRegex& regex, const char* text) {
  try {
    return std::regex_search(text, regex.expression);
  } catch (const std::exception&) {
    return false;  // error_complexity, error_stack or no memory: not a match
  }
}

void FreeRegex(CompiledRegex* regex) { delete regex; }

}  // namespace kit::kit_private::platform
