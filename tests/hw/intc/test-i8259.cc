// The 8259 pair through its ports: the initialisation sequence, priority
// and rotation, edge and level triggering with the ELCR, the acknowledge
// cycle with its spurious vectors and the cascade, poll mode, special mask
// and special fully nested modes, the monitor's information and the saved
// state.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/ioport.h"
#include "hw/core/zdev-test.h"
#include "hw/intc/i8259.h"
#include "hw/intc/intc.h"
#include "hw/isa/isa-fixture.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/main-loop.h"

namespace {

// The CPU's interrupt request line as the pair drives it.
int cpu_level;

void cpu_line(void *opaque, int n, int level)
{
    cpu_level = level;
}

IrqLine **pic_lines;

class I8259Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        ISABus *bus = isa_fixture_bus();
        if (!pic_lines) {
            pic_lines = i8259_init(bus, zyva_allocate_irq(cpu_line, nullptr, 0));
            isa_bus_irqs(bus, pic_lines);
        }
        master = PIC_COMMON(pic_master_device);
        slave = pic_slave_state;
        for (int i = 0; i < 16; i++) {
            irq_set_level(pic_lines[i], 0);
        }
        device_reset(DEVICE(master));
        device_reset(DEVICE(slave));
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // The usual PC programming: vectors 0x08 and 0x70, cascade on input 2,
    // 8086 mode, plus extra ICW4 bits.
    void program(uint8_t icw4_extra = 0, uint8_t master_base = 0x08, uint8_t slave_base = 0x70)
    {
        cpu_outb(0x20, 0x11);
        cpu_outb(0x21, master_base);
        cpu_outb(0x21, 0x04);
        cpu_outb(0x21, 0x01 | icw4_extra);
        cpu_outb(0xA0, 0x11);
        cpu_outb(0xA1, slave_base);
        cpu_outb(0xA1, 0x02);
        cpu_outb(0xA1, 0x01 | icw4_extra);
    }

    void set(int isairq, int level) { irq_set_level(pic_lines[isairq], level); }
    void pulse(int isairq)
    {
        set(isairq, 1);
        set(isairq, 0);
    }
    void raise_edge(int isairq)
    {
        set(isairq, 0);
        set(isairq, 1);
    }
    int ack() { return pic_read_irq(pic_master_device); }
    uint8_t read_isr(uint16_t port)
    {
        cpu_outb(port, 0x0B);
        uint8_t v = cpu_inb(port);
        cpu_outb(port, 0x0A);
        return v;
    }

    PICCommonState *master = nullptr;
    PICCommonState *slave = nullptr;
};

TEST_F(I8259Test, AfterResetEveryInputIsUnmaskedWithBaseZero)
{
    EXPECT_EQ(cpu_inb(0x21), 0x00);
    EXPECT_EQ(cpu_inb(0xA1), 0x00);
    EXPECT_EQ(cpu_level, 0);
    raise_edge(5);
    EXPECT_EQ(cpu_level, 1);
    EXPECT_EQ(pic_get_output(pic_master_device), 1);
    EXPECT_EQ(ack(), 5);
    EXPECT_EQ(cpu_level, 0);
    EXPECT_EQ(master->isr, 1 << 5);
}

TEST_F(I8259Test, ProgrammedVectorsOfBothChips)
{
    program();
    struct Case {
        int isairq;
        int vector;
    };
    for (const Case &c : {Case{0, 0x08}, Case{1, 0x09}, Case{7, 0x0F}, Case{8, 0x70},
                          Case{12, 0x74}, Case{15, 0x77}}) {
        raise_edge(c.isairq);
        EXPECT_EQ(ack(), c.vector) << c.isairq;
        set(c.isairq, 0);
        if (c.isairq >= 8) {
            cpu_outb(0xA0, 0x20);
        }
        cpu_outb(0x20, 0x20);
        EXPECT_EQ(master->isr | slave->isr, 0) << c.isairq;
    }
}

