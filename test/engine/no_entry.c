/* A library that is found under the engine's name but is not the engine. */
__attribute__((visibility("default"))) int notTheEngine(void) { return 0; }
