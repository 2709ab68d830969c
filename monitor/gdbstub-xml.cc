// The target description that the debugger fetches with qXfer: a small
// generated "target.xml" naming the architecture and the CPU class's core
// document, and the built-in documents of the x86 register set.  Their
// register order is the x86 class's register numbering (41 registers:
// eax-edi, eip, eflags, six selectors, st0-st7, eight x87 control words,
// xmm0-xmm7, mxcsr).
#include "util/osdep.h"

#include <atomic>

#include "gdbstub-internal.h"

#include "hw/core/cpu.h"

namespace {

// One built-in document. gdb_feature_xml finds it by name and returns the text as it is;
// gdb_xfer_features measures that with strlen and serves it in slices, so it has to stay the same
// from one request to the next.
struct GdbXmlDocument {
    // The file name that other documents use in their xi:include href, and that the debugger sends
    // back as the annex.
    const char *name;
    // A document may refer to others instead of holding registers itself: "i386-32bit.xml" just
    // includes the core and SSE documents, which the debugger then requests by name.
    const char *text;
};

// A register without regnum gets the number after the one before it, so adding or moving a line
// shifts those that follow. The core document holds 8 + 2 + 6 + 8 + 8 = 32 registers, numbered 0
// to 31; the SSE document pins xmm0 to 32, which puts mxcsr at 40. The bit sizes add up to 64 + 80
// + 32 + 128 + 4 = 308 bytes. The class's register reads have to deliver these sizes in this
// order, since the g packet is packed without padding.
constexpr GdbXmlDocument gdb_xml_documents[] = {
    {"i386-32bit.xml", "<?xml version=\"1.0\"?>\n"
                       "<!-- The x86 register set of the zyva debugger stub. -->\n"
                       "<!-- I386 with SSE -->\n"
                       "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                       "<feature name=\"org.gnu.gdb.i386.32bit\">\n"
                       "  <xi:include href=\"i386-32bit-core.xml\"/>\n"
                       "  <xi:include href=\"i386-32bit-sse.xml\"/>\n"
                       "</feature>\n"},
    {"i386-32bit-core.xml", "<?xml version=\"1.0\"?>\n"
                            "<!-- The x86 core registers of the zyva debugger stub. -->\n"
                            "<!-- I386 core registers -->\n"
                            "<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
                            "<feature name=\"org.gnu.gdb.i386.core\">\n"
                            "  <flags id=\"i386_eflags\" size=\"4\">\n"
                            "    <field name=\"CF\" start=\"0\" end=\"0\"/>\n"
                            "    <field name=\"\" start=\"1\" end=\"1\"/>\n"
                            "    <field name=\"PF\" start=\"2\" end=\"2\"/>\n"
                            "    <field name=\"AF\" start=\"4\" end=\"4\"/>\n"
                            "    <field name=\"ZF\" start=\"6\" end=\"6\"/>\n"
                            "    <field name=\"SF\" start=\"7\" end=\"7\"/>\n"
                            "    <field name=\"TF\" start=\"8\" end=\"8\"/>\n"
                            "    <field name=\"IF\" start=\"9\" end=\"9\"/>\n"
                            "    <field name=\"DF\" start=\"10\" end=\"10\"/>\n"
                            "    <field name=\"OF\" start=\"11\" end=\"11\"/>\n"
                            "    <field name=\"NT\" start=\"14\" end=\"14\"/>\n"
                            "    <field name=\"RF\" start=\"16\" end=\"16\"/>\n"
                            "    <field name=\"VM\" start=\"17\" end=\"17\"/>\n"
                            "    <field name=\"AC\" start=\"18\" end=\"18\"/>\n"
                            "    <field name=\"VIF\" start=\"19\" end=\"19\"/>\n"
                            "    <field name=\"VIP\" start=\"20\" end=\"20\"/>\n"
                            "    <field name=\"ID\" start=\"21\" end=\"21\"/>\n"
                            "  </flags>\n"
                            "\n"
                            "  <reg name=\"eax\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"ecx\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"edx\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"ebx\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"esp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
                            "  <reg name=\"ebp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
                            "  <reg name=\"esi\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"edi\" bitsize=\"32\" type=\"int32\"/>\n"
                            "\n"
                            "  <reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\"/>\n"
                            "  <reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\"/>\n"
                            "  <reg name=\"cs\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"ss\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"ds\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"es\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"fs\" bitsize=\"32\" type=\"int32\"/>\n"
                            "  <reg name=\"gs\" bitsize=\"32\" type=\"int32\"/>\n"
                            "\n"
                            "  <reg name=\"st0\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st1\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st2\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st3\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st4\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st5\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st6\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "  <reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\"/>\n"
                            "\n"
                            "  <reg name=\"fctrl\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"fstat\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"ftag\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"fiseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"fioff\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"foseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"fooff\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "  <reg name=\"fop\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
                            "</feature>\n"},
    {"i386-32bit-sse.xml",
     "<?xml version=\"1.0\"?>\n"
     "<!-- The x86 SSE registers of the zyva debugger stub. -->\n"
     "<!-- I386 SSE registers -->\n"
     "<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
     "<feature name=\"org.gnu.gdb.i386.32bit.sse\">\n"
     "  <vector id=\"v4f\" type=\"ieee_single\" count=\"4\"/>\n"
     "  <vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/>\n"
     "  <vector id=\"v16i8\" type=\"int8\" count=\"16\"/>\n"
     "  <vector id=\"v8i16\" type=\"int16\" count=\"8\"/>\n"
     "  <vector id=\"v4i32\" type=\"int32\" count=\"4\"/>\n"
     "  <vector id=\"v2i64\" type=\"int64\" count=\"2\"/>\n"
     "  <union id=\"vec128\">\n"
     "    <field name=\"v4_float\" type=\"v4f\"/>\n"
     "    <field name=\"v2_double\" type=\"v2d\"/>\n"
     "    <field name=\"v16_int8\" type=\"v16i8\"/>\n"
     "    <field name=\"v8_int16\" type=\"v8i16\"/>\n"
     "    <field name=\"v4_int32\" type=\"v4i32\"/>\n"
     "    <field name=\"v2_int64\" type=\"v2i64\"/>\n"
     "    <field name=\"uint128\" type=\"uint128\"/>\n"
     "  </union>\n"
     "  <flags id=\"i386_mxcsr\" size=\"4\">\n"
     "    <field name=\"IE\" start=\"0\" end=\"0\"/>\n"
     "    <field name=\"DE\" start=\"1\" end=\"1\"/>\n"
     "    <field name=\"ZE\" start=\"2\" end=\"2\"/>\n"
     "    <field name=\"OE\" start=\"3\" end=\"3\"/>\n"
     "    <field name=\"UE\" start=\"4\" end=\"4\"/>\n"
     "    <field name=\"PE\" start=\"5\" end=\"5\"/>\n"
     "    <field name=\"DAZ\" start=\"6\" end=\"6\"/>\n"
     "    <field name=\"IM\" start=\"7\" end=\"7\"/>\n"
     "    <field name=\"DM\" start=\"8\" end=\"8\"/>\n"
     "    <field name=\"ZM\" start=\"9\" end=\"9\"/>\n"
     "    <field name=\"OM\" start=\"10\" end=\"10\"/>\n"
     "    <field name=\"UM\" start=\"11\" end=\"11\"/>\n"
     "    <field name=\"PM\" start=\"12\" end=\"12\"/>\n"
     "    <field name=\"FZ\" start=\"15\" end=\"15\"/>\n"
     "  </flags>\n"
     "\n"
     "  <reg name=\"xmm0\" bitsize=\"128\" type=\"vec128\" regnum=\"32\"/>\n"
     "  <reg name=\"xmm1\" bitsize=\"128\" type=\"vec128\"/>\n"
     "  <reg name=\"xmm2\" bitsize=\"128\" type=\"vec128\"/>\n"
     "  <reg name=\"xmm3\" bitsize=\"128\" type=\"vec128\"/>\n"
     "  <reg name=\"xmm4\" bitsize=\"128\" type=\"vec128\"/>\n"
     "  <reg name=\"xmm5\" bitsize=\"128\" type=\"vec128\"/>\n"
     "  <reg name=\"xmm6\" bitsize=\"128\" type=\"vec128\"/>\n"
     "  <reg name=\"xmm7\" bitsize=\"128\" type=\"vec128\"/>\n"
     "\n"
     "  <reg name=\"mxcsr\" bitsize=\"32\" type=\"i386_mxcsr\" group=\"vector\"/>\n"
     "</feature>\n"},
};

// Built on the first request and kept for the life of the process.
char target_xml[1024];

void append(const char *text)
{
    // g_strlcat takes the size of the whole buffer, not the room left, and keeps the text
    // terminated, so what goes beyond 1023 characters is cut off. Each include costs 21 characters
    // plus the name, 35 for "i386-32bit.xml".
    g_strlcat(target_xml, text, sizeof(target_xml));
}

} // namespace

