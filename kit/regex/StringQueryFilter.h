#ifndef KIT_REGEX_STRINGQUERYFILTER_H
#define KIT_REGEX_STRINGQUERYFILTER_H

#include <cstdint>
#include <memory>

#include "kit/regex/StringMatcher.h"
#include "kit/regex/ValueQueryFilter.h"
#include "kit/support/String.h"

namespace kit {

// Tests one string item s (item [index] of the TYPE_STRING field [field name]; the default value
// when there is none and one is set; else no match) against the filter's value v by the operator.
// Bytes compare unsigned; "folded" operators first map A-Z to a-z.
//    0 s == v         1 s < v          2 s > v          3 s <= v         4 s >= v
//    5 s != v         6 s starts with v                 7 s ends with v
//    8 s contains v (an empty s contains nothing)
//    9 v starts with s                 10 v ends with s
//   11 v contains s (an empty v contains nothing)
//   12-17 as 0-5 folded (12: same length, equal folded; 17: not 12)
//   18 s starts with v folded          19 s ends with v folded
//   20 s contains v folded (an empty s contains nothing)
//   21-23 as 9-11                      24 s matches v as a simple wildcard pattern
//   25 s matches v as a regular expression                26-255 never
// Operators 24 and 25 build their StringMatcher on the first test and keep it, so one filter is
// never evaluated on two threads at once.
//
// Archive, after the value filter's fields: "val" (TYPE_STRING: item 0 the value, item 1 the
// default when one is set; required) and "op" (TYPE_INT8; required).
class StringQueryFilter : public ValueQueryFilter {
 public:
  StringQueryFilter();
  ~StringQueryFilter() override;

  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_STRING; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  // The first failing add ends the save with its error.
  Status SaveToArchive(Message& archive) const override;
  // Fails with the lookup's error when "fn", item 0 of "val" or "op" is missing.
  Status SetFromArchive(const Message& archive) override;

 protected:
  // Whether s passes the operator test against the value.
  bool MatchesText(const String& s) const;

 private:
  bool MatchesPattern(const String& s, bool isSimple) const;

  String value_;
  uint8_t operator_ = 0;
  bool hasDefault_ = false;
  String defaultValue_;
  mutable std::unique_ptr<StringMatcher> pattern_;  // built on first use by operators 24 and 25
};

}  // namespace kit

#endif
