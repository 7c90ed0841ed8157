/*
 * Preloaded into a test interpreter: the Ruby string constructors raise
 * NoMemoryError for an SVG whose bytes hold the marker below, so that the
 * demonstration engine's fromBytes leaves it without returning, as a real
 * failed allocation would. Every other string is made as usual.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

typedef uintptr_t VALUE;

static const char marker[] = "escape-in-fromBytes";

/* The interpreter is looked up when needed, not linked: the preload also
 * reaches processes without it (a checker's launcher). */
static void escapeIfMarked(const char* data, long length) {
    if (data && length > 4 && memcmp(data, "<svg", 4) == 0 &&
        memmem(data, (size_t)length, marker, sizeof marker - 1)) {
        const VALUE* noMemoryError = dlsym(RTLD_DEFAULT, "rb_eNoMemError");
        void (*raise)(VALUE, const char*, ...);
        *(void**)&raise = dlsym(RTLD_DEFAULT, "rb_raise");
        raise(*noMemoryError, "%s", marker);
    }
}

/* Whichever constructor the extension uses for the bytes goes through here. */
#define PASS_THROUGH(name)                                                                \
    __attribute__((visibility("default"))) VALUE name(const char* data, long length) {    \
        static VALUE (*real)(const char*, long);                                          \
        escapeIfMarked(data, length);                                                     \
        if (!real) *(void**)&real = dlsym(RTLD_NEXT, #name);                              \
        return real(data, length);                                                        \
    }

PASS_THROUGH(rb_str_new)
PASS_THROUGH(rb_str_new_static)
PASS_THROUGH(rb_usascii_str_new)
PASS_THROUGH(rb_utf8_str_new)

__attribute__((visibility("default"))) VALUE rb_enc_str_new(const char* data, long length, void* encoding) {
    static VALUE (*real)(const char*, long, void*);
    escapeIfMarked(data, length);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "rb_enc_str_new");
    return real(data, length, encoding);
}
