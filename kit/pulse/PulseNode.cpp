#include "kit/pulse/PulseNode.h"

namespace kit {

PulseNode::~PulseNode() {
  if (parent_ != nullptr) (void)parent_->RemovePulseChild(this);
  ClearPulseChildren();
}

uint64_t PulseNode::GetPulseTime(const PulseArgs& /*args*/) { return TIME_NEVER; }

void PulseNode::Pulse(const PulseArgs& /*args*/) {}

void PulseNode::InvalidatePulseTime(bool clearPreviousResult) {
  if (!ownTimeValid_) return;
  ownTimeValid_ = false;
  if (clearPreviousResult) ownScheduledTime_ = TIME_NEVER;
  if (parent_ != nullptr) parent_->ReorderChild(this, kToRecompute);
}

uint64_t PulseNode::GetCycleStartTime() const {
  return parent_ != nullptr ? parent_->GetCycleStartTime() : cycleStartTime_;
}

Status PulseNode::PutPulseChild(PulseNode* child) {
  if (child == nullptr || child->IsSelfOrAncestor(this)) return BadArgument;
  if (child->parent_ != nullptr) (void)child->parent_->RemovePulseChild(child);
  child->parent_ = this;
  ReorderChild(child, kToRecompute);
  return StatusOK;
}

Status PulseNode::RemovePulseChild(PulseNode* child) {
  if (child == nullptr || child->parent_ != this) return BadArgument;
  const bool wasEarliest = firstChild_[kScheduled] == child;
  ReorderChild(child, kNoList);
  child->parent_ = nullptr;
  child->ownTimeValid_ = false;
  // Our aggregate time may have been the child's: have it worked out again.
  if (wasEarliest && parent_ != nullptr) parent_->ReorderChild(this, kToRecompute);
  return StatusOK;
}

void PulseNode::ClearPulseChildren() {
  for (int32_t list = 0; list < kNumChildLists; ++list) {
    while (firstChild_[list] != nullptr) (void)RemovePulseChild(firstChild_[list]);
  }
}

void PulseNode::GetPulseTimeAux(uint64_t now, uint64_t& earliest) {
  if (!ownTimeValid_) {
    // Valid before the call: an invalidation made inside GetPulseTime survives it.
    ownTimeValid_ = true;
    ownScheduledTime_ = GetPulseTime(PulseArgs(now, ownScheduledTime_));
  }

  AskStaleChildren(now, earliest);

  const uint64_t oldAggregate = aggregatePulseTime_;
  const PulseNode* earliestChild = firstChild_[kScheduled];
  const uint64_t childTime = earliestChild != nullptr ? earliestChild->aggregatePulseTime_ : TIME_NEVER;
  aggregatePulseTime_ = childTime < ownScheduledTime_ ? childTime : ownScheduledTime_;

  if (parent_ != nullptr && (currentList_ == kToRecompute || aggregatePulseTime_ != oldAggregate)) {
    if (!ownTimeValid_ || firstChild_[kToRecompute] != nullptr) {
      // Stale again already (it invalidated itself while being asked, or a descendant did):
      // keep it where the next cycle asks again, or the invalidation would be lost.
      parent_->DeferChild(this);
    } else {
      parent_->ReorderChild(this, aggregatePulseTime_ == TIME_NEVER ? kUnscheduled : kScheduled);
    }
  }

  if (aggregatePulseTime_ < earliest) earliest = aggregatePulseTime_;
}

void PulseNode::AskStaleChildren(uint64_t now, uint64_t& earliest) {
  // Asking a child moves it out of the to-recompute list, or (when it is stale again at once)
  // to the back of it with its ask-again flag set; reaching a flagged child means only such
  // children are left, so a child that invalidates itself every time cannot spin here.
  while (PulseNode* child = firstChild_[kToRecompute]) {
    if (child->askAgainNextCycle_) break;
    child->GetPulseTimeAux(now, earliest);
  }
  for (PulseNode* child = firstChild_[kToRecompute]; child != nullptr; child = child->nextSibling_) {
    child->askAgainNextCycle_ = false;
  }
}

void PulseNode::DeferChild(PulseNode* child) {
  ReorderChild(child, kToRecompute);  // refiles this node up the tree too
  Unlink(child);
  PushBack(child, kToRecompute);
  child->askAgainNextCycle_ = true;
}

void PulseNode::PulseAux(uint64_t now) {
  if (ownTimeValid_ && now >= ownScheduledTime_) {
    Pulse(PulseArgs(now, ownScheduledTime_));
    // The served time stays stored: the next GetPulseTime gets it as its previous answer.
    ownTimeValid_ = false;
  }

  // Each pulsed child moves to the to-recompute list, so this ends.
  while (PulseNode* child = firstChild_[kScheduled]) {
    if (child->aggregatePulseTime_ > now) break;
    child->PulseAux(now);
  }

  if (parent_ != nullptr) parent_->ReorderChild(this, kToRecompute);
}

void PulseNode::ReorderChild(PulseNode* child, int32_t targetList) {
  if (child->currentList_ == targetList && targetList != kScheduled) return;
  if (child->currentList_ != kNoList) Unlink(child);
  child->currentList_ = targetList;
  switch (targetList) {
    case kToRecompute:
      if (parent_ != nullptr) parent_->ReorderChild(this, kToRecompute);
      PushFront(child, kToRecompute);
      break;
    case kUnscheduled:
      PushFront(child, kUnscheduled);
      break;
    case kScheduled:
      InsertScheduled(child);
      break;
    default:
      break;  // kNoList: stays unlinked
  }
}

void PulseNode::Unlink(PulseNode* child) {
  const int32_t list = child->currentList_;
  if (child->previousSibling_ != nullptr) {
    child->previousSibling_->nextSibling_ = child->nextSibling_;
  } else {
    firstChild_[list] = child->nextSibling_;
  }
  if (child->nextSibling_ != nullptr) {
    child->nextSibling_->previousSibling_ = child->previousSibling_;
  } else {
    lastChild_[list] = child->previousSibling_;
  }
  child->previousSibling_ = nullptr;
  child->nextSibling_ = nullptr;
  child->askAgainNextCycle_ = false;
}

void PulseNode::PushFront(PulseNode* child, int32_t list) {
  child->previousSibling_ = nullptr;
  child->nextSibling_ = firstChild_[list];
  if (firstChild_[list] != nullptr) {
    firstChild_[list]->previousSibling_ = child;
  } else {
    lastChild_[list] = child;
  }
  firstChild_[list] = child;
}

void PulseNode::PushBack(PulseNode* child, int32_t list) {
  child->nextSibling_ = nullptr;
  child->previousSibling_ = lastChild_[list];
  if (lastChild_[list] != nullptr) {
    lastChild_[list]->nextSibling_ = child;
  } else {
    firstChild_[list] = child;
  }
  lastChild_[list] = child;
}

void PulseNode::InsertBefore(PulseNode* child, PulseNode* successor) {
  child->nextSibling_ = successor;
  child->previousSibling_ = successor->previousSibling_;
  if (successor->previousSibling_ != nullptr) {
    successor->previousSibling_->nextSibling_ = child;
  } else {
    firstChild_[kScheduled] = child;
  }
  successor->previousSibling_ = child;
}

void PulseNode::InsertScheduled(PulseNode* child) {
  const uint64_t time = child->aggregatePulseTime_;
  // Equal times: after the last entry, but before an earlier entry of the same time.
  const PulseNode* last = lastChild_[kScheduled];
  if (last == nullptr || time >= last->aggregatePulseTime_) {
    PushBack(child, kScheduled);
    return;
  }
  PulseNode* successor = firstChild_[kScheduled];
  while (successor->aggregatePulseTime_ < time) successor = successor->nextSibling_;
  InsertBefore(child, successor);
}

bool PulseNode::IsSelfOrAncestor(const PulseNode* node) const {
  for (const PulseNode* ancestor = node; ancestor != nullptr; ancestor = ancestor->parent_) {
    if (ancestor == this) return true;
  }
  return false;
}

}  // namespace kit
