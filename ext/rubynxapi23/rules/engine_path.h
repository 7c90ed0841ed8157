// Where the engine is looked for and how a failed load reads. Free of Ruby
// so that every case, including those Ruby cannot stage, can be tested.
#ifndef RUBYNXAPI23_ENGINE_PATH_H
#define RUBYNXAPI23_ENGINE_PATH_H

#include <stddef.h>

#define RUBYNXAPI23_ENGINE_FILE "libnolvex.so"
extern const char engineFileName[];

// Length of the directory part of extensionFile (null when unknown): up to
// its last "/" after the first byte, so a file in "/" itself, or a name
// without any slash, has none.
size_t engineDirectoryLength(const char* extensionFile);

// Writes the directory of extensionFile (null when unknown) followed by
// "/libnolvex.so" into out. Returns false when that path does not fit in
// size bytes: out then holds it cut, for the message only, because opening
// a cut path could load some other file.
bool engineCandidatePath(const char* extensionFile, char* out, size_t size);

// "Error loading \"<path>\" : <loaderText>\n", cut to size bytes. A loader
// that gives no text reads as "Unknown error".
void formatLoadError(char* out, size_t size, const char* path, const char* loaderText);

// Every "%" becomes "#", in place, so no message can act as a format.
char* sanitizeMessage(char* text);

#endif
