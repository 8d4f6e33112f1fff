/*
 * Replaces the program's global new and delete with malloc and free, so that an armed
 * AllocationFailure scope can fail exactly one new of its own thread. The per-thread ThreadArming
 * is set by the constructor, consulted by every allocation through shouldFail, and read by
 * hasFailed.
 */
#include "plugin/processor/tests/AllocationFailure.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread and constant-initialised: reading it allocates nothing.
struct ThreadArming {
  bool armed = false;
  bool failed = false;
  unsigned toSkip = 0;
};
thread_local ThreadArming arming;

bool shouldFail() {
  // Once the armed allocation has failed, later ones pass while the scope lives, so the code under
  // test can recover.
  if (!arming.armed || arming.failed) return false;
  if (arming.toSkip > 0) {
    --arming.toSkip;
    return false;
  }
  arming.failed = true;
  return true;
}

void* allocate(std::size_t size) {
  if (shouldFail()) return nullptr;
  // malloc(0) may return null, which would read as a failure, so at least one byte is asked for.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

AllocationFailure::AllocationFailure(unsigned numToSkip) {
  arming.failed = false;
  arming.toSkip = numToSkip;
  arming.armed = true;
}

AllocationFailure::~AllocationFailure() { arming.armed = false; }

bool AllocationFailure::hasFailed() const { return arming.failed; }

void* operator new(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

// Every new above takes its memory from malloc, so every delete hands it to free.
void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete[](void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
