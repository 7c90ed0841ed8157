/*
 * Libraries under the engine's name with one fault each, for the doctor's
 * tests; the Rakefile builds each variant. Plain, it is a working engine
 * that answers every call with nil.
 */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

/* Tells a test that code of this library ran (the doctor must run none). */
__attribute__((constructor)) static void announce(void) {
    if (getenv("DOCTOR_FIXTURE_ANNOUNCE")) (void)!write(2, "fixture engine code ran\n", 24);
}

#ifdef HIDDEN_ENTRY
#define ENTRY_VISIBILITY
#else
#define ENTRY_VISIBILITY __attribute__((visibility("default")))
#endif

#ifdef NEEDS_ABSENT_FUNCTION
/* Defined by no library: lazy binding fails only when it is called. */
void doctorAbsentFunction(void);
#endif

/* Compiled as C++ (no extern "C"), the entry's name is mangled. */
ENTRY_VISIBILITY int32_t runMethod(const void* table, int32_t argc, uintptr_t* argv, uintptr_t* result,
                                   char* message) {
    (void)table;
    (void)argv;
    (void)result;
    (void)message;
#ifdef NEEDS_ABSENT_FUNCTION
    if (argc == 99) doctorAbsentFunction();
#endif
    return argc >= 0;
}
