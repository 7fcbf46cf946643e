// SPDX-License-Identifier: MIT
// The fuzz targets' property check.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts, which libFuzzer reports with the input, when a property fails.
#define CHECK(property)                                                                    \
    do {                                                                                   \
        if (!(property)) {                                                                 \
            std::fprintf(stderr, "property failed at line %d: %s\n", __LINE__, #property); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
