// Replaces every form of the global operator new and delete with malloc and
// free plus a counter.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/alloc_counter.hpp"

namespace {

// Relaxed order is enough: the count must not lose increments, but it orders no other memory.
std::atomic<uint64_t> g_allocations{0};
// Lets a test count its own thread's allocations undisturbed by other threads.
thread_local uint64_t t_allocations = 0;

// Counts the request before trying it, so a failed allocation counts too. Returns null on failure
// and leaves it to the caller whether to throw. For 100 bytes aligned to 64, the rounding below
// asks for 163 / 64 * 64 = 128 bytes.
void* counted(std::size_t size, std::size_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  // malloc(0) may return null, which `counted_or_throw` would take for a failure.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

// For the forms without nothrow, which must not return null.
void* counted_or_throw(std::size_t size, std::size_t align) {
  void* p = counted(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace nimbulink::test {

// A running total that is never reset; take the difference of two readings to measure a stretch of
// code.
uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}
uint64_t thread_allocations() {
  return t_allocations;
}

}  // namespace nimbulink::test

constexpr std::size_t kDefaultAlign = alignof(std::max_align_t);

void* operator new(std::size_t size) {
  return counted_or_throw(size, kDefaultAlign);
}
void* operator new[](std::size_t size) {
  return counted_or_throw(size, kDefaultAlign);
}
// The nothrow forms are noexcept and report failure as null, so they call `counted` directly; a
// throw here would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size, kDefaultAlign);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size, kDefaultAlign);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted(size, static_cast<std::size_t>(align));
}

// Frees are not counted. One std::free serves every delete form, since it accepts memory from both
// malloc and aligned_alloc.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
// Size and alignment go unused, because free needs only the pointer.
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
// The nothrow delete forms run when a constructor throws inside a nothrow new-expression.
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
