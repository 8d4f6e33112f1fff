#include "kit/regex/detail/RegexEngine.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kit/support/Ascii.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace kit::kit_private::platform {

namespace {

// Patterns come from peers, so every cost of an expression is bounded before any work is done:
// its text, how deep its groups and repetitions nest (the parser and the compiler recurse once
// per level), and the size of the program it compiles to (counted repetitions copy their
// operand, so "(a{1,255}){1,255}" would otherwise ask for 65,025 copies). Matching costs at most
// program size times text length steps, with memory fixed at compile time.
constexpr uint32_t kMaxExpressionLength = 16 * 1024;
constexpr uint32_t kMaxNestingDepth = 32;
constexpr uint32_t kMaxProgramSize = 4096;
// The largest bound of a counted repetition, as POSIX's RE_DUP_MAX minimum.
constexpr uint32_t kMaxRepeatCount = 255;
constexpr uint32_t kUnbounded = 0xFFFFFFFF;

using CharSet = std::bitset<256>;

enum class Op : uint8_t { Char, AnyChar, Set, TextStart, TextEnd, Split, Jump, Match };

struct Instruction {
  Op op;
  uint8_t ch;       // Char
  uint32_t target;  // Split (first way), Jump
  uint32_t other;   // Split (second way); Set: index of the set
};

struct Node {
  enum class Kind : uint8_t { Char, AnyChar, Set, TextStart, TextEnd, Concat, Alternate, Repeat };
  Kind kind = Kind::Concat;
  uint8_t ch = 0;
  uint32_t set = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  std::vector<uint32_t> children;
};

// The POSIX character classes of the C locale, on byte values.
bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(int c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(int c) { return IsUpper(c) || IsLower(c); }
bool IsDigit(int c) { return IsAsciiDigit(static_cast<char>(c)); }
bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }
bool IsXDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsBlank(int c) { return c == ' ' || c == '\t'; }
bool IsGraph(int c) { return c > ' ' && c < 0x7F; }
bool IsPrint(int c) { return c >= ' ' && c < 0x7F; }
bool IsPunct(int c) { return IsGraph(c) && !IsAlnum(c); }
bool IsCntrl(int c) { return c < ' ' || c == 0x7F; }

// Reads a POSIX extended expression into a tree: literals, '.', bracket expressions (ranges,
// negation, [:class:], [.c.], [=c=]), '^' and '$' (at the text's ends only), groups, '|', and
// '*', '+', '?', '{n}', '{n,}', '{n,m}', '{,m}'. A backslash makes the next character literal;
// a backslash before a digit (a back-reference) is refused, as are repetitions without an
// operand, unbalanced groups and malformed brackets or bounds.
class Parser {
 public:
  Parser(const char* text, std::vector<Node>& nodes, std::vector<CharSet>& sets)
      : p_(text), nodes_(nodes), sets_(sets) {}

  bool Parse(uint32_t& root) {
    if (!ParseAlternation(0, root)) return false;
    return *p_ == '\0';
  }

