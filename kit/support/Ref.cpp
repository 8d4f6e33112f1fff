#include "kit/support/Ref.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace kit {
namespace kit_private {

namespace {

// Distinct status texts an empty reference can carry. Texts are constants of the code, so a few
// dozen suffice; beyond the table an empty reference falls back to the generic error.
constexpr size_t kMaxStatusTexts = 256;

// Slot 0 means "no status"; the generic error sits in slot 1 as the fallback of a full table.
constexpr size_t kGenericErrorSlot = 1;

struct StatusTable {
  StatusTable() {
    const Status seeded[] = {GenericError, BadArgument, DataNotFound, TypeMismatch, OutOfMemory,
                             BadObject,    BadData,     Unimplemented, TimedOut,    IOError,
                             AccessDenied};
    size_t slot = kGenericErrorSlot;
    for (const Status& status : seeded) texts[slot++].store(status.GetText());
    numUsed.store(slot);
  }

  std::array<std::atomic<const char*>, kMaxStatusTexts> texts{};
  std::atomic<size_t> numUsed{1};
  std::mutex addMutex;
};

// Never destroyed: references may be copied or inspected during static destruction.
StatusTable& Table() {
  static StatusTable* const table = new StatusTable;
  return *table;
}

size_t FindText(const StatusTable& table, const char* text, size_t numUsed) {
  for (size_t i = 1; i < numUsed; ++i) {
    const char* stored = table.texts[i].load(std::memory_order_acquire);
    if (stored == text || std::strcmp(stored, text) == 0) return i;
  }
  return 0;
}

uintptr_t Encode(size_t index) { return (static_cast<uintptr_t>(index) << 2) | kStatusTag; }

}  // namespace

uintptr_t EncodeEmptyStatus(const Status& whyEmpty) {
  if (whyEmpty.IsOK()) return 0;
  const char* text = whyEmpty.GetText();
  StatusTable& table = Table();
  size_t index = FindText(table, text, table.numUsed.load(std::memory_order_acquire));
  if (index != 0) return Encode(index);

  std::lock_guard<std::mutex> lock(table.addMutex);
  const size_t numUsed = table.numUsed.load(std::memory_order_relaxed);
  index = FindText(table, text, numUsed);
  if (index != 0) return Encode(index);
  if (numUsed == kMaxStatusTexts) return Encode(kGenericErrorSlot);
  table.texts[numUsed].store(text, std::memory_order_release);
  table.numUsed.store(numUsed + 1, std::memory_order_release);
  return Encode(numUsed);
}

Status DecodeEmptyStatus(uintptr_t bits) {
  if ((bits & kStatusTag) == 0) return BadObject;
  const size_t index = static_cast<size_t>(bits >> 2);
  if (index == 0 || index >= kMaxStatusTexts) return BadObject;
  const char* text = Table().texts[index].load(std::memory_order_acquire);
  return text != nullptr ? Status(text) : BadObject;
}

}  // namespace kit_private
}  // namespace kit
