/*
 * Evaluates a string filter. Matches picks the message's string item, or the default, and
 * MatchesText sends it by operator to byte-wise helpers. The helpers work on a length-counted
 * view, so embedded NULs take part in comparisons. The pattern operators build a StringMatcher on
 * first use and keep it. SaveToArchive and SetFromArchive keep the value and the default as items
 * 0 and 1 of one field, and loading drops the kept matcher.
 */
#include "kit/regex/StringQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"
#include "kit/regex/QueryFilterOperators.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace fields = query_filter_fields;
using namespace query_filter_operators;

namespace {

// A text in place: the characters of a String (which may hold NULs) and their count.
struct Text {
  // The length comes from the String rather than from scanning for a NUL; the view points into s
  // and is valid only while s lives unchanged.
  explicit Text(const String& s) : chars(s.Cstr()), length(s.Length()) {}
  const char* chars;
  uint32_t length;
};

uint8_t ByteAt(const Text& t, uint32_t i, bool fold) {
  const auto c = static_cast<uint8_t>(t.chars[i]);
  // Only ASCII A-Z fold, to a-z; bytes of 128 and up are compared unchanged.
  return (fold && c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// Compares count bytes of a, starting at aFrom, with the first count bytes of b; callers check
// beforehand that both ranges lie inside their texts.
bool EqualBytes(const Text& a, uint32_t aFrom, const Text& b, uint32_t count, bool fold) {
  for (uint32_t i = 0; i < count; ++i) {
    if (ByteAt(a, aFrom + i, fold) != ByteAt(b, i, fold)) return false;
  }
  return true;
}

// <0, 0 or >0 as a sorts before, with or after b; a prefix sorts before the longer text.
int CompareTexts(const Text& a, const Text& b, bool fold) {
  // Example: "ab" against "abc" finds the first two bytes equal, so the shorter length decides and
  // gives -1; folded, "ABC" against "abd" stops at 'c' < 'd'.
  const uint32_t common = a.length < b.length ? a.length : b.length;
  for (uint32_t i = 0; i < common; ++i) {
    const uint8_t x = ByteAt(a, i, fold);
    const uint8_t y = ByteAt(b, i, fold);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.length == b.length) return 0;
  return a.length < b.length ? -1 : 1;
}

bool StartsWith(const Text& text, const Text& prefix, bool fold) {
  return text.length >= prefix.length && EqualBytes(text, 0, prefix, prefix.length, fold);
}

bool EndsWith(const Text& text, const Text& suffix, bool fold) {
  // The length check runs first, so the subtraction never wraps.
  return text.length >= suffix.length &&
         EqualBytes(text, text.length - suffix.length, suffix, suffix.length, fold);
}

// An empty text contains nothing, not even the empty part.
bool Contains(const Text& text, const Text& part, bool fold) {
  // The length check also keeps the loop bound from wrapping. An empty part in a non-empty text
  // matches at offset 0, but against an empty text it gives false.
  if (text.length == 0 || part.length > text.length) return false;
  for (uint32_t from = 0; from <= text.length - part.length; ++from) {
    if (EqualBytes(text, from, part, part.length, fold)) return true;
  }
  return false;
}

bool CompareByOrder(uint8_t orderOperator, int order) {
  switch (orderOperator) {
    case OP_EQUAL: return order == 0;
    case OP_LESS: return order < 0;
    case OP_GREATER: return order > 0;
    case OP_LESS_OR_EQUAL: return order <= 0;
    case OP_GREATER_OR_EQUAL: return order >= 0;
    case OP_NOT_EQUAL: return order != 0;
    // An unknown order operator never matches.
    default: return false;
  }
}

}  // namespace

StringQueryFilter::StringQueryFilter() = default;
StringQueryFilter::~StringQueryFilter() = default;

bool StringQueryFilter::Matches(const ConstMessageRef& msg, const QueryFilterNode*) const {
  const String* s = nullptr;
  if (msg->FindString(GetFieldName(), GetIndex(), s).IsError()) {
    // When the lookup fails and no default is set, the filter fails rather than testing an empty
    // text.
    if (!hasDefault_) return false;
    s = &defaultValue_;
  }
  return MatchesText(*s);
}

bool StringQueryFilter::MatchesText(const String& sString) const {
  const Text s(sString);
  const Text v(value_);
  constexpr bool kFold = true;
  constexpr bool kExact = false;
  switch (operator_) {
    case OP_EQUAL:
    case OP_LESS:
    case OP_GREATER:
    case OP_LESS_OR_EQUAL:
    case OP_GREATER_OR_EQUAL:
    case OP_NOT_EQUAL:
      // Example: s "abc" and v "abd" compare as -1, so OP_LESS holds and OP_GREATER_OR_EQUAL does
      // not.
      return CompareByOrder(operator_, CompareTexts(s, v, kExact));
    case OP_STARTS_WITH: return StartsWith(s, v, kExact);
    case OP_ENDS_WITH: return EndsWith(s, v, kExact);
    case OP_CONTAINS: return Contains(s, v, kExact);
    case OP_IS_START_OF:
    case OP_IS_START_OF_CASE_SENSITIVE:
      // The roles swap here: s is the prefix, so s "ab" passes when the value is "abc".
      return StartsWith(v, s, kExact);
    case OP_IS_END_OF:
    case OP_IS_END_OF_CASE_SENSITIVE:
      return EndsWith(v, s, kExact);
    case OP_IS_PART_OF:
    case OP_IS_PART_OF_CASE_SENSITIVE:
      return Contains(v, s, kExact);
    case OP_EQUAL_FOLDED:
    case OP_LESS_FOLDED:
    case OP_GREATER_FOLDED:
    case OP_LESS_OR_EQUAL_FOLDED:
    case OP_GREATER_OR_EQUAL_FOLDED:
    case OP_NOT_EQUAL_FOLDED:
      // Folded codes sit 12 above their exact ones, so the subtraction reuses CompareByOrder: 14
      // (greater, folded) minus 12 is 2, OP_GREATER.
      return CompareByOrder(static_cast<uint8_t>(operator_ - OP_EQUAL_FOLDED),
                            CompareTexts(s, v, kFold));
    case OP_STARTS_WITH_FOLDED: return StartsWith(s, v, kFold);
    case OP_ENDS_WITH_FOLDED: return EndsWith(s, v, kFold);
    case OP_CONTAINS_FOLDED: return Contains(s, v, kFold);
    // The value is the pattern, and s is the text tested.
    case OP_SIMPLE_PATTERN: return MatchesPattern(sString, true);
    case OP_REGULAR_EXPRESSION: return MatchesPattern(sString, false);
    default: return false;
  }
}

bool StringQueryFilter::MatchesPattern(const String& s, bool isSimple) const {
  // The matcher is built from the value once and then kept. operator_ only changes in
  // SetFromArchive, which also drops the matcher, so the kept kind (simple or full) stays right.
  if (!pattern_) {
    // A pattern the engine refuses still gives a matcher (one that matches nothing).
    pattern_ = KIT_NEW_UNIQUE(StringMatcher)(value_, isSimple);
    // Out of memory: no match now, and the next test tries again.
    if (!pattern_) return false;
  }
  // Match receives only a C string, so it sees s up to its first NUL.
  return pattern_->Match(s.Cstr());
}

Status StringQueryFilter::SaveToArchive(Message& archive) const {
  Status status = ValueQueryFilter::SaveToArchive(archive);
  // The value must be item 0 and the default item 1 of the same field, since SetFromArchive reads
  // them by those indices.
  if (status.IsOK()) status = archive.AddString(fields::kValue, value_);
  if (status.IsOK() && hasDefault_) status = archive.AddString(fields::kValue, defaultValue_);
  // The operator is stored as int8 and cast back to uint8 on load, so every code 0-255 survives:
  // 200 goes out as -56 and returns as 200.
  if (status.IsOK()) status = archive.AddInt8(fields::kOperator, static_cast<int8_t>(operator_));
  return status;
}

Status StringQueryFilter::SetFromArchive(const Message& archive) {
  // Drops the kept matcher, so the next pattern test compiles the new value.
  pattern_.reset();
  defaultValue_.Clear();
  // Read before the base fields, so the default is taken even when a later step fails; a missing
  // item 1 means no default.
  hasDefault_ = archive.FindString(fields::kValue, 1, defaultValue_).IsOK();

  const Status base = ValueQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  const Status valueStatus = archive.FindString(fields::kValue, 0, value_);
  if (valueStatus.IsError()) return valueStatus;
  int8_t op = 0;
  const Status opStatus = archive.FindInt8(fields::kOperator, 0, op);
  if (opStatus.IsError()) return opStatus;
  operator_ = static_cast<uint8_t>(op);
  return StatusOK;
}

}  // namespace kit
