// No TPM support in this build: nothing to set up, and every query answers
// with an empty list.
#include "util/osdep.h"

#include "sysemu/tpm.h"
#include "zapi-gen/zapi-commands-tpm.h"

int tpm_stub_init(void)
{
    return 0;
}

void tpm_stub_cleanup(void)
{
}

TPMInfoList *zmp_query_tpm(Error **errp)
{
    return nullptr;
}

TpmTypeList *zmp_query_tpm_types(Error **errp)
{
    return nullptr;
}

TpmModelList *zmp_query_tpm_models(Error **errp)
{
    return nullptr;
}

TPMIf *tpm_find()
{
    return nullptr;
}

TPMVersion tpm_get_version(TPMIf *ti)
{
    return TPM_VERSION_UNSPEC;
}
