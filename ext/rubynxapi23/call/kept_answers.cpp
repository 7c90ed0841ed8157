/*
 * Works out an answer the cache lacks, by a C-level check, and keeps it until rubyCodeRan clears
 * the bits.
 */
#include "call/kept_answers.h"

unsigned askAnswer(unsigned known) {
    bool yes;
    switch (known) {
        case integerToFAnswer:
            yes = rb_method_basic_definition_p(rb_cInteger, callRoom.ids.toF);
            break;
        case rationalToFAnswer:
            yes = rb_method_basic_definition_p(rb_cRational, callRoom.ids.toF);
            break;
        case stringToSAnswer:
            yes = rb_method_basic_definition_p(rb_cString, callRoom.ids.toS);
            break;
        case symbolToSAnswer:
            yes = rb_method_basic_definition_p(rb_cSymbol, callRoom.ids.toS);
            break;
        case integerToSAnswer:
            yes = rb_method_basic_definition_p(rb_cInteger, callRoom.ids.toS);
            break;
        // quietAnswer lands here: nil and false in $VERBOSE both give yes.
        default:
            yes = !RTEST(ruby_verbose);
            break;
    }
    // A no is kept too, as the known bit alone: stringToSAnswer adds 16 for no, 16 | 32 = 48 for
    // yes.
    callRoom.keptAnswers |= known | (yes ? known << 1 : 0u);
    return callRoom.keptAnswers;
}
