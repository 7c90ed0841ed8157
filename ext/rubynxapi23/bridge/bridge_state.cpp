#include "bridge_state.h"

#include "convert.h"

CallbackTable callbackTable;
RunMethod engineEntry = nullptr;
char loadErrorMessage[messageSize];

void fillCallbackTable() {
    callbackTable.toDouble = toDouble;
    callbackTable.toInt = toInt;
    callbackTable.toBool = toBool;
    callbackTable.toText = toText;
    callbackTable.freeText = freeText;
    callbackTable.toTextArray = toTextArray;
    callbackTable.freeTextArray = freeTextArray;
    callbackTable.toDoubleArray = toDoubleArray;
    callbackTable.freeDoubleArray = freeDoubleArray;
    callbackTable.toIntArray = toIntArray;
    callbackTable.freeIntArray = freeIntArray;
    callbackTable.fromDouble = fromDouble;
    callbackTable.fromInt = fromInt;
    callbackTable.fromBool = fromBool;
    callbackTable.fromText = fromText;
    callbackTable.fromBytes = fromBytes;
    callbackTable.fromDoubleArray = fromDoubleArray;
}
