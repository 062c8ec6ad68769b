// Which sanitizer a test runs under, for the few tests that must skip or relax a check
// there: g++ tells by a macro, clang by __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KORVA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVA_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KORVA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVA_THREAD_SANITIZER 1
#endif
#endif
