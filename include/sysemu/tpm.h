// TPM devices and their machine-protocol queries.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-tpm.h"

struct Error;

// Sets up the configured TPM back-ends; 0 on success.
int tpm_stub_init(void);
void tpm_stub_cleanup(void);

// query-tpm, query-tpm-types, query-tpm-models: NULL is the empty list.
TPMInfoList *zmp_query_tpm(Error **errp);
TpmTypeList *zmp_query_tpm_types(Error **errp);
TpmModelList *zmp_query_tpm_models(Error **errp);
