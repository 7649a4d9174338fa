// What this build was compiled with, for the few places where a sanitizer's runtime needs room:
// its shadow memory, the calls it makes, the options it reads.
#pragma once

namespace messagesd {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerShadow = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerShadow = true;
#else
inline constexpr bool kSanitizerShadow = false;
#endif
#else
inline constexpr bool kSanitizerShadow = false;
#endif

// Any sanitizer at all (the undefined-behaviour one comes with the address one in these builds).
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = kSanitizerShadow;
#endif
#else
inline constexpr bool kSanitized = kSanitizerShadow;
#endif

}  // namespace messagesd
