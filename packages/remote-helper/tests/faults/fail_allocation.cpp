// Allocation failures on demand, linked into a test build of the helper (ivra-helper-alloc-faults)
// for the sweep that proves every allocation of a request or a tick may fail. It replaces malloc,
// calloc, realloc and every operator new; the sanitizer's allocator (or the C library's) still
// does the work, so leak detection sees every block.
//
// Allocations are counted per span of work on one thread. A request's span starts when a read of
// standard input returns data on the serve thread (the tests send a line only after the answer to
// the one before); a tick's span starts when the tick thread wakes from its interval. The link
// marks both with --wrap: read, and ivra::stats::sleep_fully, which only the tick loop calls from
// outside its own source file.
//
// Environment:
//   IVRA_FAIL_ALLOCATION  "request:K:N" or "tick:K:N": the N-th allocation (from 1) of the K-th
//                         request or tick fails, once; nothing else does. Standard error gets
//                         "ivra-alloc-faults: failed allocation N of request K" when it happens.
//                         "request:K:N:D" first waits D milliseconds in that allocation, as an
//                         allocator pressed for memory may, so that another thread's work can
//                         fall between the request's change and its failure.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
// The allocator underneath: the sanitizer's interceptors in a sanitizer build, else glibc's own.
void* __interceptor_malloc(size_t) __attribute__((weak));
void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
void* __interceptor_realloc(void*, size_t) __attribute__((weak));
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

ssize_t __real_read(int fd, void* buffer, size_t size);
void __real__ZN4ivra5stats11sleep_fullyERKNS0_8PlatformEm(const void* platform, unsigned long ms);
}

namespace {

enum class Kind { none, request, tick };

struct Target {
  Kind kind = Kind::none;
  long span = 0;        // K
  long allocation = 0;  // N
  long delay_ms = 0;    // D
};

Target target;
std::atomic<long> requests{0};
std::atomic<long> ticks{0};

// The span this thread is in, when it is the target's; its allocations so far.
thread_local bool counting = false;
thread_local long allocations = 0;

__attribute__((constructor)) void configure() {
  const char* text = getenv("IVRA_FAIL_ALLOCATION");
  if (text == nullptr) return;
  long span = 0, allocation = 0, delay_ms = 0;
  char kind[16] = {};
  if (sscanf(text, "%15[a-z]:%ld:%ld:%ld", kind, &span, &allocation, &delay_ms) < 3) return;
  if (strcmp(kind, "request") == 0) target = {Kind::request, span, allocation, delay_ms};
  if (strcmp(kind, "tick") == 0) target = {Kind::tick, span, allocation, delay_ms};
}

void begin_span(Kind kind, long span) {
  counting = target.kind == kind && target.span == span;
  allocations = 0;
}

// Whether this allocation is the one to fail; says so on standard error without allocating.
bool fail_now() {
  if (!counting || ++allocations != target.allocation) return false;
  if (target.delay_ms > 0) ::usleep(static_cast<useconds_t>(target.delay_ms * 1000));
  char line[96];
  const int n = snprintf(line, sizeof line, "ivra-alloc-faults: failed allocation %ld of %s %ld\n", target.allocation,
                         target.kind == Kind::request ? "request" : "tick", target.span);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
  return true;
}

void* allocate(size_t size) {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

void* allocate_or_throw(size_t size) {
  void* p = allocate(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(size_t size, std::align_val_t alignment) {
  if (fail_now()) return nullptr;
  void* p = nullptr;
  const size_t align = static_cast<size_t>(alignment) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(alignment);
  return ::posix_memalign(&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return allocate(size); }

void* calloc(size_t count, size_t size) {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  const ssize_t got = __real_read(fd, buffer, size);
  if (fd == STDIN_FILENO && got > 0) begin_span(Kind::request, ++requests);
  return got;
}

void __wrap__ZN4ivra5stats11sleep_fullyERKNS0_8PlatformEm(const void* platform, unsigned long ms) {
  __real__ZN4ivra5stats11sleep_fullyERKNS0_8PlatformEm(platform, ms);
  begin_span(Kind::tick, ++ticks);
}

}  // extern "C"

void* operator new(size_t size) { return allocate_or_throw(size); }
void* operator new[](size_t size) { return allocate_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size == 0 ? 1 : size); }
void* operator new(size_t size, std::align_val_t alignment) {
  void* p = allocate_aligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
