// Symbols the extension's files share stay out of the dynamic symbol table
// and are reached without the GOT: -fvisibility=hidden covers definitions
// only, so a declaration of default visibility would still go through it.
#ifndef RUBYNXAPI23_HIDDEN_H
#define RUBYNXAPI23_HIDDEN_H

#define RUBYNXAPI23_HIDDEN __attribute__((visibility("hidden")))

#endif
