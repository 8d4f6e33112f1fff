#ifndef KIT_SUPPORT_OBJECTPOOLFAILUREINJECTION_H
#define KIT_SUPPORT_OBJECTPOOLFAILUREINJECTION_H

#include <cstdint>

namespace kit {

// Test seam: makes object-pool obtains and the heap allocations of NewObject (KIT_NEW_REF,
// KIT_NEW_UNIQUE) fail on purpose so that tests can drive out-of-memory paths. It is
// process-wide and counts obtains from every pool (Messages, data arrays, byte buffers, ...) and
// those allocations in one sequence, in the order they happen. A failed obtain behaves exactly
// like a real shortage: the out-of-memory line is logged and nothing is returned.
//
//   {
//     kit::ObjectPoolFailureInjection::Scope failNext(1);  // the next obtain fails
//     EXPECT_EQ(GetPooledByteBuffer(10).GetStatus(), kit::OutOfMemory);
//   }                                                       // disarmed again here
//
//   // let two obtains succeed, fail the third:
//   kit::ObjectPoolFailureInjection::Scope failThird(1, 2);
class ObjectPoolFailureInjection {
 public:
  // Arms the seam: the next numToSkip obtains succeed, the numToFail obtains after them fail,
  // and later ones succeed again. Replaces any earlier arming.
  static void FailObtains(uint32_t numToFail, uint32_t numToSkip = 0);
  static void Disarm();
  // Obtains still to fail (skipped ones not counted).
  static uint32_t GetNumPendingFailures();

  // Asked by every pool before it hands out an object: true when this obtain must fail.
  static bool ShouldFailObtain();

  // Arms on construction, disarms on destruction.
  class Scope {
   public:
    explicit Scope(uint32_t numToFail, uint32_t numToSkip = 0) { FailObtains(numToFail, numToSkip); }
    ~Scope() { Disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

}  // namespace kit

#endif
