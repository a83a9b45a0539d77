// CURR read outside the ring while the overrun road drains the ring: the walk inside the drain refuses the ring
// as any walk does, and when the fault persists it renews the ring there, a stop and start inside the road's
// own stop and start, before the road acknowledges the overrun, leaves loopback and resends. Met once, persisting,
// already pending from the walk before the overrun, and from a removed card in every pass of one handler call.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/modules_8390/fixture.h"

namespace ns8390_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr u8 ring_first = board_layout{}.ring_first_page;  // the default board's ring
constexpr u8 ring_end = board_layout{}.ring_end_page;
constexpr u8 bad_curr = 0xC0;

bool inside_ring(unsigned page) { return page >= ring_first && page < ring_end; }

// What the overrun road relies on, read from the chip's register log (which begins with the chip running):
// the chip is stopped when the road puts it into loopback, so no frame from the wire lands in the ring between
// the stop and the drain; it runs when the road leaves loopback, so a stop nested in the drain has had its
// restart; no transmit command falls in loopback (the frame would loop back to the own receiver instead of
// reaching the wire); BNRY and CURR are never written outside the ring.
std::vector<std::string> overrun_road_breaches(const std::vector<dp8390::access>& log) {
    std::vector<std::string> breaches;
    bool running = true;
    bool loopback = false;
    for (const auto& a : log) {
        if (!a.write)
            continue;
        if (a.offset == dp8390::reg::cr) {
            if (a.value & dp8390::cr::stp)
                running = false;
            else if (a.value & dp8390::cr::sta)
                running = true;
            if ((a.value & dp8390::cr::txp) && loopback)
                breaches.push_back(describe(a) + ": a transmit command in loopback");
        } else if (a.page == 0 && a.offset == dp8390::reg::tcr_w) {
            loopback = (a.value & dp8390::tcr::loopback_mask) != 0;
            if (loopback && running)
                breaches.push_back(describe(a) + ": loopback entered with the chip running");
            if (!loopback && !running)
                breaches.push_back(describe(a) + ": loopback left with the chip stopped");
        } else if ((a.page == 0 && a.offset == dp8390::reg::bnry) || (a.page == 1 && a.offset == dp8390::reg::curr)) {
            if (!inside_ring(a.value))
                breaches.push_back(describe(a) + ": written outside the ring");
        }
    }
    return breaches;
}

class OverrunDrain : public Core {
  protected:
    void SetUp() override {
        load();
        a = &add_board(station_a);
        b = &add_board(station_b);
        open(*a);
        open(*b);
        mark_log();
        b->chip().clear_log();
    }
    // A frame from a to b; remembers whether b's chip stored it in its ring or lost it to a full ring.
    void arrive(std::size_t length) {
        sent.push_back(ethernet_frame(station_b, station_a, length, static_cast<u8>(sent.size() * 13)));
        const unsigned stored_before = b->chip().frames_stored();
        EXPECT_EQ(transmit(*a, sent.back()), 0);
        deliver();
        stored.push_back(b->chip().frames_stored() != stored_before);
        expect_settled("a frame's arrival");
    }
    // After every road and walk: the chip runs out of loopback with nothing pending, its ring pointers inside
    // the ring and BNRY one page behind the walk's next page, and the own frame, if any, on the wire again.
    void expect_sane_ring(const char* after, bool own_frame_on_wire = true) {
        SCOPED_TRACE(after);
        dp8390::chip& chip = b->chip();
        EXPECT_TRUE(chip.started());
        EXPECT_EQ(chip.tcr_value(), 0x00);
        EXPECT_EQ(chip.isr_value(), 0x00);
        EXPECT_TRUE(inside_ring(chip.curr())) << int{chip.curr()};
        EXPECT_TRUE(inside_ring(b->ei()->ring_next_page)) << int{b->ei()->ring_next_page};
        const u8 next = b->ei()->ring_next_page;
        EXPECT_EQ(chip.bnry(), next == ring_first ? ring_end - 1 : next - 1);
        EXPECT_EQ(chip.transmitting(), own_frame_on_wire);
    }

    board* a = nullptr;
    board* b = nullptr;
    std::vector<std::vector<u8>> sent;
    std::vector<bool> stored;
};

