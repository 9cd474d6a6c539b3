// Heap allocation counts, for tests that check a path allocates nothing. The
// counting replacement of the global operator new lives in
// tests/alloc/counting_new.cpp, so only the alloc group links it.
#pragma once

#include <cstdint>

namespace nimbulink::test {

// Calls of any global operator new so far, on all threads.
uint64_t allocations();
// The same, on the calling thread only.
uint64_t thread_allocations();

// Allocations made on this thread since construction.
class AllocationScope {
 public:
  AllocationScope() : start_(thread_allocations()) {}
  uint64_t count() const { return thread_allocations() - start_; }

 private:
  uint64_t start_;
};

}  // namespace nimbulink::test
