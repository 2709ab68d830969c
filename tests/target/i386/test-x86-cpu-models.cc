// The x86 CPU models as users and the management protocol see them: the
// "-cpu help" list, query-cpu-definitions and query-cpu-model-expansion.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <sstream>
#include <string>
#include <vector>

#include "target/i386/cpu-object.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "target/i386/x86-fixture.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

namespace {

// Checks three views of the CPU models against fixed expectations: the printed help text, the list
// of definitions and the expansion of one model into properties. The help test passes a
// std::string in place of a stream and this printer as the callback, so the output collects in
// memory, is cut into lines and compared. The query tests build or walk zapi structures and
// release a result with its matching free function. One machine, set up before the first test,
// serves the whole suite.
int append_printf(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    static_cast<std::string *>(opaque)->append(text);
    return int(strlen(text));
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and adds no empty line after a final one, but a blank line inside
    // the text stays as an empty string; the help test relies on that to find the end of the
    // models.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class X86CpuModelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { machine_ = new X86Machine(1 << 20, "486"); }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }
    static X86Machine *machine_;
};

X86Machine *X86CpuModelsTest::machine_;

// Skips the four characters "x86 " and takes the 16-column name field, then drops its left
// padding: 13 blanks and "486" give "486". An all-blank field would make the second substr throw.
std::string model_of(const std::string &line)
{
    // "x86 %16s  %-48s"
    std::string name = line.substr(4, 16);
    return name.substr(name.find_first_not_of(' '));
}

TEST_F(X86CpuModelsTest, TheHelpList)
{
    std::string text;
    // The string's address travels as a FILE pointer and is cast back in append_printf, so it must
    // reach the callback untouched and must not be used as a real stream.
    x86_cpu_list_models(reinterpret_cast<FILE *>(&text), append_printf);
    std::vector<std::string> lines = lines_of(text);
    // A heading, 44 models, a blank line and the second heading make 47 lines before the flag
    // words; the fixed indexes below need them.
    ASSERT_GT(lines.size(), 46u);
    EXPECT_EQ(lines[0], "Available CPUs:");

    std::vector<std::string> models;
    size_t i = 1;
    // Leaves i on the blank line, 45 with 44 models, and the flag section is located from there.
    for (; i < lines.size() && !lines[i].empty(); i++) {
        models.push_back(model_of(lines[i]));
    }
    ASSERT_EQ(models.size(), 44u);
    // Byte order within the models (digits, upper case, lower case), then
    // "base" and "max".
    auto pos = [&](const char *m) { return std::find(models.begin(), models.end(), m); };
    EXPECT_EQ(models.front(), "486");
    EXPECT_LT(pos("486"), pos("Broadwell"));
    EXPECT_LT(pos("Opteron_G5"), pos("athlon"));
    EXPECT_LT(pos("athlon"), pos("zyva32"));
    EXPECT_EQ(models[42], "base");
    EXPECT_EQ(models[43], "max");
    EXPECT_EQ(lines[1], "x86              486  " + std::string(48, ' '));
    // The 48 columns are a minimum width: this longer description is printed whole, while the 44
    // characters for "base" get four blanks.
    EXPECT_EQ(lines[44], "x86              max  Enables all features supported by the "
                         "accelerator in the current host");
    EXPECT_EQ(lines[43], "x86             base  base CPU model type with no features enabled    ");
    const auto athlon = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.starts_with("x86           athlon  ");
    });
    ASSERT_NE(athlon, lines.end());
    EXPECT_EQ(athlon->size(), 4 + 16 + 2 + 48u);

    ASSERT_EQ(lines[i + 1], "Recognized CPUID flags:");
    ASSERT_EQ(lines.size(), i + 2 + FEATURE_WORDS);
    // Names come in bit order and a nameless bit leaves no gap: sep, bit 11, follows apic, bit 9.
    EXPECT_TRUE(lines[i + 2].starts_with("  fpu vme de pse tsc msr pae mce cx8 apic sep mtrr"));
    // FEAT_KVM names "kvmclock" twice; the XSAVE words have no names.
    EXPECT_TRUE(lines[i + 2 + FEAT_KVM].starts_with("  kvmclock kvm-nopiodelay kvm-mmu kvmclock "));
    EXPECT_EQ(lines[i + 2 + FEAT_D_0_EAX], "  ");
}

TEST_F(X86CpuModelsTest, CpuDefinitionsComeInReverseOrder)
{
    CpuDefinitionInfoList *defs = zmp_query_cpu_definitions(&error_abort);
    std::vector<CpuDefinitionInfo *> v;
    for (CpuDefinitionInfoList *e = defs; e; e = e->next) {
        v.push_back(e->value);
    }
    ASSERT_EQ(v.size(), 44u);
    EXPECT_STREQ(v.front()->name, "max");
    EXPECT_STREQ(v[1]->name, "base");
    EXPECT_TRUE(v[1]->z_static);
    EXPECT_TRUE(v[1]->migration_safe);
    // What max offers depends on the accelerator and the host, so it cannot promise the same CPU
    // after a migration.
    EXPECT_FALSE(v[0]->migration_safe);
    CpuDefinitionInfo *i486 = v.back();
    EXPECT_STREQ(i486->name, "486");
    EXPECT_STREQ(i486->z_typename, "486-i386-cpu");
    // A present but empty list says that the features were checked and none is missing, which
    // differs from leaving the field out.
    EXPECT_TRUE(i486->has_unavailable_features);
    EXPECT_EQ(i486->unavailable_features, nullptr); // nothing dropped
    for (CpuDefinitionInfo *d : v) {
        if (strcmp(d->name, "zyva64") == 0) {
            std::vector<std::string> missing;
            for (strList *s = d->unavailable_features; s; s = s->next) {
                missing.push_back(s->value);
            }
            EXPECT_EQ(missing, (std::vector<std::string>{"syscall", "lm"}));
        }
    }
    zapi_free_CpuDefinitionInfoList(defs);
}

