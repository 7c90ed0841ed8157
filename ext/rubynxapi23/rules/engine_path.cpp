/*
 * Builds the engine library's path beside the extension file, and words load and engine errors,
 * all in the caller's buffers.
 */
#include "rules/engine_path.h"

#include <stdio.h>
#include <string.h>

const char engineFileName[] = RUBYNXAPI23_ENGINE_FILE;

size_t engineDirectoryLength(const char* extensionFile) {
    if (!extensionFile) return 0;
    const char* slash = strrchr(extensionFile, '/');
    return slash && slash > extensionFile ? static_cast<size_t>(slash - extensionFile) : 0;
}

bool engineCandidatePath(const char* extensionFile, char* out, size_t size) {
    if (size == 0) return false;
    const size_t dirLength = engineDirectoryLength(extensionFile);
    const size_t suffixLength = 1 + strlen(engineFileName);
    // Strictly less, which leaves one byte for the NUL.
    const bool fits = dirLength + suffixLength < size;

    // With "/a/x.so" and size 8, kept is 2 and tail is 5, so out reads "/a/libn" and fits is
    // false. A directory of size - 1 bytes or more leaves no room, and only the NUL follows it.
    size_t kept = dirLength < size - 1 ? dirLength : size - 1;
    memcpy(out, extensionFile ? extensionFile : "", kept);
    size_t room = size - 1 - kept;
    size_t tail = suffixLength < room ? suffixLength : room;
    memcpy(out + kept, "/", tail > 0 ? 1 : 0);
    if (tail > 1) memcpy(out + kept + 1, engineFileName, tail - 1);
    out[kept + tail] = '\0';
    return fits;
}

void formatLoadError(char* out, size_t size, const char* path, const char* loaderText) {
    snprintf(out, size, "Error loading \"%s\" : %s\n", path, loaderText ? loaderText : "Unknown error");
}

// Swaps one byte for one, so the text keeps its length; it must be writable and NUL-terminated.
char* sanitizeMessage(char* text) {
    for (char* p = text; *p; ++p) {
        if (*p == '%') *p = '#';
    }
    return text;
}
