/*
 * Filters error records, testing the object type first so that rb_obj_is_kind_of sees ordinary
 * objects only.
 */
#include "support/error_info.h"

bool isException(VALUE error) {
    return RB_TYPE_P(error, T_OBJECT) && rb_obj_is_kind_of(error, rb_eException);
}

void restoreErrorInfo(VALUE saved) {
    rb_set_errinfo(NIL_P(saved) || isException(saved) ? saved : Qnil);
}
