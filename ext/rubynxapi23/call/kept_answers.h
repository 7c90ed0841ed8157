// What the conversions know about the interpreter (which methods are still
// the built-in ones, whether reads may warn), process-wide and valid while
// no Ruby code has run: a kept answer is the one asking would give, since a
// method can be redefined, and $VERBOSE set, only by Ruby code (or by C
// called from it). Forgotten at each call's entry (waiting for the engine
// ran other threads), after every run of Ruby code for a call, and by the
// conversions after any method call of their own (a TracePoint can run
// Ruby code in any). Between those points no Ruby code runs anywhere in the
// process: the call inside the engine holds the interpreter's lock, and
// only Ruby code gives it up. (Ractors other than the main one are not
// supported: the extension does not declare itself Ractor-safe.)
#ifndef RUBYNXAPI23_KEPT_ANSWERS_H
#define RUBYNXAPI23_KEPT_ANSWERS_H

#include "call/call_room.h"

// Each answer has a "known" bit and, the next bit up, its "yes" bit.
enum KeptAnswer : unsigned {
    integerToFAnswer = 1u,
    rationalToFAnswer = 4u,
    stringToSAnswer = 16u,
    // $VERBOSE is not true: the interpreter's numeric reads warn of nothing.
    quietAnswer = 64u,
    symbolToSAnswer = 256u,
    integerToSAnswer = 1024u
};

inline void rubyCodeRan() { callRoom.keptAnswers = 0; }

// Asks for one answer, keeps it and returns every answer now kept. Never
// inlined: the services' fast paths keep no registers for it.
__attribute__((noinline, cold)) unsigned askAnswer(unsigned known);

inline bool keptAnswer(unsigned known) {
    unsigned answers = callRoom.keptAnswers;
    if (RB_UNLIKELY(!(answers & known))) answers = askAnswer(known);
    return answers & (known << 1);
}

// Every answer in knowns is kept and yes, in one test; false says nothing.
inline bool keptYes(unsigned knowns) {
    const unsigned yes = 3u * knowns;
    return (callRoom.keptAnswers & yes) == yes;
}

inline bool integerToFIsBuiltIn() { return keptAnswer(integerToFAnswer); }
inline bool stringToSIsBuiltIn() { return keptAnswer(stringToSAnswer); }
inline bool symbolToSIsBuiltIn() { return keptAnswer(symbolToSAnswer); }
inline bool integerToSIsBuiltIn() { return keptAnswer(integerToSAnswer); }

#endif