// Wraps name and props in a request on the stack. Both are borrowed: the caller keeps its
// reference to props and drops it after the call. A null props clears has_props, so the model is
// expanded as it stands.
CpuModelExpansionInfo *expand(CpuModelExpansionType type, const char *name, ZDict *props,
                              Error **errp)
{
    CpuModelInfo info = {};
    info.name = const_cast<char *>(name);
    info.has_props = props != nullptr;
    info.props = props;
    return zmp_query_cpu_model_expansion(type, &info, errp);
}

TEST_F(X86CpuModelsTest, StaticExpansionOfTheConsoleModel)
{
    CpuModelExpansionInfo *r =
        expand(CPU_MODEL_EXPANSION_TYPE_STATIC, "486", nullptr, &error_abort);
    ASSERT_NE(r, nullptr);
    // A static expansion names the static model "base" and spells out in the properties what the
    // 486 adds to it.
    EXPECT_STREQ(r->model->name, "base");
    ZDict *p = zobject_to<ZDict>(r->model->props);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zdict_get_int(p, "family"), 4);
    EXPECT_EQ(zdict_get_int(p, "model"), 8);
    EXPECT_EQ(zdict_get_int(p, "stepping"), 0);
    EXPECT_STREQ(zdict_get_str(p, "vendor"), "GenuineIntel");
    EXPECT_TRUE(zdict_get_bool(p, "fpu"));
    EXPECT_FALSE(zdict_get_bool(p, "vme"));   // the translator's default
    EXPECT_FALSE(zdict_haskey(p, "apic-id")); // not a static property
    zapi_free_CpuModelExpansionInfo(r);
}

TEST_F(X86CpuModelsTest, FullExpansionWithProperties)
{
    ZDict *props = zdict_new();
    zdict_put_bool(props, "sse", false);
    zdict_put_int(props, "stepping", 3);
    CpuModelExpansionInfo *r =
        expand(CPU_MODEL_EXPANSION_TYPE_FULL, "pentium3", props, &error_abort);
    ASSERT_NE(r, nullptr);
    // A full expansion keeps the requested name and applies the caller's properties on top of the
    // model before listing the result.
    EXPECT_STREQ(r->model->name, "pentium3");
    ZDict *p = zobject_to<ZDict>(r->model->props);
    EXPECT_FALSE(zdict_get_bool(p, "sse"));
    EXPECT_EQ(zdict_get_int(p, "stepping"), 3);
    EXPECT_TRUE(zdict_haskey(p, "apic-id"));
    EXPECT_TRUE(zdict_haskey(p, "sse4_1")); // aliases are read-write too
    EXPECT_FALSE(zdict_haskey(p, "hotplugged"));
    EXPECT_FALSE(zdict_haskey(p, "feature-words")); // read-only
    zapi_free_CpuModelExpansionInfo(r);
    zobject_unref(props);
}

TEST_F(X86CpuModelsTest, ExpansionFailures)
{
    struct Case {
        // An int rather than the enum, so that a row can carry 2, which is outside the supported
        // types.
        int type;
        const char *name;
        const char *bad_prop;
        const char *message;
    };
    const Case cases[] = {
        {CPU_MODEL_EXPANSION_TYPE_STATIC, "pentium9", nullptr, "CPU model 'pentium9' not found"},
        {2, "486", nullptr, "Unsupportted expansion type"},
        {CPU_MODEL_EXPANSION_TYPE_FULL, "486", "family",
         "Property .family doesn't take value 300 (minimum: 0, maximum: 270)"},
    };
    for (const Case &c : cases) {
        ZDict *props = nullptr;
        if (c.bad_prop) {
            props = zdict_new();
            zdict_put_int(props, c.bad_prop, 300);
        }
        Error *err = nullptr;
        CpuModelExpansionInfo *r = expand(CpuModelExpansionType(c.type), c.name, props, &err);
        EXPECT_EQ(r, nullptr);
        ASSERT_NE(err, nullptr) << c.message;
        EXPECT_STREQ(error_get_message(err), c.message);
        error_free(err);
        if (props) {
            zobject_unref(props);
        }
    }
    // Properties that are not a dictionary are ignored.
    ZString *not_a_dict = zstring_from_str("family=300");
    // Built by hand because expand accepts nothing but a dictionary; the family must stay at the
    // model's 4.
    CpuModelInfo info = {};
    info.name = const_cast<char *>("486");
    info.has_props = true;
    info.props = not_a_dict;
    CpuModelExpansionInfo *r =
        zmp_query_cpu_model_expansion(CPU_MODEL_EXPANSION_TYPE_STATIC, &info, &error_abort);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zdict_get_int(zobject_to<ZDict>(r->model->props), "family"), 4);
    zapi_free_CpuModelExpansionInfo(r);
    zobject_unref(not_a_dict);
}

} // namespace
