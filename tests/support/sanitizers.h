// Skipping a test case that a sanitizer's runtime cannot take part in.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN(why) GTEST_SKIP() << "skipped under ThreadSanitizer: " why
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_UNDER_TSAN(why) GTEST_SKIP() << "skipped under ThreadSanitizer: " why
#endif
#endif
#ifndef SKIP_UNDER_TSAN
#define SKIP_UNDER_TSAN(why) (void)0
#endif