// Resolves the annex to a document, or to null when there is none; *end is set in both cases, so
// that the caller can parse on. The result points to static storage and must not be freed.
const char *gdb_feature_xml(const char *annex, const char **end, CPUClass *cc)
{
    // For "target.xml:0,ffb" the colon is at 10, so len is 10 and *end is left on ":0,ffb";
    // gdb_xfer_features skips the colon and reads offset 0 and length 0xffb. Without a colon the
    // whole text is the name.
    const char *colon = strchr(annex, ':');
    // An empty name has len 0, for which the comparison with "target.xml" below also succeeds; a
    // longer name such as "target.xml2" differs at the terminator and does not.
    const size_t len = colon ? size_t(colon - annex) : strlen(annex);
    *end = annex + len;
    // A leading part of the name also selects it.
    if (strncmp(annex, "target.xml", len) == 0) {
        // Static storage starts as zeros, so an empty first character means not built yet.
        // Register sets have to be added before the first fetch, as one added later would be
        // absent from the kept text.
        if (!target_xml[0]) {
            // The description is built from the first vCPU and then serves for all.
            CPUState *cpu = first_cpu.load(std::memory_order_acquire);
            append("<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>");
            if (cc->gdb_arch_name) {
                // The hook returns an allocated string, which is freed here once it has been
                // copied.
                char *arch = cc->gdb_arch_name(cpu);
                append("<architecture>");
                append(arch);
                append("</architecture>");
                g_free(arch);
            }
            append("<xi:include href=\"");
            // The core file name is not tested here: gdb_xfer_features has already turned away a
            // class without one.
            append(cc->gdb_core_xml_file);
            append("\"/>");
            // The blocks come in registration order, which is also number order, and after the
            // core document, so the debugger counts its way to the same numbers that
            // gdb_add_register_set assigned. The null past the last block ends the loop.
            for (int i = 0; const char *xml = gdb_register_set_xml(cpu, i); i++) {
                append("<xi:include href=\"");
                append(xml);
                append("\"/>");
            }
            append("</target>");
        }
        return target_xml;
    }
    for (const GdbXmlDocument &doc : gdb_xml_documents) {
        // Here the name must match in full. The length test sees to that: strncmp alone, over the
        // 10 characters of "i386-32bit", would accept the first document.
        if (strlen(doc.name) == len && strncmp(doc.name, annex, len) == 0) {
            return doc.text;
        }
    }
    // gdb_xfer_features turns null into E00. The name of an added register set ends here too when
    // the table has no document for it.
    return nullptr;
}
