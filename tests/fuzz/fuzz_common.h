// Shared by the fuzz targets: a failed check stops the run with a message, so
// libFuzzer keeps the input as a crash artifact.
#ifndef RAVLYN_FUZZ_COMMON_H
#define RAVLYN_FUZZ_COMMON_H

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

#endif
