#ifndef KIT_REGEX_ARCHIVABLE_H
#define KIT_REGEX_ARCHIVABLE_H

#include "kit/message/Message.h"
#include "kit/support/Status.h"

namespace kit {

// An object that saves its settings into an archive Message and restores them from one, so that
// it can travel to a peer and be rebuilt there.
class Archivable {
 public:
  virtual ~Archivable() = default;

  // Adds the object's fields to archive (never replacing fields already there) and sets its
  // what code.
  virtual Status SaveToArchive(Message& archive) const = 0;

  // Replaces the object's settings with those of archive. After a failure the object may be
  // partly set and is to be discarded.
  virtual Status SetFromArchive(const Message& archive) = 0;
};

}  // namespace kit

#endif
