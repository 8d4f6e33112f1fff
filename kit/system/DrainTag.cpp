/*
 * Ending a tag tells the supervisor that filed it, if any, and then drops the reply Message.
 */
#include "kit/system/DrainTag.h"

#include "kit/system/ThreadSupervisorSession.h"

namespace kit {

DrainTag::~DrainTag() {
  if (supervisor_ != nullptr) supervisor_->DrainTagIsBeingDeleted(this);
  reply_.Reset();
}

}  // namespace kit