// One fault episode met by the overrun road. The receiver has its own frame on the wire all along (each road's
// stop cuts it off and the road sends it again); the ring holds eight long frames and has lost the two after
// them. A frame arriving at a full ring is lost, counted, and brings the next overrun road.
struct fault_case {
    const char* name;
    bool pending;        // a receive walk before the overrun already read CURR outside the ring once
    int outside_drains;  // overrun drains that read CURR outside the ring
    int outside_later;   // receive walks after those drains that still read it outside
    int renewing_drain;  // the drain that renews the ring (0: none)
    bool drained_after;  // the first frame after the fault finds no room either: one more road drains the ring
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class CurrFaultInTheOverrunDrain : public OverrunDrain, public ::testing::WithParamInterface<fault_case> {};

TEST_P(CurrFaultInTheOverrunDrain, DeliversEachFrameOnceOrCountsItAndLeavesTheChipRunning) {
    const fault_case& c = GetParam();
    using dp8390::chip;
    b->chip().set_tx_completion(chip::tx_completion::held);
    const auto own = ethernet_frame(station_a, station_b, 90, 0x55);
    ASSERT_EQ(transmit(*b, own), 0);
    if (c.pending) {
        b->chip().misread(chip::ring_pointer::curr, bad_curr);
        arrive(100);
        ASSERT_EQ(host.received().size(), 0u);
    }
    hold_line(*b);
    for (int i = 0; i < 10; ++i)
        arrive(1514);
    ASSERT_EQ(std::count(stored.begin(), stored.end(), false), 2) << "the ring is full";
    b->chip().misread(chip::ring_pointer::curr, bad_curr);
    std::size_t given_up = 0;  // frames sent before the renewal: the renewed ring holds none of them
    std::vector<std::string> renewing_road;
    for (int drain = 1; drain <= c.outside_drains; ++drain) {
        const std::size_t log_mark = b->chip().log().size();
        if (drain == 1)
            release_line(*b);
        else
            arrive(1514);
        expect_settled("an overrun road");
        expect_sane_ring("an overrun road");
        if (c.renewing_drain == drain) {
            given_up = sent.size();
            const auto& log = b->chip().log();
            renewing_road = writes_only({log.begin() + static_cast<std::ptrdiff_t>(log_mark), log.end()});
        }
    }
    if (c.renewing_drain != 0) {
        EXPECT_EQ(b->chip().curr(), ring_first) << "the ring was renewed";
        EXPECT_EQ(b->ei()->ring_next_page, ring_first);
        // The renewal's stop and start fall inside the road's loopback, and its restart keeps the chip in
        // loopback; the stop found no frame of ours on the wire (the road's stop had cut it off), so the road
        // alone sends it again, after leaving loopback.
        EXPECT_THAT(renewing_road, ElementsAreArray({"CR<-20",    "CR<-21",    "p0 W0a=00", "p0 W0b=00", "p0 W0d=02",
                                                     "CR<-22",    "CR<-60",    "CR<-20",    "CR<-21",    "p0 W0a=00",
                                                     "p0 W0b=00", "p0 W03=7f", "CR<-61",    "p1 W07=4c", "CR<-22",
                                                     "p0 W07=05", "p0 W07=10", "p0 W0d=00", "CR<-26",    "CR<-22"}));
    }
    for (int walk = 0; walk < c.outside_later; ++walk) {
        arrive(100);
        expect_sane_ring("a later walk");
    }
    EXPECT_EQ(host.received().size(), 0u) << "no frame read while CURR reads outside the ring";

    b->chip().clear_misread(chip::ring_pointer::curr);
    // Where the fault left the ring full, a short frame still finds room and its walk drains the ring; a long
    // one is lost, and its road's drain reads CURR right.
    arrive(c.drained_after ? 1514 : 200);
    expect_sane_ring("the first walk reading CURR inside the ring");
    EXPECT_EQ(b->ei()->curr_outside_walks, 0) << "the walk reading CURR inside the ring ended the fault";
    arrive(100);
    expect_sane_ring("a later frame");
    const unsigned roads = static_cast<unsigned>(c.outside_drains) + (c.drained_after ? 1u : 0u);
    EXPECT_EQ(b->chip().sends_started(), 1u + roads) << "each road sends the frame it cut off once again";
    b->chip().finish_transmit(dp8390::tsr::ptx);
    deliver();
    expect_settled("the own frame's completion");

    // b's frames by their place in `sent` (-2: bytes never sent); the own frame, which a receives, counted apart.
    std::vector<int> want, got;
    std::size_t missed = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!stored[i])
            ++missed;
        else if (i >= given_up)
            want.push_back(static_cast<int>(i));
    }
    int own_copies = 0;
    for (const auto& f : host.received()) {
        if (f.bytes == payload_of(own)) {
            ++own_copies;
            continue;
        }
        const auto at = std::find_if(sent.begin(), sent.end(), [&](const auto& s) { return payload_of(s) == f.bytes; });
        got.push_back(at == sent.end() ? -2 : static_cast<int>(at - sent.begin()));
    }
    EXPECT_EQ(got, want) << "each frame once, in order, nothing stale (-2: bytes never sent)";
    EXPECT_EQ(own_copies, 1) << "the own frame reached the wire once";
    EXPECT_EQ(a->chip().frames_stored(), 1u);
    EXPECT_EQ(b->chip().frames_rejected(), 0u) << "the chip heard every frame";
    const netdev_counters& s = *core->get_stats(b->dev());
    EXPECT_EQ(s.rx_packets, want.size());
    EXPECT_EQ(s.rx_missed_errors, missed) << "frames the full ring lost";
    EXPECT_EQ(s.rx_over_errors, roads);
    EXPECT_EQ(s.rx_errors, (c.pending ? 1u : 0u) + static_cast<unsigned>(c.outside_drains + c.outside_later))
        << "one per walk that read CURR outside the ring";
    EXPECT_EQ(s.rx_dropped, 0u);
    EXPECT_THAT(overrun_road_breaches(b->chip().log()), IsEmpty());
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": CURR 0xc0 read outside the receive ring 0x4c-0x7f\n")
        << "said once for the one fault";
}

