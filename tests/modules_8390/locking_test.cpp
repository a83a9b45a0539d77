// The register lock of the 8390 module on these uniprocessor hosts: which form each operation takes (the
// interrupt-saving form or the plain one), that every take is matched by a release followed by the
// preemption point, and that the processor's interrupt flag and the card's line come back as they were.
#include "tests/modules_8390/fixture.h"

namespace ns8390_test {
namespace {

using ::testing::ElementsAreArray;
using events = std::vector<std::string>;

// The first two events are the take and the rest the release. The interrupt flag is restored
// before the preemption count drops, so the preemption point is reached with interrupts on again.
const events irqsave_round = {"cli", "preempt+1", "sti", "preempt-1", "preempt_point"};
// The same round entered with interrupts already off: cli is still issued, but the restore finds
// them off before and records no sti.
const events irqsave_round_interrupts_off = {"cli", "preempt+1", "preempt-1", "preempt_point"};
const events plain_round = {"preempt+1", "preempt-1", "preempt_point"};

events concat(std::initializer_list<events> parts) {
    events out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each test starts with one open device and an empty event list, so the events seen come from its
// own calls alone.
class Locking : public Core {
  protected:
    void SetUp() override {
        load();
        a = &add_board(station_a);
        open(*a);
        a->chip().set_tx_completion(dp8390::chip::tx_completion::held);  // no completion interrupt mid-scene
        host.cpu().clear_events();
    }
    const events& seen() { return host.cpu().events(); }
    events line_off() const { return {"disable_irq " + std::to_string(a->dev()->irq)}; }
    events line_on() const { return {"enable_irq " + std::to_string(a->dev()->irq)}; }
    board* a = nullptr;
};

TEST_F(Locking, HostContextOperationsTakeTheInterruptSavingForm) {
    struct op {
        const char* name;
        void (*run)(const core_exports&, net_device*);
    };
    // The entries share one device and run in this order. Statistics expects a lock round even
    // after close, so the direct call to the module's close must leave the device's running bit
    // set.
    const op ops[] = {
        {"open", [](const core_exports& c, net_device* d) { c.open(d); }},
        {"close", [](const core_exports& c, net_device* d) { c.close(d); }},
        {"statistics", [](const core_exports& c, net_device* d) { c.get_stats(d); }},
        {"receive mode", [](const core_exports& c, net_device* d) { c.set_multicast_list(d); }},
    };
    for (const op& o : ops) {
        SCOPED_TRACE(o.name);
        host.cpu().clear_events();
        o.run(*core, a->dev());
        EXPECT_THAT(seen(), ElementsAreArray(irqsave_round));
        expect_settled(o.name);
    }
}

// Two operations in a row, so a release that enabled interrupts would show as an sti in the first
// round.
TEST_F(Locking, InterruptSavingFormKeepsInterruptsOffWhenCalledWithThemOff) {
    host.cpu().set_interrupts_enabled(false);
    core->set_multicast_list(a->dev());
    core->get_stats(a->dev());
    EXPECT_FALSE(host.cpu().interrupts_enabled()) << "the release must restore the saved flag, not enable";
    EXPECT_THAT(seen(), ElementsAreArray(concat({irqsave_round_interrupts_off, irqsave_round_interrupts_off})));
    host.cpu().set_interrupts_enabled(true);
}

TEST_F(Locking, StatisticsOfAStoppedDeviceTakeNoLock) {
    // Clears the running bit. The mask has the width of a host word, so the other state bits are
    // kept.
    a->dev()->state &= ~host_abi::word{1};
    core->get_stats(a->dev());
    EXPECT_TRUE(seen().empty());
}

// Completions are held, so the first two sends each occupy a transmit buffer and the third finds
// none free. All take the line off before the plain lock and put it back after the release, the
// refused one included.
TEST_F(Locking, TransmitMasksUnderTheSavingFormThenCopiesWithTheLineOffUnderThePlainForm) {
    EXPECT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 100)), 0);
    const events one_send = concat({irqsave_round, line_off(), plain_round, line_on()});
    EXPECT_THAT(seen(), ElementsAreArray(one_send));
    host.cpu().clear_events();
    EXPECT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 100)), 0);
    host.cpu().clear_events();
    sk_buff* refused = frame(ethernet_frame(station_b, station_a, 100));
    // 0x10 is the busy answer. The frame still belongs to the caller, which is why the test frees
    // it itself.
    EXPECT_EQ(core->start_xmit(refused, a->dev()), 0x10);
    EXPECT_THAT(seen(), ElementsAreArray(one_send)) << "the busy exit releases in the same order";
    host.free_frame(refused, "test", host_sim::frame_end::consumed);
}

// Same shape as a transmit: the line is disabled between the two lock rounds and enabled again
// only after the second release.
TEST_F(Locking, TimeoutReadsUnderTheSavingFormAndResetsUnderThePlainForm) {
    core->tx_timeout(a->dev(), 0);
    EXPECT_THAT(seen(), ElementsAreArray(concat({irqsave_round, line_off(), plain_round, line_on()})));
    expect_settled("timeout");
}

TEST_F(Locking, HandlerTakesThePlainFormWithInterruptsOff) {
    ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 100)), 0);
    host.cpu().clear_events();
    a->chip().finish_transmit(dp8390::tsr::ptx);  // the host runs the handler with interrupts off
    EXPECT_THAT(seen(), ElementsAreArray(plain_round));
    EXPECT_EQ(a->line().delivered(), 1);
    host.cpu().clear_events();
    // With this bit set the handler must answer 0, for not handled, yet still take and release the
    // lock to find that out.
    a->ei()->state_bits |= ei::ints_masked;
    EXPECT_EQ(core->interrupt(a->dev()->irq, a->dev()), 0);
    EXPECT_THAT(seen(), ElementsAreArray(plain_round)) << "the refusal releases too";
    a->ei()->state_bits &= static_cast<u8>(~ei::ints_masked);
}

// The pending reschedule must be consumed exactly once, by the preemption point that ends the
// release.
TEST_F(Locking, ReleaseEntersThePreemptionPointWhereARescheduleIsPending) {
    host.need_resched = true;
    core->set_multicast_list(a->dev());
    EXPECT_EQ(host.preemptions, 1);
    EXPECT_FALSE(host.need_resched);
}

}  // namespace
}  // namespace ns8390_test
