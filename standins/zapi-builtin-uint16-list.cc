// The schema's built-in list of unsigned 16-bit values.
#include "util/osdep.h"
#include "standins/zapi-builtin-uint16-list.h"
#include "zapi/visitor.h"

bool visit_type_uint16List(Visitor *v, const char *name, uint16List **obj, Error **errp)
{
    if (!visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), sizeof(uint16List),
                          errp)) {
        return false;
    }
    bool ok = true;
    for (uint16List *tail = *obj; tail;
         tail = reinterpret_cast<uint16List *>(visit_next_list(
             v, reinterpret_cast<GenericList *>(tail), sizeof(uint16List)))) {
        if (!visit_type_uint16(v, nullptr, &tail->value, errp)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        ok = visit_check_list(v, errp);
    }
    visit_end_list(v, reinterpret_cast<void **>(obj));
    if (!ok && visit_is_input(v)) {
        zapi_free_uint16List(*obj);
        *obj = nullptr;
    }
    return ok;
}

void zapi_free_uint16List(uint16List *obj)
{
    while (obj) {
        uint16List *next = obj->next;
        g_free(obj);
        obj = next;
    }
}