TEST_F(I8259Test, TheInitialisationSequenceSkipsWhatIcw1LeavesOut)
{
    struct Case {
        uint8_t icw1;
        std::vector<uint8_t> data; // the words after ICW1 on the data port
        uint8_t base;
    };
    const Case cases[] = {
        // Single mode without ICW4: ICW2 alone, then OCW1.
        {0x12, {0x40}, 0x40},
        // Cascade without ICW4: ICW2, ICW3.
        {0x10, {0x48, 0x04}, 0x48},
        // Single mode with ICW4: ICW2, ICW4.
        {0x13, {0x50, 0x01}, 0x50},
        // The low bits of ICW2 are not part of the base.
        {0x11, {0x5F, 0x04, 0x01}, 0x58},
    };
    for (const Case &c : cases) {
        cpu_outb(0x20, c.icw1);
        for (uint8_t v : c.data) {
            cpu_outb(0x21, v);
        }
        EXPECT_EQ(master->init_state, 0) << int(c.icw1);
        EXPECT_EQ(master->irq_base, c.base) << int(c.icw1);
        // Back in normal operation: the next data byte is the mask.
        cpu_outb(0x21, 0xA5);
        EXPECT_EQ(cpu_inb(0x21), 0xA5) << int(c.icw1);
    }
}

TEST_F(I8259Test, LevelModeOfIcw1IsLoggedAndIgnored)
{
    LogCapture log(LOG_UNIMP);
    cpu_outb(0x20, 0x19);
    EXPECT_EQ(log.text(), "i8259: level sensitive irq not supported\n");
    cpu_outb(0x21, 0x08);
    cpu_outb(0x21, 0x04);
    cpu_outb(0x21, 0x01);
    // Inputs stay edge-triggered: a line held high is taken once.
    set(3, 1);
    EXPECT_EQ(ack(), 0x0B);
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(cpu_level, 0);
}

TEST_F(I8259Test, Icw1ClearsTheChipButKeepsLevelRequests)
{
    program();
    cpu_outb(0x4D0, 0x08); // input 3 level-triggered
    set(3, 1);
    raise_edge(4);
    cpu_outb(0x21, 0x10);
    EXPECT_EQ(master->irr, 0x18);
    cpu_outb(0x20, 0x11);
    EXPECT_EQ(master->irr, 0x08);
    EXPECT_EQ(master->imr, 0);
    EXPECT_EQ(master->elcr, 0x08);
    EXPECT_EQ(master->init_state, 1);
}

TEST_F(I8259Test, AnEdgeHeldHighIsTakenOnceAndAFallBeforeTheAcknowledgeKeepsIt)
{
    program();
    set(1, 1);
    EXPECT_EQ(ack(), 0x09);
    cpu_outb(0x20, 0x20);
    // Still high, but no new edge.
    EXPECT_EQ(cpu_level, 0);
    EXPECT_EQ(ack(), 0x0F); // spurious
    set(1, 1);
    EXPECT_EQ(cpu_level, 0);
    set(1, 0);
    set(1, 1);
    EXPECT_EQ(cpu_level, 1);

    // The edge stays latched: a strobe shorter than the acknowledge
    // still interrupts, once.
    set(1, 0);
    EXPECT_EQ(cpu_level, 1);
    EXPECT_EQ(master->irr, 0x02);
    EXPECT_EQ(ack(), 0x09);
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(cpu_level, 0);
    EXPECT_EQ(master->irr, 0);
    // A masked edge waits for its unmasking.
    cpu_outb(0x21, 0x02);
    pulse(1);
    EXPECT_EQ(cpu_level, 0);
    cpu_outb(0x21, 0x00);
    EXPECT_EQ(cpu_level, 1);
    EXPECT_EQ(ack(), 0x09);
}

TEST_F(I8259Test, ALevelInputStaysRequestedWhileItsLineIsHigh)
{
    program();
    cpu_outb(0x4D0, 0x20);
    EXPECT_EQ(cpu_inb(0x4D0), 0x20);
    set(5, 1);
    EXPECT_EQ(ack(), 0x0D);
    EXPECT_EQ(master->irr, 0x20);
    EXPECT_EQ(cpu_level, 0); // in service
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(cpu_level, 1);
    EXPECT_EQ(ack(), 0x0D);
    set(5, 0);
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(cpu_level, 0);
    // A level that falls before the acknowledge is no longer requested.
    set(5, 1);
    EXPECT_EQ(cpu_level, 1);
    set(5, 0);
    EXPECT_EQ(cpu_level, 0);
    EXPECT_EQ(master->irr, 0);
}

