// TPM devices and their machine-protocol queries.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-tpm.h"

struct Error;
struct TPMIf;

enum TPMVersion {
    TPM_VERSION_UNSPEC = 0,
    TPM_VERSION_1_2 = 1,
    TPM_VERSION_2_0 = 2,
};

// The machine's TPM front end, or null; this build has none.
TPMIf *tpm_find();
// TPM_VERSION_UNSPEC for a null TPM.
TPMVersion tpm_get_version(TPMIf *ti);

// Sets up the configured TPM back-ends; 0 on success.
int tpm_stub_init(void);
void tpm_stub_cleanup(void);

// query-tpm, query-tpm-types, query-tpm-models: NULL is the empty list.
TPMInfoList *zmp_query_tpm(Error **errp);
TpmTypeList *zmp_query_tpm_types(Error **errp);
TpmModelList *zmp_query_tpm_models(Error **errp);
