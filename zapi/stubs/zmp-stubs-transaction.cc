// Stub of "transaction" until the block layer implements it.  The file goes
// when the block layer lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-transaction.h"

void zmp_transaction(TransactionActionList *actions, bool has_properties,
                     TransactionProperties *properties, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet", "transaction");
}
