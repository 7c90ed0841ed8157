/*
 * Copies byte runs into malloc'd C strings, with one shared static for empty results.
 */
#include "rules/text_rules.h"

#include <stdlib.h>
#include <string.h>

const char emptyText[1] = "";

char* copyText(const char* bytes, size_t length) {
    if (!bytes || length == 0) return const_cast<char*>(emptyText);
    const void* nul = memchr(bytes, '\0', length);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : length;
    // A leading NUL, as in "\0ab" with length 3, also gives emptyText.
    if (n == 0) return const_cast<char*>(emptyText);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}