TEST_F(I8259Test, TheElcrKeepsTheBitsOfItsMask)
{
    for (uint16_t port : {0x4D0, 0x4D1}) {
        cpu_outb(port, 0xFF);
        EXPECT_EQ(cpu_inb(port), 0xFF) << port;
        cpu_outb(port, 0x00);
        EXPECT_EQ(cpu_inb(port), 0x00) << port;
    }
    // A reset makes every input edge-triggered again.
    cpu_outb(0x4D0, 0x08);
    device_reset(DEVICE(master));
    EXPECT_EQ(cpu_inb(0x4D0), 0x00);
}

TEST_F(I8259Test, SpuriousVectors)
{
    program();
    // Nothing pending on the master: irq_base + 7, nothing in service.
    EXPECT_EQ(ack(), 0x0F);
    EXPECT_EQ(master->isr, 0);

    // The master presents the cascade input but the slave has nothing:
    // the slave's spurious vector, and the master's input 2 is in service.
    set(2, 1);
    EXPECT_EQ(ack(), 0x77);
    EXPECT_EQ(master->isr, 0x04);
    EXPECT_EQ(slave->isr, 0);

    // With automatic EOI the cascade input is not left in service.
    set(2, 0);
    program(0x02);
    set(2, 1);
    EXPECT_EQ(ack(), 0x77);
    EXPECT_EQ(master->isr, 0);
}

TEST_F(I8259Test, PriorityFollowsTheRotation)
{
    struct Case {
        uint8_t ocw2; // written before the requests, 0 for none
        std::vector<int> raised;
        std::vector<int> order; // the vectors in acknowledge order
    };
    const Case cases[] = {
        {0x00, {5, 1, 6}, {0x09, 0x0D, 0x0E}},
        // Set priority: level 3 lowest, so 4 highest.
        {0xC3, {1, 5, 4}, {0x0C, 0x0D, 0x09}},
        // Level 7 lowest: the default order again.
        {0xC7, {6, 1}, {0x09, 0x0E}},
    };
    for (const Case &c : cases) {
        program();
        if (c.ocw2) {
            cpu_outb(0x20, c.ocw2);
        }
        for (int irq : c.raised) {
            raise_edge(irq);
        }
        for (int vector : c.order) {
            EXPECT_EQ(ack(), vector) << int(c.ocw2);
            cpu_outb(0x20, 0x20);
        }
        for (int irq : c.raised) {
            set(irq, 0);
        }
    }
}

TEST_F(I8259Test, EndOfInterruptCommands)
{
    program();
    raise_edge(3);
    raise_edge(6);
    EXPECT_EQ(ack(), 0x0B);
    EXPECT_EQ(cpu_level, 0); // 6 waits below 3
    // Specific EOI of a level not in service changes nothing.
    cpu_outb(0x20, 0x60 | 5);
    EXPECT_EQ(master->isr, 0x08);
    // Rotate on non-specific EOI: 3 leaves service and becomes lowest.
    cpu_outb(0x20, 0xA0);
    EXPECT_EQ(master->isr, 0);
    EXPECT_EQ(master->priority_add, 4);
    EXPECT_EQ(ack(), 0x0E);
    // Rotate on specific EOI of 6: 7 becomes highest.
    cpu_outb(0x20, 0xE0 | 6);
    EXPECT_EQ(master->isr, 0);
    EXPECT_EQ(master->priority_add, 7);
    // No operation.
    cpu_outb(0x20, 0x40);
    EXPECT_EQ(master->priority_add, 7);
}

TEST_F(I8259Test, ANonSpecificEoiWithNothingInServiceDoesNotUpdate)
{
    program();
    cpu_outb(0x4D0, 0x10);
    set(4, 1); // level request
    EXPECT_EQ(cpu_level, 1);
    cpu_outb(0x21, 0x10); // masked
    EXPECT_EQ(cpu_level, 0);
    // Unmask behind the chip's back: only an update would show it.
    master->imr = 0;
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(cpu_level, 0);
    cpu_outb(0x20, 0x60 | 0); // a specific EOI updates
    EXPECT_EQ(cpu_level, 1);
}

TEST_F(I8259Test, AutomaticEoiWithAndWithoutRotation)
{
    program(0x02);
    raise_edge(3);
    EXPECT_EQ(ack(), 0x0B);
    EXPECT_EQ(master->isr, 0);
    EXPECT_EQ(master->priority_add, 0);

    cpu_outb(0x20, 0x80); // set rotate in automatic EOI
    EXPECT_EQ(master->rotate_on_auto_eoi, 1);
    raise_edge(5);
    EXPECT_EQ(ack(), 0x0D);
    EXPECT_EQ(master->priority_add, 6);
    cpu_outb(0x20, 0x00); // clear it
    EXPECT_EQ(master->rotate_on_auto_eoi, 0);
}

TEST_F(I8259Test, PollReads)
{
    program();
    cpu_outb(0x20, 0x0C);
    EXPECT_EQ(cpu_inb(0x20), 0x00);
    EXPECT_EQ(master->poll, 0);
    // Out of poll mode the port reads IRR again.
    raise_edge(6);
    EXPECT_EQ(cpu_inb(0x20), 0x40);

    cpu_outb(0x20, 0x0C);
    EXPECT_EQ(cpu_inb(0x21), 0x86); // either port polls
    EXPECT_EQ(master->isr, 0x40);
    EXPECT_EQ(master->irr, 0x00);
}

TEST_F(I8259Test, Ocw3SelectsTheRegisterTheCommandPortReads)
{
    program();
    raise_edge(1);
    raise_edge(4);
    EXPECT_EQ(ack(), 0x09);
    EXPECT_EQ(cpu_inb(0x20), 0x10); // IRR
    cpu_outb(0x20, 0x0B);
    EXPECT_EQ(cpu_inb(0x20), 0x02); // ISR
    // Without bit 1 the selection stays.
    cpu_outb(0x20, 0x08);
    EXPECT_EQ(cpu_inb(0x20), 0x02);
    cpu_outb(0x20, 0x0A);
    EXPECT_EQ(cpu_inb(0x20), 0x10);
}

TEST_F(I8259Test, SpecialMaskLetsLowerInputsThroughPastMaskedService)
{
    program();
    raise_edge(3);
    EXPECT_EQ(ack(), 0x0B);
    cpu_outb(0x21, 0x08); // mask the input in service
    raise_edge(5);
    EXPECT_EQ(cpu_level, 0);
    cpu_outb(0x20, 0x68); // set special mask
    raise_edge(6);
    EXPECT_EQ(master->special_mask, 1);
    EXPECT_EQ(cpu_level, 1);
    EXPECT_EQ(ack(), 0x0D);
    cpu_outb(0x20, 0x48); // reset special mask
    EXPECT_EQ(master->special_mask, 0);
}

TEST_F(I8259Test, TheCascadeAndSpecialFullyNestedMode)
{
    for (bool sfnm : {false, true}) {
        program(sfnm ? 0x10 : 0x00);
        raise_edge(12);
        EXPECT_EQ(ack(), 0x74);
        EXPECT_EQ(master->isr, 0x04);
        EXPECT_EQ(slave->isr, 0x10);
        // A higher-priority slave request while the cascade input serves.
        raise_edge(9);
        EXPECT_EQ(cpu_level, sfnm ? 1 : 0) << sfnm;
        if (sfnm) {
            EXPECT_EQ(ack(), 0x71);
            EXPECT_EQ(slave->isr, 0x12);
        }
        set(12, 0);
        set(9, 0);
    }
}

TEST_F(I8259Test, TheMonitorShowsBothChipsAndTheMastersCounters)
{
    program();
    const HmpCommand *irq_row = hmp_find_info_command("irq");
    const HmpCommand *pic_row = hmp_find_info_command("pic");
    ASSERT_NE(irq_row, nullptr);
    ASSERT_NE(pic_row, nullptr);

    auto info_irq = [&] {
        CaptureMonitor mon;
        irq_row->cmd(mon.get(), nullptr);
        return mon.lines();
    };
    auto count_of = [](const std::string &out, int irq) -> uint64_t {
        char key[8];
        snprintf(key, sizeof(key), "\n%2d: ", irq);
        size_t at = out.find(key);
        return at == std::string::npos ? 0 : strtoull(out.c_str() + at + 5, nullptr, 10);
    };
    std::string before = info_irq();
    // Rising levels count; a level already high does not.
    for (int i = 0; i < 3; i++) {
        pulse(3);
    }
    set(10, 1);
    set(10, 1);
    set(10, 0);
    std::string out = info_irq();

    // The counters are the pair's: one block, under the master only.
    EXPECT_EQ(out.find("IRQ statistics for isa-i8259:\n"), 0u) << out;
    EXPECT_EQ(out.find("IRQ statistics for", 1), std::string::npos) << out;
    EXPECT_EQ(out.find("not available"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, 3), count_of(before, 3) + 3);
    EXPECT_EQ(count_of(out, 10), count_of(before, 10) + 1);
    EXPECT_EQ(count_of(out, 14), count_of(before, 14));

    CaptureMonitor pic;
    master->priority_add = 3;
    cpu_outb(0x21, 0xB8);
    cpu_outb(0x4D1, 0x0C);
    cpu_outb(0xA0, 0x0B);
    pic_row->cmd(pic.get(), nullptr);
    // One line per chip, in the object tree's order.
    // The edges pulsed above are still latched, the slave's through the
    // cascade input.
    const std::string pic0 =
        "pic0: irr=0c imr=b8 isr=00 hprio=3 irq_base=08 rr_sel=0 elcr=00 fnm=0\n";
    const std::string pic1 =
        "pic1: irr=04 imr=00 isr=00 hprio=0 irq_base=70 rr_sel=1 elcr=0c fnm=0\n";
    EXPECT_TRUE(pic.lines() == pic0 + pic1 || pic.lines() == pic1 + pic0) << pic.lines();
}

TEST_F(I8259Test, TheSavedStateRoundTripsTheRegistersButNotTheConfiguration)
{
    program(0x10);
    cpu_outb(0x4D0, 0x28);
    raise_edge(4);
    set(5, 1);
    ack();
    cpu_outb(0x21, 0x80);
    cpu_outb(0x20, 0xC2);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(master));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "i8259");

    PICCommonState saved = *master;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, master, &bytes), 0);
    EXPECT_EQ(bytes.size(), 16u);

    device_reset(DEVICE(master));
    ASSERT_EQ(master->irr, 0x00);
    ASSERT_EQ(master->imr, 0);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, master, bytes), 0);
    for (auto field : {&PICCommonState::last_irr, &PICCommonState::irr, &PICCommonState::imr,
                       &PICCommonState::isr, &PICCommonState::priority_add,
                       &PICCommonState::irq_base, &PICCommonState::special_fully_nested_mode,
                       &PICCommonState::init4, &PICCommonState::elcr}) {
        EXPECT_EQ(master->*field, saved.*field);
    }
    EXPECT_EQ(master->imr, 0x80);
    EXPECT_EQ(master->priority_add, 3);
    EXPECT_EQ(master->elcr, 0x28);
    EXPECT_EQ(master->elcr_mask, 0xFF);
    EXPECT_EQ(DEVICE(master)->instance_id_alias, 0x20);
    EXPECT_EQ(DEVICE(slave)->instance_id_alias, 0xA0);
}

TEST_F(I8259Test, ThePairIsWiredAtTheUsualPorts)
{
    EXPECT_TRUE(master->master);
    EXPECT_FALSE(slave->master);
    EXPECT_EQ(master->iobase, 0x20u);
    EXPECT_EQ(slave->iobase, 0xA0u);
    EXPECT_EQ(master->elcr_addr, 0x4D0u);
    EXPECT_EQ(slave->elcr_addr, 0x4D1u);
    EXPECT_EQ(master->parent_obj.ioport_id, 0x20);
    EXPECT_EQ(slave->parent_obj.ioport_id, 0xA0);
    // Wider accesses reach the chip byte by byte: a word write sets both
    // the command and the mask registers.
    program();
    cpu_outw(0x20, 0x5A0A);
    EXPECT_EQ(cpu_inb(0x21), 0x5A);
    EXPECT_FALSE(DEVICE_GET_CLASS(master)->user_creatable);
}

} // namespace
