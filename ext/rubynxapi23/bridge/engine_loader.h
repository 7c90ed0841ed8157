#ifndef RUBYNXAPI23_ENGINE_LOADER_H
#define RUBYNXAPI23_ENGINE_LOADER_H

// Loads the engine and resolves runMethod into engineEntry, or raises
// LoadError with the sanitised load message.
void loadEngine();

#endif
