// Interrupt lines: driving levels, arrays, inversion, splitting, proxies
// and interception.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hw/irq.h"
#include "zdev-test.h"

namespace {

// One call of a handler: whose opaque, which line, which level.
struct Seen {
    void *opaque;
    int n;
    int level;
    // Lets whole call lists be compared at once, which checks the order and number of calls as
    // well as their arguments.
    bool operator==(const Seen &) const = default;
};

// A global, since handlers are plain functions; SetUp empties it for each test.
std::vector<Seen> seen;

void record(void *opaque, int n, int level)
{
    seen.push_back({opaque, n, level});
}

class IrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        seen.clear();
    }
};

// Only the addresses matter: they tell which registration a call came from.
int tag_a, tag_b;

TEST_F(IrqTest, DrivingNoLineIsANoOp)
{
    irq_set_level(nullptr, 1);
    irq_raise(nullptr);
    EXPECT_TRUE(seen.empty());
}

TEST_F(IrqTest, LineCallsItsHandlerWithOpaqueNumberAndLevel)
{
    IrqLine *line = zyva_allocate_irq(record, &tag_a, 7);
    // Lowering a line that was never raised still calls the handler, and 3 arrives as 3: levels
    // are neither filtered nor reduced to 0 and 1.
    irq_set_level(line, 0);
    irq_set_level(line, 3);
    irq_raise(line);
    EXPECT_EQ(seen, (std::vector<Seen>{{&tag_a, 7, 0}, {&tag_a, 7, 3}, {&tag_a, 7, 1}}));
    EXPECT_STREQ(object_get_type_name(OBJECT(line)), TYPE_IRQ);
    irq_free(line);
}

TEST_F(IrqTest, ExtendedArrayNumbersNewLinesAfterTheOldOnes)
{
    IrqLine **lines = irq_allocate_array(record, &tag_a, 3);
    // Use the returned array from here on, as the old pointer may no longer be valid. The new
    // lines carry their own opaque, but their numbers go on from 3.
    lines = irq_extend_array(lines, 3, record, &tag_b, 2);
    for (int i = 0; i < 5; i++) {
        irq_set_level(lines[i], 1);
    }
    EXPECT_EQ(seen,
              (std::vector<Seen>{
                  {&tag_a, 0, 1}, {&tag_a, 1, 1}, {&tag_a, 2, 1}, {&tag_b, 3, 1}, {&tag_b, 4, 1}}));
    irq_free_array(lines, 5);
}

TEST_F(IrqTest, ExtendingNoArrayIgnoresTheOldLength)
{
    // With no old array the length 9 counts as 0, so the second line gets number 1 and not 10.
    IrqLine **lines = irq_extend_array(nullptr, 9, record, &tag_a, 2);
    irq_set_level(lines[1], 1);
    EXPECT_EQ(seen, (std::vector<Seen>{{&tag_a, 1, 1}}));
    irq_free_array(lines, 2);
}

TEST_F(IrqTest, FreeingAnArrayReleasesEveryLine)
{
    IrqLine **lines = irq_allocate_array(record, nullptr, 2);
    IrqLine *kept = lines[1];
    // Keeps this one line alive past the array, so that its reference count can still be read
    // afterwards.
    object_ref(OBJECT(kept));
    irq_free_array(lines, 2);
    // Only the extra reference is left.
    EXPECT_EQ(std::atomic_ref<uint32_t>(OBJECT(kept)->ref).load(), 1u);
    irq_free(kept);
}

TEST_F(IrqTest, InvertedLineDrivesTheLogicalInverse)
{
    IrqLine *target = zyva_allocate_irq(record, &tag_a, 2);
    IrqLine *inv = irq_invert(target);
    // The target is raised at once: its source starts low.
    ASSERT_EQ(seen, (std::vector<Seen>{{&tag_a, 2, 1}}));

    // The inverse is logical, not bitwise: 5 and -1 both give 0, and only 0 gives 1.
    const struct {
        int in;
        int out;
    } cases[] = {{1, 0}, {5, 0}, {0, 1}, {-1, 0}};
    for (const auto &c : cases) {
        seen.clear();
        irq_set_level(inv, c.in);
        EXPECT_EQ(seen, (std::vector<Seen>{{&tag_a, 2, c.out}})) << "level " << c.in;
    }
    // The forwarding line goes first, so that it never points at a freed target.
    irq_free(inv);
    irq_free(target);
}

TEST_F(IrqTest, SplitLineDrivesFirstThenSecondWithTheSameLevel)
{
    IrqLine *a = zyva_allocate_irq(record, &tag_a, 1);
    IrqLine *b = zyva_allocate_irq(record, &tag_b, 2);
    IrqLine *split = irq_split(a, b);
    // 6 shows that the level is passed on as it is.
    irq_set_level(split, 6);
    EXPECT_EQ(seen, (std::vector<Seen>{{&tag_a, 1, 6}, {&tag_b, 2, 6}}));
    irq_free(split);
    irq_free(a);
    irq_free(b);
}

TEST_F(IrqTest, ProxyForwardsOnlyOnceItsSlotHoldsAnArray)
{
    IrqLine **targets = nullptr;
    // The proxy gets the address of the slot, not its content, and looks there at each call. The
    // slot must therefore outlive the proxy.
    IrqLine **proxy = irq_proxy(&targets, 2);
    irq_set_level(proxy[1], 1);
    EXPECT_TRUE(seen.empty());

    targets = irq_allocate_array(record, &tag_b, 2);
    // The level sent while the slot was empty is not replayed: only the two calls from here on are
    // seen.
    irq_set_level(proxy[1], 1);
    irq_set_level(proxy[0], 0);
    EXPECT_EQ(seen, (std::vector<Seen>{{&tag_b, 1, 1}, {&tag_b, 0, 0}}));
    irq_free_array(proxy, 2);
    irq_free_array(targets, 2);
}

std::vector<int> intercepted;

// The opaque points to the slot with the saved original line, hence the extra dereference.
void intercept(void *opaque, int n, int level)
{
    intercepted.push_back(level);
    // Forward a doubled level to the saved original.
    irq_set_level(*static_cast<IrqLine **>(opaque), level * 2);
}

// Intercepted lines live for the process.
IrqLine **intercepted_lines;

TEST_F(IrqTest, InterceptedLinesSeeTheLevelAndCanForwardIt)
{
    IrqLine **lines = intercepted_lines = irq_allocate_array(record, &tag_a, 2);
    intercepted.clear();
    irq_intercept_lines(lines, intercept, 2);
    irq_set_level(lines[1], 3);
    irq_set_level(lines[0], 1);
    EXPECT_EQ(intercepted, (std::vector<int>{3, 1}));
    // The original handler still sees its own opaque and line number.
    EXPECT_EQ(seen, (std::vector<Seen>{{&tag_a, 1, 6}, {&tag_a, 0, 2}}));
}

} // namespace
