// A paging dump of an x86 guest: after the paging guest has run, its page
// tables give the ELF dump's program headers their virtual addresses
// (identity for the first 4 MiB, 0x400000 on physical 0x300000), which
// readelf shows.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "program-run.h"
#include "sysemu/runstate.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

#include <regex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t GUEST_BASE = 0x10000;

TEST(X86DumpPaging, ProgramHeadersCarryThePageTablesVirtualAddresses)
{
    X86Machine m;
    ASSERT_TRUE(m.load_guest("paging", GUEST_BASE));
    m.enter_real(GUEST_BASE >> 4, 0);
    ASSERT_EQ(m.run().stop, X86Stop::Exit);
    // Stopped, as a dump leaves a stopped machine.
    runstate_set(RUN_STATE_PAUSED);

    zyva_test::TempDir dir("dump-paging");
    const std::string path = dir.path("p.elf");
    Error *err = nullptr;
    zmp_dump_guest_memory(true, ("file:" + path).c_str(), false, false, false, 0, false, 0, false,
                          DUMP_GUEST_MEMORY_FORMAT_ELF, &err);
    ASSERT_EQ(err, nullptr) << error_get_message(err);

    const auto r = zyva_test::run_command(dir.dir(), "readelf -l -W '" + path + "'", 30);
    ASSERT_EQ(r.status, 0) << r.err;
    static const std::regex load(R"(LOAD\s+0x[0-9a-f]+ (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+))");
    std::vector<std::string> rows;
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), load), end; i != end; ++i) {
        rows.push_back((*i)[1].str() + " " + (*i)[2].str() + " " + (*i)[3].str());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"0x00000000 0x00000000 0x400000",
                                              "0x00400000 0x00300000 0x02000"}))
        << r.out;
    runstate_set(RUN_STATE_RUNNING);
}

} // namespace
