#pragma once
// Whether this build runs under a sanitizer that brings its own allocator and
// shadow memory (AddressSanitizer, ThreadSanitizer).
namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace test_support
