#ifndef PLUGIN_PROCESSOR_TESTS_ALLOCATIONFAILURE_H
#define PLUGIN_PROCESSOR_TESTS_ALLOCATIONFAILURE_H

// Makes one operator new of the calling thread fail, for tests of what code does when memory
// runs out where it allocates with new (the standard library, FlatBuffers, JUCE's strings).
// The test program's global operator new and delete are replaced for this
// (AllocationFailure.cpp); unarmed, they are malloc and free.
//
// While a scope is alive, the calling thread's allocations are counted: the first numToSkip
// succeed, the next one fails (std::bad_alloc, or null for the nothrow forms), every later one
// succeeds again. Other threads are never touched. One scope per thread at a time.
class AllocationFailure {
 public:
  explicit AllocationFailure(unsigned numToSkip);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Whether the armed allocation came and was failed.
  bool hasFailed() const;
};

#endif
