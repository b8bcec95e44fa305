// Whether this test program runs under ThreadSanitizer. Its runtime keeps a
// thread of its own in every process, also in a forked child, so a step
// that must reach every thread of the program (confinement, a capability
// drop) refuses there, as it must anywhere.
#pragma once

namespace zevra::testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr const char* kThreadSanitizerSkip =
    "the thread sanitizer's own thread cannot be reached, so every-thread steps refuse";

}  // namespace zevra::testsupport