 private:
  uint32_t Add(Node::Kind kind) {
    nodes_.emplace_back();
    nodes_.back().kind = kind;
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  bool ParseAlternation(uint32_t depth, uint32_t& out) {
    uint32_t branch = 0;
    if (!ParseConcatenation(depth, branch)) return false;
    if (*p_ != '|') {
      out = branch;
      return true;
    }
    const uint32_t alternation = Add(Node::Kind::Alternate);
    nodes_[alternation].children.push_back(branch);
    while (*p_ == '|') {
      ++p_;
      if (!ParseConcatenation(depth, branch)) return false;
      nodes_[alternation].children.push_back(branch);
    }
    out = alternation;
    return true;
  }

  bool ParseConcatenation(uint32_t depth, uint32_t& out) {
    const uint32_t concatenation = Add(Node::Kind::Concat);
    while (*p_ != '\0' && *p_ != '|' && !(*p_ == ')' && depth > 0)) {
      uint32_t piece = 0;
      if (!ParsePiece(depth, piece)) return false;
      nodes_[concatenation].children.push_back(piece);
    }
    out = concatenation;
    return true;
  }

  bool ParsePiece(uint32_t depth, uint32_t& out) {
    uint32_t atom = 0;
    bool repeatable = true;
    if (!ParseAtom(depth, atom, repeatable)) return false;
    while (*p_ == '*' || *p_ == '+' || *p_ == '?' || *p_ == '{') {
      if (!repeatable || ++depth > kMaxNestingDepth) return false;
      uint32_t min = 0;
      uint32_t max = kUnbounded;
      const char op = *p_++;
      if (op == '+') {
        min = 1;
      } else if (op == '?') {
        max = 1;
      } else if (op == '{' && !ParseBounds(min, max)) {
        return false;
      }
      const uint32_t repeat = Add(Node::Kind::Repeat);
      nodes_[repeat].min = min;
      nodes_[repeat].max = max;
      nodes_[repeat].children.push_back(atom);
      atom = repeat;
    }
    out = atom;
    return true;
  }

  bool ParseNumber(uint32_t& value) {
    if (!IsAsciiDigit(*p_)) return false;
    value = 0;
    while (IsAsciiDigit(*p_)) {
      value = value * 10 + static_cast<uint32_t>(*p_++ - '0');
      if (value > kMaxRepeatCount) return false;
    }
    return true;
  }

  // After '{': "n}", "n,}", "n,m}" or ",m}".
  bool ParseBounds(uint32_t& min, uint32_t& max) {
    min = 0;
    if (*p_ != ',' && !ParseNumber(min)) return false;
    max = min;
    if (*p_ == ',') {
      ++p_;
      max = kUnbounded;
      if (*p_ != '}' && !ParseNumber(max)) return false;
    }
    if (*p_ != '}' || min > max) return false;
    ++p_;
    return true;
  }

  bool ParseAtom(uint32_t depth, uint32_t& out, bool& repeatable) {
    const char c = *p_;
    switch (c) {
      case '*':
      case '+':
      case '?':
      case '{':
        return false;  // a repetition of nothing
      case '(': {
        if (depth + 1 > kMaxNestingDepth) return false;
        ++p_;
        if (!ParseAlternation(depth + 1, out)) return false;
        if (*p_ != ')') return false;
        ++p_;
        return true;
      }
      case '.':
        ++p_;
        out = Add(Node::Kind::AnyChar);
        return true;
      case '^':
      case '$':
        ++p_;
        out = Add(c == '^' ? Node::Kind::TextStart : Node::Kind::TextEnd);
        repeatable = false;
        return true;
      case '[':
        ++p_;
        return ParseBracket(out);
      case '\\':
        ++p_;
        if (*p_ == '\0') return false;
        if (IsAsciiDigit(*p_)) return false;  // back-references are not supported
        return Literal(*p_++, out);
      default:
        ++p_;
        return Literal(c, out);
    }
  }

  bool Literal(char c, uint32_t& out) {
    out = Add(Node::Kind::Char);
    nodes_[out].ch = static_cast<uint8_t>(c);
    return true;
  }

  static bool AddClass(const char* name, size_t length, CharSet& set) {
    struct NamedClass {
      const char* name;
      bool (*contains)(int);
    };
    static const NamedClass kClasses[] = {
        {"alpha", IsAlpha}, {"digit", IsDigit}, {"alnum", IsAlnum}, {"upper", IsUpper},
        {"lower", IsLower}, {"space", IsSpace}, {"blank", IsBlank}, {"punct", IsPunct},
        {"print", IsPrint}, {"graph", IsGraph}, {"cntrl", IsCntrl}, {"xdigit", IsXDigit},
    };
    for (const NamedClass& named : kClasses) {
      if (std::strlen(named.name) != length || std::strncmp(named.name, name, length) != 0) continue;
      for (int c = 0; c < 256; ++c) {
        if (named.contains(c)) set.set(static_cast<size_t>(c));
      }
      return true;
    }
    return false;
  }

  // One element of a bracket expression: a character, "[.c.]" or "[=c=]" (one character each),
  // or "[:name:]" (isClass set, added to the set directly).
  bool ParseBracketElement(uint8_t& ch, bool& isClass, CharSet& set) {
    isClass = false;
    if (p_[0] == '[' && (p_[1] == ':' || p_[1] == '.' || p_[1] == '=')) {
      const char delimiter = p_[1];
      const char* begin = p_ + 2;
      const char* end = begin;
      while (*end != '\0' && !(end[0] == delimiter && end[1] == ']')) ++end;
      if (*end == '\0') return false;
      p_ = end + 2;
      if (delimiter == ':') {
        isClass = true;
        return AddClass(begin, static_cast<size_t>(end - begin), set);
      }
      if (end - begin != 1) return false;  // multi-character collating elements: none here
      ch = static_cast<uint8_t>(*begin);
      return true;
    }
    if (*p_ == '\0') return false;
    ch = static_cast<uint8_t>(*p_++);
    return true;
  }

  // After '['. A ']' first (after an optional '^') is a member; '-' first or last is a member.
  bool ParseBracket(uint32_t& out) {
    CharSet set;
    const bool negated = (*p_ == '^');
    if (negated) ++p_;
    bool first = true;
    while (first || *p_ != ']') {
      if (*p_ == '\0') return false;
      first = false;
      uint8_t low = 0;
      bool isClass = false;
      if (!ParseBracketElement(low, isClass, set)) return false;
      if (isClass) continue;
      if (p_[0] == '-' && p_[1] != ']' && p_[1] != '\0') {
        ++p_;
        uint8_t high = 0;
        if (!ParseBracketElement(high, isClass, set) || isClass || high < low) return false;
        for (uint32_t c = low; c <= high; ++c) set.set(c);
      } else {
        set.set(low);
      }
    }
    ++p_;
    if (negated) set.flip();
    sets_.push_back(set);
    out = Add(Node::Kind::Set);
    nodes_[out].set = static_cast<uint32_t>(sets_.size() - 1);
    return true;
  }

  const char* p_;
  std::vector<Node>& nodes_;
  std::vector<CharSet>& sets_;
};

uint64_t Capped(uint64_t value) { return std::min<uint64_t>(value, kMaxProgramSize + 1ULL); }

// The number of instructions Emit writes for the node, capped just above the limit.
uint64_t ProgramSize(const std::vector<Node>& nodes, uint32_t index) {
  const Node& node = nodes[index];
  switch (node.kind) {
    case Node::Kind::Concat:
    case Node::Kind::Alternate: {
      uint64_t size = 0;
      for (uint32_t child : node.children) size = Capped(size + ProgramSize(nodes, child));
      if (node.kind == Node::Kind::Alternate) size = Capped(size + 2 * (node.children.size() - 1));
      return size;
    }
    case Node::Kind::Repeat: {
      const uint64_t operand = ProgramSize(nodes, node.children[0]);
      if (node.max == kUnbounded) {
        return node.min == 0 ? Capped(operand + 2) : Capped(operand * node.min + 1);
      }
      return Capped(operand * node.min + (operand + 1) * (node.max - node.min));
    }
    default:
      return 1;
  }
}

}  // namespace

struct CompiledRegex {
  std::vector<Instruction> program;
  std::vector<CharSet> sets;
  // Match's working memory, sized at compile time: two sparse sets of program positions (the
  // threads at this and at the next character) and the stack of the closure walk.
  struct ThreadSet {
    std::vector<uint32_t> dense;
    std::vector<uint32_t> sparse;
    uint32_t count = 0;
    bool Contains(uint32_t pc) const { return sparse[pc] < count && dense[sparse[pc]] == pc; }
    void Insert(uint32_t pc) {
      sparse[pc] = count;
      dense[count++] = pc;
    }
  };
  mutable ThreadSet current;
  mutable ThreadSet next;
  mutable std::vector<uint32_t> stack;

