// The op-definition table, which ops this host supports, and the parsing
// and ordering of the backend's register constraints.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg-internal.h"

#include <bit>
#include <utility>

TCGOpDef tcg_op_defs[NB_OPS] = {
#define DEF(s, oargs, iargs, cargs, flags) \
    {#s, oargs, iargs, cargs, (oargs) + (iargs) + (cargs), (flags), nullptr, nullptr},
#include "tcg/tcg-opc.h"
};

bool tcg_op_supported(TCGOpcode op)
{
    bool have_vec = host_has_avx1 || host_has_avx2;

    switch (op) {
    case INDEX_op_div_i32:
    case INDEX_op_divu_i32:
    case INDEX_op_rem_i32:
    case INDEX_op_remu_i32:
    case INDEX_op_muluh_i32:
    case INDEX_op_mulsh_i32:
    case INDEX_op_brcond2_i32:
    case INDEX_op_setcond2_i32:
    case INDEX_op_orc_i32:
    case INDEX_op_eqv_i32:
    case INDEX_op_nand_i32:
    case INDEX_op_nor_i32:
    case INDEX_op_div_i64:
    case INDEX_op_divu_i64:
    case INDEX_op_rem_i64:
    case INDEX_op_remu_i64:
    case INDEX_op_sextract_i64:
    case INDEX_op_extrl_i64_i32:
    case INDEX_op_extrh_i64_i32:
    case INDEX_op_orc_i64:
    case INDEX_op_eqv_i64:
    case INDEX_op_nand_i64:
    case INDEX_op_nor_i64:
    case INDEX_op_muluh_i64:
    case INDEX_op_mulsh_i64:
    case INDEX_op_dup2_vec:
    case INDEX_op_neg_vec:
    case INDEX_op_orc_vec:
    case INDEX_op_not_vec:
    case INDEX_op_shls_vec:
    case INDEX_op_shrs_vec:
    case INDEX_op_sars_vec:
    case INDEX_op_shlv_vec:
    case INDEX_op_shrv_vec:
    case INDEX_op_sarv_vec:
        return false;

    case INDEX_op_andc_i32:
    case INDEX_op_andc_i64:
        return host_has_bmi1;
    case INDEX_op_ctpop_i32:
    case INDEX_op_ctpop_i64:
        return host_has_popcnt;

    case INDEX_op_mov_vec:
    case INDEX_op_dupi_vec:
    case INDEX_op_dup_vec:
    case INDEX_op_ld_vec:
    case INDEX_op_st_vec:
    case INDEX_op_add_vec:
    case INDEX_op_sub_vec:
    case INDEX_op_mul_vec:
    case INDEX_op_and_vec:
    case INDEX_op_or_vec:
    case INDEX_op_xor_vec:
    case INDEX_op_andc_vec:
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
    case INDEX_op_sari_vec:
    case INDEX_op_cmp_vec:
        return have_vec;

    default:
        if (op < INDEX_op_last_generic) {
            return true;
        }
        // The host's own ops exist whenever the backend emits them.
        assert(op > INDEX_op_last_generic && op < NB_OPS);
        return true;
    }
}

// Most constrained first: an aliased output, then by fewest allowed
// registers; constant-only arguments last.
static int get_constraint_priority(const TCGOpDef *def, int k)
{
    const TCGArgConstraint *arg_ct = &def->args_ct[k];
    if (arg_ct->ct & TCG_CT_OALIAS) {
        return TCG_TARGET_NB_REGS;
    }
    if (!(arg_ct->ct & TCG_CT_REG)) {
        return 0;
    }
    return TCG_TARGET_NB_REGS - std::popcount(arg_ct->regs) + 1;
}

// Not a stable sort: equal priorities may change places, and the allocator
// relies on this exact order.
void tcg_sort_constraints(TCGOpDef *def, int start, int n)
{
    int *a = def->sorted_args + start;
    for (int i = 0; i < n; i++) {
        a[i] = start + i;
    }
    for (int i = 0; i < n - 1; i++) {
        for (int j = i + 1; j < n; j++) {
            if (get_constraint_priority(def, a[i]) < get_constraint_priority(def, a[j])) {
                std::swap(a[i], a[j]);
            }
        }
    }
}

void tcg_parse_op_constraints(TCGContext *s)
{
    for (int op = 0; op < NB_OPS; op++) {
        TCGOpDef *def = &tcg_op_defs[op];
        if (def->flags & TCG_OPF_NOT_PRESENT) {
            continue;
        }
        int nb_args = def->nb_iargs + def->nb_oargs;
        if (nb_args == 0) {
            continue;
        }

        const TCGTargetOpDef *tdefs = tcg_op_constraints(TCGOpcode(op));
        assert(tdefs != nullptr);
        TCGType type = (def->flags & TCG_OPF_64BIT) ? TCG_TYPE_I64 : TCG_TYPE_I32;

        int i;
        for (i = 0; i < nb_args; i++) {
            const char *ct_str = tdefs->args_ct_str[i];
            assert(ct_str != nullptr);
            def->args_ct[i].regs = 0;
            def->args_ct[i].ct = 0;
            while (*ct_str != '\0') {
                switch (*ct_str) {
                case '0' ... '9': {
                    int oarg = *ct_str - '0';
                    assert(ct_str == tdefs->args_ct_str[i]);
                    assert(oarg < def->nb_oargs);
                    assert(def->args_ct[oarg].ct & TCG_CT_REG);
                    def->args_ct[i] = def->args_ct[oarg];
                    def->args_ct[oarg].ct |= TCG_CT_OALIAS;
                    def->args_ct[oarg].alias_index = uint8_t(i);
                    def->args_ct[i].ct |= TCG_CT_IALIAS;
                    def->args_ct[i].alias_index = uint8_t(oarg);
                    ct_str++;
                    break;
                }
                case '&':
                    def->args_ct[i].ct |= TCG_CT_NEWREG;
                    ct_str++;
                    break;
                case 'i':
                    def->args_ct[i].ct |= TCG_CT_CONST;
                    ct_str++;
                    break;
                default:
                    ct_str = tcg_parse_constraint_letter(&def->args_ct[i], ct_str, type);
                    assert(ct_str != nullptr);
                    break;
                }
            }
        }
        assert(i == TCG_MAX_OP_ARGS || tdefs->args_ct_str[i] == nullptr);

        tcg_sort_constraints(def, 0, def->nb_oargs);
        tcg_sort_constraints(def, def->nb_oargs, def->nb_iargs);
    }
}
