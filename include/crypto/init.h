// The crypto layer's start-up step.
#pragma once

struct Error;

// 0, or -1 with errp set; start-up treats a failure as fatal.
int zcrypto_init(Error **errp);
