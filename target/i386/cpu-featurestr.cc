// The -cpu feature string: "+flag" and "-flag" items, which realize
// applies to every CPU, and "key=value" or "key" items, which become
// global property defaults of the chosen CPU type.
#include "util/osdep.h"

#include "target/i386/cpu-object.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <string_view>
#include <vector>

#include "hw/zdev-properties.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

// Process-wide; main thread under the big lock.
struct FeatureStringState {
    // Set by the first parse, even if its string is null or turns out to be bad, so later calls do
    // nothing.
    bool parsed = false;
    // Names from "+" items without the sign, in the order given. Underscores stay as written,
    // unlike in keys.
    std::vector<std::string> plus;
    std::vector<std::string> minus;
};

// One record, built on first use, is shared by parsing, by each CPU's realize and by the test
// reset.
FeatureStringState &featurestr_state()
{
    static FeatureStringState state;
    return state;
}

bool contains(const std::vector<std::string> &list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

// Splits the string at commas. For "+avx,foo_bar=1,xsave" it stores "avx" in the plus list and
// registers foo-bar as "1" and xsave as "on" for the type typename_. The features buffer is only
// read.
void x86_cpu_parse_featurestr(const char *typename_, char *features, Error **errp)
{
    FeatureStringState &st = featurestr_state();
    if (st.parsed) {
        return;
    }
    st.parsed = true;
    if (!features) {
        return;
    }

    bool ambiguous = false;
    std::string_view rest(features);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // The last item has no comma after it; emptying rest then ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Doubled, leading or trailing commas produce empty items, and item[0] below needs at
        // least one character.
        if (item.empty()) {
            continue;
        }
        if (item[0] == '+') {
            st.plus.emplace_back(item.substr(1));
            continue;
        }
        if (item[0] == '-') {
            st.minus.emplace_back(item.substr(1));
            continue;
        }

        size_t eq = item.find('=');
        // Without "=", eq is npos and the key is the whole item.
        std::string key(item.substr(0, eq));
        std::string val =
            eq == std::string_view::npos ? std::string("on") : std::string(item.substr(eq + 1));
        // Only the key is normalised, and before the list checks and the tsc-freq test, which
        // compare the dashed form.
        std::replace(key.begin(), key.end(), '_', '-');

        if (contains(st.plus, key)) {
            warn_report("Ambiguous CPU model string. Don't mix both \"+%s\" and \"%s=%s\"",
                        key.c_str(), key.c_str(), val.c_str());
            ambiguous = true;
        }
        if (contains(st.minus, key)) {
            warn_report("Ambiguous CPU model string. Don't mix both \"-%s\" and \"%s=%s\"",
                        key.c_str(), key.c_str(), val.c_str());
            ambiguous = true;
        }

        if (key == "tsc-freq") {
            uint64_t tsc_freq;
            const char *end;
            int ret = zyva_strtosz_metric(val.c_str(), &end, &tsc_freq);
            // Trailing text after the number is refused, and so is a value that would not fit the
            // signed conversion below. Properties registered from earlier items stay registered.
            if (ret < 0 || *end != '\0' || tsc_freq > uint64_t(INT64_MAX)) {
                error_set_generic(errp, "bad numerical value %s", val.c_str());
                return;
            }
            // tsc-freq is an alias that accepts a size suffix; the property behind it gets a plain
            // decimal integer.
            key = "tsc-frequency";
            val = std::to_string(int64_t(tsc_freq));
        }

        // The record lives for the whole process, as the registry wants.
        GlobalPropertyDefault *prop = g_new0(GlobalPropertyDefault, 1);
        prop->driver = g_strdup(typename_);
        prop->property = g_strdup(key.c_str());
        prop->value = g_strdup(val.c_str());
        prop->errp = &error_fatal;
        zdev_prop_register_global(prop);
    }
    // Printed once at the end, however many keys were ambiguous. Ambiguity is no error, and the
    // items still take effect.
    if (ambiguous) {
        warn_report("Compatibility of ambiguous CPU model strings won't be kept on future ZYVA "
                    "versions");
    }
}

// Lets a test parse another string in the same process. Properties already registered globally are
// not withdrawn.
void x86_cpu_reset_featurestr_for_test()
{
    FeatureStringState &st = featurestr_state();
    st.parsed = false;
    st.plus.clear();
    st.minus.clear();
}

// Realize's feature expansion, step 2: the plus list turns its flags on,
// then the minus list off; the first unknown name is the error.
void x86_cpu_apply_featurestr_lists(X86CPU *cpu, Error **errp)
{
    // The lists are only read, so every CPU realized later gets the same flags. A name in both
    // lists ends up off.
    FeatureStringState &st = featurestr_state();
    Error *local_err = nullptr;
    for (const std::string &name : st.plus) {
        object_property_set_bool(OBJECT(cpu), true, name.c_str(), &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    for (const std::string &name : st.minus) {
        object_property_set_bool(OBJECT(cpu), false, name.c_str(), &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
}