  uint32_t Emit(const std::vector<Node>& nodes, uint32_t index);
  uint32_t Append(Op op, uint32_t target = 0, uint32_t other = 0, uint8_t ch = 0) {
    program.push_back(Instruction{op, ch, target, other});
    return static_cast<uint32_t>(program.size() - 1);
  }
  uint32_t Here() const { return static_cast<uint32_t>(program.size()); }
  // Adds pc and every position reachable from it without reading a character; true when that
  // reaches the end of the expression.
  bool AddThread(ThreadSet& set, uint32_t pc, bool atTextStart, bool atTextEnd) const;
};

uint32_t CompiledRegex::Emit(const std::vector<Node>& nodes, uint32_t index) {
  const Node& node = nodes[index];
  const uint32_t start = Here();
  switch (node.kind) {
    case Node::Kind::Char:
      Append(Op::Char, 0, 0, node.ch);
      break;
    case Node::Kind::AnyChar:
      Append(Op::AnyChar);
      break;
    case Node::Kind::Set:
      Append(Op::Set, 0, node.set);
      break;
    case Node::Kind::TextStart:
      Append(Op::TextStart);
      break;
    case Node::Kind::TextEnd:
      Append(Op::TextEnd);
      break;
    case Node::Kind::Concat:
      for (uint32_t child : node.children) Emit(nodes, child);
      break;
    case Node::Kind::Alternate: {
      std::vector<uint32_t> jumpsToEnd;
      for (size_t i = 0; i + 1 < node.children.size(); ++i) {
        const uint32_t split = Append(Op::Split);
        program[split].target = Here();
        Emit(nodes, node.children[i]);
        jumpsToEnd.push_back(Append(Op::Jump));
        program[split].other = Here();
      }
      Emit(nodes, node.children.back());
      for (uint32_t jump : jumpsToEnd) program[jump].target = Here();
      break;
    }
    case Node::Kind::Repeat: {
      const uint32_t operand = node.children[0];
      if (node.max == kUnbounded && node.min == 0) {
        const uint32_t split = Append(Op::Split);
        program[split].target = Here();
        Emit(nodes, operand);
        Append(Op::Jump, split);
        program[split].other = Here();
        break;
      }
      for (uint32_t i = 1; i < node.min; ++i) Emit(nodes, operand);
      if (node.max == kUnbounded) {
        const uint32_t last = Emit(nodes, operand);
        const uint32_t split = Append(Op::Split, last);
        program[split].other = Here();
        break;
      }
      if (node.min > 0) Emit(nodes, operand);
      for (uint32_t i = node.min; i < node.max; ++i) {
        const uint32_t split = Append(Op::Split);
        program[split].target = Here();
        Emit(nodes, operand);
        program[split].other = Here();
      }
      break;
    }
  }
  return start;
}

bool CompiledRegex::AddThread(ThreadSet& set, uint32_t pc, bool atTextStart,
                              bool atTextEnd) const {
  size_t depth = 0;
  stack[depth++] = pc;
  while (depth > 0) {
    const uint32_t at = stack[--depth];
    if (set.Contains(at)) continue;
    set.Insert(at);
    const Instruction& instruction = program[at];
    switch (instruction.op) {
      case Op::Match:
        return true;
      case Op::Jump:
        stack[depth++] = instruction.target;
        break;
      case Op::Split:
        stack[depth++] = instruction.other;
        stack[depth++] = instruction.target;
        break;
      case Op::TextStart:
        if (atTextStart) stack[depth++] = at + 1;
        break;
      case Op::TextEnd:
        if (atTextEnd) stack[depth++] = at + 1;
        break;
      default:
        break;  // reads a character: waits in the set for the next step
    }
  }
  return false;
}

Status CompileRegex(const char* expression, CompiledRegex** outRegex) {
  if (expression == nullptr || std::strlen(expression) > kMaxExpressionLength) return BadArgument;
  std::unique_ptr<CompiledRegex> compiled = KIT_NEW_UNIQUE(CompiledRegex)();
  if (!compiled) return OutOfMemory;  // logged where it was asked for
  Status result = StatusOK;
  // The containers report exhausted memory by exception; none leaves the kit.
  try {
    std::vector<Node> nodes;
    uint32_t root = 0;
    if (!Parser(expression, nodes, compiled->sets).Parse(root) ||
        ProgramSize(nodes, root) > kMaxProgramSize - 1) {
      result = BadArgument;
    } else {
      compiled->program.reserve(static_cast<size_t>(ProgramSize(nodes, root)) + 1);
      compiled->Emit(nodes, root);
      compiled->Append(Op::Match);
      const size_t size = compiled->program.size();
      for (CompiledRegex::ThreadSet* set : {&compiled->current, &compiled->next}) {
        set->dense.assign(size, 0);
        set->sparse.assign(size, 0);
      }
      // Every position is pushed at most once per way into it: at most two per instruction.
      compiled->stack.assign(2 * size + 1, 0);
    }
  } catch (const std::bad_alloc&) {
    KIT_WARN_OUT_OF_MEMORY();
    result = OutOfMemory;
  }
  if (result.IsError()) return result;
  *outRegex = compiled.release();
  return StatusOK;
}

// A simulation of all threads at once: each text character is looked at once, against at most
// every program position, so the time is linear in the text and nothing recurses.
// The working memory is the compiled expression's own: one thread at a time uses a matcher.
bool RegexMatches(const CompiledRegex& regex, const char* text) {
  regex.current.count = 0;
  for (size_t position = 0;; ++position) {
    const uint8_t ch = static_cast<uint8_t>(text[position]);
    const bool atEnd = (ch == 0);
    // A match may start at any position.
    if (regex.AddThread(regex.current, 0, position == 0, atEnd)) return true;
    if (atEnd) return false;
    regex.next.count = 0;
    for (uint32_t i = 0; i < regex.current.count; ++i) {
      const uint32_t pc = regex.current.dense[i];
      const Instruction& instruction = regex.program[pc];
      bool advances = false;
      switch (instruction.op) {
        case Op::Char:
          advances = (instruction.ch == ch);
          break;
        case Op::AnyChar:
          advances = true;
          break;
        case Op::Set:
          advances = regex.sets[instruction.other].test(ch);
          break;
        default:
          break;
      }
      const bool nextAtEnd = (text[position + 1] == '\0');
      if (advances && regex.AddThread(regex.next, pc + 1, false, nextAtEnd)) return true;
    }
    std::swap(regex.current, regex.next);
  }
}

void FreeRegex(CompiledRegex* regex) { delete regex; }

}  // namespace kit::kit_private::platform
