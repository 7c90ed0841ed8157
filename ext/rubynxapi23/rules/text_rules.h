// The engine's texts: NUL-terminated heap copies, and one shared static
// empty text that is never released. Free of Ruby.
#ifndef RUBYNXAPI23_TEXT_RULES_H
#define RUBYNXAPI23_TEXT_RULES_H

#include <stddef.h>

// Read-only on purpose: an engine that writes into it faults at once
// instead of changing every later empty result.
extern const char emptyText[1];

// A copy of bytes up to the first NUL or length, whichever comes first;
// emptyText when that is nothing; null only when the copy cannot be
// allocated. Bounded by length, so an unterminated buffer is never overrun.
char* copyText(const char* bytes, size_t length);

// emptyText and every other empty text are left alone, so the engine may
// release whatever it was given.
inline bool isReleasableText(const char* text) { return text && text[0] != '\0'; }

#endif
