// The table of services the engine receives with every call, in slot
// order, beside the services it names.
#include "convert/service_table.h"

#include "convert/services.h"

const CallbackTable serviceTable = {
    toDouble,         // 0
    toInt,            // 1
    toBool,           // 2
    toText,           // 3
    freeText,         // 4
    toTextArray,      // 5
    freeTextArray,    // 6
    toDoubleArray,    // 7
    freeDoubleArray,  // 8
    toIntArray,       // 9
    freeIntArray,     // 10
    fromDouble,       // 11
    fromInt,          // 12
    fromBool,         // 13
    fromText,         // 14
    fromBytes,        // 15
    fromDoubleArray,  // 16
};
