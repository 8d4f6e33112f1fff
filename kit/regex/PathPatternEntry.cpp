/*
 * Renders an entry's clause list and filter address as diagnostic text, leaving out whichever part
 * is absent.
 */
#include "kit/regex/PathPatternEntry.h"

namespace kit {

String PathPatternEntry::ToString() const {
  String text;
  if (clauses_) text = "Parser=[" + clauses_->ToString() + "]";
  if (filter_) {
    text += String::Format("%sfilter=%p", text.HasChars() ? " " : "",
                           static_cast<const void*>(filter_.get()));
  }
  return text;
}

}  // namespace kit
