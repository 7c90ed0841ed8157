#include "support/ruby_values.h"

VALUE newIdentityHash() {
    VALUE hash = rb_hash_new();
    rb_funcall(hash, idFor("compare_by_identity"), 0);
    return hash;
}

void keepMarked(rb_data_type_t* type, const char* name, void (*mark)(void*), void* state) {
    type->wrap_struct_name = name;
    type->function.dmark = mark;
    // rb_gc_mark pins what it marks: compaction moves none of these values.
    rb_gc_register_mark_object(TypedData_Wrap_Struct(0, type, state));
}
