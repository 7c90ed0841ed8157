/*
 * Preloaded into a test interpreter: makes the n-th malloc from now fail,
 * so the stand-in engine can show how the services report a failed
 * allocation. Every other allocation goes to the C library as usual.
 */
#include <stddef.h>

extern void* __libc_malloc(size_t size);

static int countdown;

__attribute__((visibility("default"))) void failMallocAfter(int n) { countdown = n + 1; }

__attribute__((visibility("default"))) void* malloc(size_t size) {
    if (countdown > 0 && --countdown == 0) return NULL;
    return __libc_malloc(size);
}
