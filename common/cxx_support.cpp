// The few C++ language support calls the deliverables' code makes:
// allocation (the nothrow forms of new, and delete) and the handler of a call
// to a pure virtual function.
//
// The deliverables link no C++ runtime library. The board has only a minimal
// one, offering these same calls; here they are each deliverable's own, and a
// module keeps them to itself (its version script exports none of them), so a
// module or tool needs no C++ library on any system. Nothing here throws: the
// throwing forms of new are deliberately absent, so code that would use them
// does not link, and a failed allocation returns null, which every caller
// checks.
//
// A sanitizer build links its runtime's versions instead, which check every
// release against its allocation.
#include <stdlib.h>

#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

const std::nothrow_t std::nothrow{};

// malloc(0) may return null, which new must not do for a size of 0.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }

// Reached only through a broken object (a call during construction or
// destruction of an abstract base): there is no sane way on.
extern "C" void __cxa_pure_virtual() { abort(); }

#endif