INSTANTIATE_TEST_SUITE_P(Ns8390, CurrFaultInTheOverrunDrain,
                         ::testing::Values(fault_case{"GlitchInTheDrain", false, 1, 0, 0, false},
                                           fault_case{"GlitchInTheDrainThenAnotherOverrun", false, 1, 0, 0, true},
                                           fault_case{"PersistingIntoTheNextDrain", false, 2, 0, 2, false},
                                           fault_case{"PersistingPastTheRenewal", false, 2, 1, 2, false},
                                           fault_case{"PendingFromTheWalkBefore", true, 1, 0, 1, false},
                                           fault_case{"PendingAndPersistingPastTheRenewal", true, 1, 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card pulled out reads 0xFF from every register: each pass of the handler sees every status bit, OVW among
// them, and each overrun road's drain reads CURR outside the ring. The handler still ends at its twelfth status
// read; the ring is renewed once, in the second pass's drain, and the fault is said once.
TEST_F(OverrunDrain, RemovedCardRenewsTheRingOnceAcrossTheHandlersDrains) {
    b->chip().stick_isr(0xFF);
    b->chip().misread(dp8390::chip::ring_pointer::curr, 0xFF);
    EXPECT_EQ(core->interrupt(b->dev()->irq, b->dev()), 1);
    expect_settled("the handler");
    b->chip().stick_isr(0);
    b->chip().clear_misread(dp8390::chip::ring_pointer::curr);

    const auto log = b->chip().log();
    EXPECT_THAT(overrun_road_breaches(log), IsEmpty());
    // Where each road enters loopback and where the ring is renewed, in the order the writes came.
    std::string steps;
    for (const auto& w : writes_only(log))
        steps += w == "p0 W0d=02" ? "L" : w == "p1 W07=4c" ? "R" : "";
    EXPECT_EQ(steps, "LLRLLLLLLLLL") << "eleven roads, the renewal in the second";
    const netdev_counters& s = b->dev()->stats;
    EXPECT_EQ(s.rx_over_errors, 11u);
    EXPECT_EQ(s.rx_errors, 11u) << "one per drain that read CURR outside the ring";
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": CURR 0xff read outside the receive ring 0x4c-0x7f\n");
    expect_sane_ring("the handler", false);
    EXPECT_EQ(b->chip().curr(), ring_first) << "the ring was renewed";

    arrive(100);
    ASSERT_EQ(host.received().size(), 1u);
    EXPECT_EQ(host.received()[0].bytes, payload_of(sent[0]));
    EXPECT_EQ(b->ei()->curr_outside_walks, 0);
}

}  // namespace
}  // namespace ns8390_test
