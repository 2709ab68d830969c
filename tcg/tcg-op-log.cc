// The text form of the op list in the log.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg-internal.h"
#include "util/log.h"

char *tcg_temp_text(TCGContext *s, char *buf, int buf_size, TCGTemp *ts)
{
    ptrdiff_t idx = ts - s->temps;
    if (ts->temp_global) {
        g_strlcpy(buf, ts->name, size_t(buf_size));
    } else if (ts->temp_local) {
        snprintf(buf, size_t(buf_size), "loc%d", int(idx - s->nb_globals));
    } else {
        snprintf(buf, size_t(buf_size), "tmp%d", int(idx - s->nb_globals));
    }
    return buf;
}

// By condition value; 6, 7 and 14 and above have no name.
static const char *const cond_name[] = {
    "never", "always", "lt", "ge", "ltu", "geu", nullptr, nullptr,
    "eq",    "ne",     "le", "gt", "leu", "gtu",
};

// Indexed by size, sign and byte order; a byte-swapped byte has no name.
static const char *const ldst_name[16] = {
    "ub",    "leuw", "leul", "leq", "sb",   "lesw", "lesl",  nullptr,
    nullptr, "beuw", "beul", "beq", nullptr, "besw", "besl", nullptr,
};

static const char *const alignment_name[8] = {
    "", "al2+", "al4+", "al8+", "al16+", "al32+", "al64+", "al+",
};

static bool op_has_condition(TCGOpcode c)
{
    switch (c) {
    case INDEX_op_brcond_i32:
    case INDEX_op_setcond_i32:
    case INDEX_op_movcond_i32:
    case INDEX_op_brcond2_i32:
    case INDEX_op_setcond2_i32:
    case INDEX_op_brcond_i64:
    case INDEX_op_setcond_i64:
    case INDEX_op_movcond_i64:
    case INDEX_op_cmp_vec:
        return true;
    default:
        return false;
    }
}

static bool op_is_guest_access(TCGOpcode c)
{
    return c == INDEX_op_zyva_ld_i32 || c == INDEX_op_zyva_st_i32 || c == INDEX_op_zyva_ld_i64 ||
           c == INDEX_op_zyva_st_i64 || c == INDEX_op_zyva_ld_rmw_i32 ||
           c == INDEX_op_zyva_st_rmw_i32;
}

static bool op_has_label(TCGOpcode c)
{
    return c == INDEX_op_set_label || c == INDEX_op_br || c == INDEX_op_brcond_i32 ||
           c == INDEX_op_brcond_i64 || c == INDEX_op_brcond2_i32;
}

static int log_temp(TCGContext *s, const char *fmt, TCGTemp *ts)
{
    char buf[128];
    return zyva_log(fmt, ts ? tcg_temp_text(s, buf, sizeof(buf), ts) : "<dummy>");
}

void tcg_log_ops(TCGContext *s)
{
    TCG_FOREACH_OP(op, s) {
        TCGOpcode c = op->opc;
        const TCGOpDef *def = &tcg_op_defs[c];
        int col = 0;

        if (c == INDEX_op_insn_start) {
            col += zyva_log("\n ----");
            for (int i = 0; i < TARGET_INSN_START_WORDS; i++) {
                col += zyva_log(" %08x", uint32_t(op->args[i]));
            }
        } else if (c == INDEX_op_call) {
            int nb_oargs = TCGOP_CALLO(op);
            int nb_iargs = TCGOP_CALLI(op);
            const void *func = reinterpret_cast<const void *>(op->args[nb_oargs + nb_iargs]);
            const char *name = tcg_helper_name(s, func);
            col += zyva_log(" %s %s,$0x%llx,$%d", def->name, name ? name : "(null)",
                            (unsigned long long)op->args[nb_oargs + nb_iargs + 1], nb_oargs);
            for (int i = 0; i < nb_oargs + nb_iargs; i++) {
                col += log_temp(s, ",%s", arg_temp(op->args[i]));
            }
        } else {
            col += zyva_log(" %s ", def->name);
            int nb_oargs = def->nb_oargs;
            int nb_iargs = def->nb_iargs;
            int nb_cargs = def->nb_cargs;
            if (def->flags & TCG_OPF_VECTOR) {
                col += zyva_log("v%d,e%d,", 64 << TCGOP_VECL(op), 8 << TCGOP_VECE(op));
            }

            int k = 0;
            for (int i = 0; i < nb_oargs + nb_iargs; i++, k++) {
                col += log_temp(s, k ? ",%s" : "%s", arg_temp(op->args[k]));
            }

            int i = 0;
            if (op_has_condition(c)) {
                TCGArg cond = op->args[k++];
                if (cond < ARRAY_SIZE(cond_name) && cond_name[cond]) {
                    col += zyva_log(",%s", cond_name[cond]);
                } else {
                    col += zyva_log(",$0x%llx", (unsigned long long)cond);
                }
                i = 1;
            } else if (op_is_guest_access(c)) {
                MemOpIdx oi = MemOpIdx(op->args[k++]);
                unsigned memop = get_memop(oi);
                unsigned ix = get_mmuidx(oi);
                const char *name = ldst_name[memop & (MO_BSWAP | MO_SSIZE)];
                if ((memop & ~(MO_AMASK | MO_BSWAP | MO_SSIZE)) || !name) {
                    col += zyva_log(",$0x%x,%u", memop, ix);
                } else {
                    col += zyva_log(",%s%s,%u", alignment_name[(memop & MO_AMASK) >> MO_ASHIFT],
                                    name, ix);
                }
                i = 1;
            }
            if (op_has_label(c) && i < nb_cargs) {
                col += zyva_log("%s$L%d", k ? "," : "", int(arg_label(op->args[k])->id));
                i++;
                k++;
            }
            for (; i < nb_cargs; i++, k++) {
                col += zyva_log("%s$0x%llx", k ? "," : "", (unsigned long long)op->args[k]);
            }
        }

        if (op->life) {
            unsigned life = op->life;
            for (; col < 48; col++) {
                zyva_log(" ");
            }
            if (life & (SYNC_ARG * 3)) {
                zyva_log("  sync:");
                for (int i = 0; i < 2; i++) {
                    if (life & (SYNC_ARG << i)) {
                        zyva_log(" %d", i);
                    }
                }
            }
            life /= DEAD_ARG;
            if (life) {
                zyva_log("  dead:");
                for (int i = 0; life; i++, life >>= 1) {
                    if (life & 1) {
                        zyva_log(" %d", i);
                    }
                }
            }
        }
        zyva_log("\n");
    }
}
