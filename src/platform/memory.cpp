// Exhausted memory ends the process at once after one line that names the size.
// A sanitizer brings its own allocator and its own report of a failed
// allocation; these replacements then stand aside.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// The report line is built in a stack buffer and written straight to standard error with write, so
// it needs no further heap memory; abort then ends the process at once.
[[noreturn]] void allocation_failed(std::size_t size) {
  char line[96];
  int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) {
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
  }
  std::abort();
}

void* allocate(std::size_t size) {
  // malloc(0) may return null or a pointer; asking for one byte keeps null meaning only failure,
  // since operator new must return a usable non-null pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) allocation_failed(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment: size 100 with alignment 64
  // gives (100 + 63) / 64 * 64 = 128.
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  // A size near the top of size_t wraps in the addition and rounds below itself; that is treated
  // as a failed allocation.
  if (rounded < size) allocation_failed(size);
  // A zero size asks for one alignment-sized block so that the result is still a distinct pointer.
  void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  if (p == nullptr) allocation_failed(size);
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms never return null either: a failure ends the process just as in the throwing
// forms.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
// Every form above gets its memory from malloc or aligned_alloc, and free releases both, so each
// delete ignores the size and alignment it is given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif
