// SPDX-License-Identifier: Apache-2.0
// The check that fuzz targets use for an invariant: on failure it prints why and aborts,
// which both libFuzzer and the corpus replay report as a crash on the current input.
#pragma once

#include <cstdio>
#include <cstdlib>

// XRW_FUZZ_CHECK(condition, format, ...): `format` and its values are printf-style and say
// what was expected.
#define XRW_FUZZ_CHECK(condition, ...)                                                             \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition);     \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            std::fflush(stderr);                                                                   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
