/*
 * Holds the engine's entry point and the LoadError text callMethod raises while it is null.
 */
#include "bridge_state.h"

RunMethod engineEntry = nullptr;
char loadErrorMessage[messageSize];
