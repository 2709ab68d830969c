// The encryption options of image formats, read from option dictionaries
// into the block encryption layer's records; the luks driver and the
// copy-on-write formats' "encrypt." options share them.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-crypto.h"

struct BlockNode;
struct Error;
struct ZCryptoBlock;
struct ZDict;

// Every value of opts arrives as text; null with errp set on an unknown
// member, a bad value or a format outside the two.
CryptoBlockOpenOptions *block_crypto_open_opts_init(CryptoBlockFormat format, ZDict *opts,
                                                    Error **errp);
CryptoBlockCreateOptions *block_crypto_create_opts_init(CryptoBlockFormat format, ZDict *opts,
                                                        Error **errp);

// The encryption context of a luks node, without a cipher when the node was
// opened for inspection only.
ZCryptoBlock *block_crypto_get_context(BlockNode *bs);
