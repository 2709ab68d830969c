// The crypto layer's start-up step.
#include "util/osdep.h"

#include "crypto/init.h"
#include "crypto/random.h"

int zcrypto_init(Error **errp)
{
    return zcrypto_random_init(errp) < 0 ? -1 : 0;
}
