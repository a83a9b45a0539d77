// The interrupt handler and the receive ring of the 8390 module: frames from one board reach the host through
// the other byte for byte, the ring's limits and damaged headers, overrun recovery, and the handler's own
// limits and refusals.
#include <cstdio>
#include <cstring>
#include <tuple>

#include "tests/modules_8390/fixture.h"

namespace ns8390_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t page = dp8390::page_size;

int count_of(const std::vector<std::string>& log, const std::string& what) {
    return static_cast<int>(std::count(log.begin(), log.end(), what));
}

class Receive : public Core {
  protected:
    // Two open boards, a sending and a receiving one; the receiver's ring is `layout`'s.
    void two_boards(board_layout receiver = {}, const std::vector<std::string>& params = {}) {
        load(params);
        a = &add_board(station_a);
        b = &add_board(station_b, receiver);
        open(*a);
        open(*b);
        mark_log();
    }
    // Plants a frame in the receiver's ring at `at` as the chip would store it, and moves CURR past it.
    void plant(u8 at, u8 status, u8 nxpg, unsigned size, u8 curr, const std::vector<u8>& body = {}) {
        auto mem = b->chip().memory();
        const std::size_t base = at * page;
        mem[base] = status;
        mem[base + 1] = nxpg;
        mem[base + 2] = static_cast<u8>(size & 0xFF);
        mem[base + 3] = static_cast<u8>(size >> 8);
        std::copy(body.begin(), body.end(), mem.begin() + static_cast<std::ptrdiff_t>(base + 4));
        b->chip().set_curr(curr);
    }
    board* a = nullptr;
    board* b = nullptr;
};

// ---- frames across the wire -------------------------------------------------------------------------------

TEST_F(Receive, FramesArriveByteIdenticalAcrossTheRingEnd) {
    board_layout small_ring;
    small_ring.ring_first_page = 0x4C;
    small_ring.ring_end_page = 0x60;  // 20 pages: the ring wraps every few frames
    two_boards(small_ring);
    const std::size_t lengths[] = {60, 1514, 300, 700, 1000, 252, 253, 1200, 61, 508, 509, 1514, 999, 60, 764};
    std::vector<std::vector<u8>> sent;
    int wraps = 0;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
            sent.push_back(ethernet_frame(station_b, station_a, lengths[i], static_cast<u8>(7 * i + round)));
            const u8 before = b->chip().curr();
            ASSERT_EQ(transmit(*a, sent.back()), 0);
            deliver();
            expect_settled("delivery");
            if (b->chip().curr() < before)
                ++wraps;
            ASSERT_EQ(b->chip().bnry(), b->chip().curr() == small_ring.ring_first_page ? small_ring.ring_end_page - 1
                                                                                       : b->chip().curr() - 1)
                << "the reader keeps the boundary one page behind the next frame";
        }
    }
    EXPECT_GE(wraps, 5);
    ASSERT_EQ(host.received().size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(host.received()[i].bytes, payload_of(sent[i])) << "frame " << i;
        EXPECT_EQ(host.received()[i].device, b->dev()->name);
        EXPECT_EQ(host.received()[i].protocol, 0x0008) << "network order";
    }
    host_abi::word bytes = 0;
    for (const auto& f : sent)
        bytes += f.size();
    EXPECT_EQ(b->dev()->stats.rx_packets, sent.size());
    EXPECT_EQ(b->dev()->stats.rx_bytes, bytes);
    EXPECT_EQ(b->dev()->stats.rx_errors, 0u);
    EXPECT_EQ(host.live_frames(), 0u);
    EXPECT_EQ(new_log(), "");
}

TEST_F(Receive, BoundaryWrapsToTheLastRingPageWhenAFrameEndsAtTheRingEnd) {
    board_layout ring;
    ring.ring_first_page = 0x4C;
    ring.ring_end_page = 0x50;  // four pages
    two_boards(ring);
    for (int i = 0; i < 4; ++i) {  // one page each: the fourth frame's next page is the first ring page
        ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 200, static_cast<u8>(i))), 0);
        deliver();
    }
    EXPECT_EQ(b->chip().curr(), 0x4C);
    EXPECT_EQ(b->ei()->ring_next_page, 0x4C);
    EXPECT_EQ(b->chip().bnry(), 0x4F) << "never 0x4B, a page below the ring";
    EXPECT_EQ(host.received().size(), 4u);
    EXPECT_EQ(b->chip().frames_stored(), 4u);
    ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 600)), 0);  // three pages: fits after the wrap
    deliver();
    EXPECT_EQ(host.received().size(), 5u);
}

TEST_F(Receive, OneWalkTakesAtMostNineFrames) {
    two_boards();
    hold_line(*b);
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back(ethernet_frame(station_b, station_a, 100, static_cast<u8>(i)));
        ASSERT_EQ(transmit(*a, sent.back()), 0);
    }
    deliver();
    EXPECT_EQ(b->chip().frames_stored(), 12u);
    EXPECT_TRUE(host.received().empty());
    b->chip().clear_log();
    release_line(*b);
    EXPECT_EQ(host.received().size(), 9u);
    EXPECT_EQ(count_of(writes_only(b->chip().log()), "p0 W07=05"), 1) << "PRX acknowledged though frames remain";
    sent.push_back(ethernet_frame(station_b, station_a, 100, 99));
    ASSERT_EQ(transmit(*a, sent.back()), 0);
    deliver();
    ASSERT_EQ(host.received().size(), 13u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(host.received()[i].bytes, payload_of(sent[i]));
}

// ---- damaged ring headers ---------------------------------------------------------------------------------

struct header_case {
    const char* name;
    u8 status;
    int nxpg_delta;  // from the frame's page
    unsigned size;
    int curr_delta;
    bool delivered;
    host_abi::word errors, length_errors, fifo_errors, multicast;
    int bnry_delta;  // where BNRY ends, from the frame's page
    const char* message;
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

class RingHeader : public Receive, public ::testing::WithParamInterface<header_case> {};

TEST_P(RingHeader, IsCountedAndSkippedOrDelivered) {
    const header_case& c = GetParam();
    two_boards({}, {"msg_enable=7"});  // rx_err among the classes
    const u8 first = b->ei()->ring_first_page;
    const auto body = ethernet_frame(station_b, station_a, c.size >= 4 ? c.size - 4 : 0, 3);
    plant(first, c.status, static_cast<u8>(first + c.nxpg_delta), c.size, static_cast<u8>(first + c.curr_delta),
          std::vector<u8>(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 1600)));
    b->chip().set_isr(dp8390::isr::prx);
    expect_settled("interrupt");
    const netdev_counters& s = b->dev()->stats;
    EXPECT_EQ(host.received().size(), c.delivered ? 1u : 0u);
    if (c.delivered && !host.received().empty()) {
        EXPECT_EQ(host.received()[0].bytes, payload_of(body));
        EXPECT_EQ(host.received()[0].reserved, 2u) << "the network header lands on a 4-byte boundary";
    }
    EXPECT_EQ(s.rx_packets, c.delivered ? 1u : 0u);
    EXPECT_EQ(s.rx_errors, c.errors);
    EXPECT_EQ(s.rx_length_errors, c.length_errors);
    EXPECT_EQ(s.rx_fifo_errors, c.fifo_errors);
    EXPECT_EQ(s.multicast, c.multicast);
    EXPECT_EQ(b->chip().bnry(), first + c.bnry_delta);
    if (c.message[0] != '\0') {
        EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": " + c.message);
        EXPECT_EQ(level_of("bogus packet"), '3');
    } else {
        EXPECT_EQ(new_log(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ns8390, RingHeader,
    ::testing::Values(header_case{"SmallestGood", 0x01, 1, 64, 1, true, 0, 0, 0, 0, 0, ""},
                      header_case{"LargestGood", 0x01, 6, 1522, 6, true, 0, 0, 0, 0, 5, ""},
                      header_case{"OnePageLaterIsPlausible", 0x01, 2, 64, 2, true, 0, 0, 0, 0, 1, ""},
                      header_case{"TooShort", 0x01, 1, 63, 1, false, 1, 1, 0, 0, 0, ""},
                      header_case{"TooLong", 0x01, 6, 1523, 6, false, 1, 1, 0, 0, 5, ""},
                      header_case{"MulticastIntact", 0x21, 1, 64, 1, true, 0, 0, 0, 1, 0, ""},
                      header_case{"NotIntact", 0x03, 1, 64, 1, false, 1, 0, 0, 0, 0,
                                  "bogus packet: status=0x3 nxpg=0x4d size=64\n"},
                      header_case{"FifoOverrun", 0x08, 1, 100, 1, false, 1, 0, 1, 0, 0,
                                  "bogus packet: status=0x8 nxpg=0x4d size=100\n"},
                      header_case{"ImplausibleNextPage", 0x01, 9, 64, 3, false, 1, 0, 0, 0, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receive, NextPageBelowTheRingIsTreatedLikeOneBeyondIt) {
    two_boards();
    const u8 first = b->ei()->ring_first_page;
    const u8 ring_pages = static_cast<u8>(b->ei()->ring_end_page - first);
    const auto body = ethernet_frame(station_b, station_a, 296, 5);  // two pages with its header
    const u8 below = static_cast<u8>(first + 2 - ring_pages);        // plausible, yet below the ring
    plant(first, 0x01, below, 300, first, body);
    b->chip().set_curr(static_cast<u8>(first + 2));
    b->chip().set_isr(dp8390::isr::prx);
    expect_settled("interrupt");
    char notice[64];
    std::snprintf(notice, sizeof notice, "%s: next frame inconsistency, %#2x\n", b->dev()->name, below);
    EXPECT_THAT(new_log(), HasSubstr(notice));
    EXPECT_EQ(level_of("next frame inconsistency"), '5');
    EXPECT_EQ(b->chip().bnry(), b->ei()->ring_end_page - 1) << "the walk restarts at the first ring page";
    EXPECT_EQ(b->ei()->ring_next_page, first);
    EXPECT_LE(host.received().size(), 9u) << "the walk stays bounded";
    ASSERT_FALSE(host.received().empty());
    EXPECT_EQ(host.received()[0].bytes, payload_of(body));
}

// A removed card reads 0xFF from every register: CURR then lies outside the ring, and the walk must not aim the
// boundary at CURR - 1 (nor read the implausible header waiting at the first page).
TEST_F(Receive, CurrOutsideTheRingNeverDrawsTheBoundaryOutOfIt) {
    two_boards();
    const u8 first = b->ei()->ring_first_page;
    plant(first, 0x01, static_cast<u8>(first + 9), 64, 0xFF);
    b->chip().set_isr(dp8390::isr::prx);
    expect_settled("interrupt");
    EXPECT_TRUE(host.received().empty());
    EXPECT_EQ(b->dev()->stats.rx_errors, 1u) << "the walk ends before the header, counted once";
    EXPECT_GE(b->chip().bnry(), first);
    EXPECT_LT(b->chip().bnry(), b->ei()->ring_end_page);
    EXPECT_GE(b->ei()->ring_next_page, first);
    EXPECT_LT(b->ei()->ring_next_page, b->ei()->ring_end_page);
}

// A boundary read back below the ring (a card that lost its registers) starts the walk at the first ring page,
// as one read back beyond it does, instead of reading a header outside the ring.
TEST_F(Receive, BoundaryBelowTheRingStartsTheWalkAtTheFirstPage) {
    two_boards();
    const u8 first = b->ei()->ring_first_page;
    const auto body = ethernet_frame(station_b, station_a, 100, 7);
    plant(first, 0x01, static_cast<u8>(first + 1), 104, static_cast<u8>(first + 1), body);
    b->chip().set_bnry(0x00);
    b->chip().set_isr(dp8390::isr::prx);
    expect_settled("interrupt");
    ASSERT_EQ(host.received().size(), 1u);
    EXPECT_EQ(host.received()[0].bytes, payload_of(body));
    EXPECT_EQ(b->chip().bnry(), first);
}

// What the unmended walk would do at these two places, done by hand on the live scene: the chip and the
// board report it, so the clean runs above show that the module never does it.
TEST_F(Receive, ChipAndBoardCatchTheUnmendedRingPointers) {
    board_layout ring;
    ring.ring_first_page = 0x4C;
    ring.ring_end_page = 0x50;
    two_boards(ring);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 200, static_cast<u8>(i))), 0);
        deliver();
    }
    ASSERT_EQ(b->ei()->ring_next_page, 0x4C);
    EXPECT_TRUE(b->chip().faults().empty());
    host.cpu().port_out(static_cast<std::uint16_t>(b->io_base() + 3), 0x4B, 1);  // BNRY := next page - 1
    ASSERT_EQ(b->chip().faults().size(), 1u);
    EXPECT_THAT(b->chip().faults()[0], HasSubstr("BNRY 0x4b written outside the ring"));
    b->chip().clear_faults();
    host.cpu().port_out(static_cast<std::uint16_t>(b->io_base() + 3), 0x4F, 1);

    rx_ring_header header{};
    b->ei()->board_read_header(b->dev(), &header, 0x1A);  // a walk following a next page below the ring
    ASSERT_EQ(b->chip().faults().size(), 1u);
    EXPECT_THAT(b->chip().faults()[0], HasSubstr("ring header read at page 0x1a outside the ring"));
    b->chip().clear_faults();
}

TEST_F(Receive, NextPageBeyondTheRingRestartsAtTheFirstPage) {
    board_layout ring;
    ring.ring_first_page = 0x4C;
    ring.ring_end_page = 0x50;
    two_boards(ring);
    const auto body = ethernet_frame(station_b, station_a, 296, 5);
    plant(0x4E, 0x01, 0x50, 300, 0x4C, body);  // nxpg = PSTOP: one past the last ring page
    b->chip().set_bnry(0x4D);
    b->ei()->ring_next_page = 0x4E;
    b->chip().set_isr(dp8390::isr::prx);
    expect_settled("interrupt");
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": next frame inconsistency, 0x50\n");
    ASSERT_EQ(host.received().size(), 1u);
    EXPECT_EQ(b->chip().bnry(), 0x4F);
    EXPECT_EQ(b->ei()->ring_next_page, 0x4C);
}

struct classes_case {
    const char* name;
    const char* level;
    bool reported;
};

void PrintTo(const classes_case& c, std::ostream* os) { *os << c.name; }

// The read-pointer check speaks only under rx_status: one level below it every other class is on.
class MismatchedReadPointer : public Receive, public ::testing::WithParamInterface<classes_case> {};

TEST_P(MismatchedReadPointer, IsReportedOnlyUnderRxStatus) {
    const classes_case& c = GetParam();
    two_boards({}, {c.level});
    b->ei()->ring_next_page = static_cast<u8>(b->ei()->ring_first_page + 3);
    ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 100)), 0);
    deliver();
    if (c.reported) {
        EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": mismatched read page pointers 4c vs 4f\n");
        EXPECT_EQ(level_of("mismatched"), '3');
    } else {
        EXPECT_EQ(new_log(), "");
    }
    EXPECT_EQ(host.received().size(), 1u) << "the walk continues";
}

INSTANTIATE_TEST_SUITE_P(Ns8390, MismatchedReadPointer,
                         ::testing::Values(classes_case{"WithRxStatus", "msg_enable=12", true},
                                           classes_case{"WithoutRxStatus", "msg_enable=11", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receive, MissingFrameBufferDropsAndKeepsTheFrameForTheNextWalk) {
    two_boards({}, {"msg_enable=7"});
    const auto first_frame = ethernet_frame(station_b, station_a, 100, 1);
    const auto second_frame = ethernet_frame(station_b, station_a, 200, 2);
    ASSERT_EQ(transmit(*a, first_frame), 0);
    const u8 bnry_before = b->chip().bnry();
    host.fail_allocation(1);
    deliver();
    expect_settled("failed allocation");
    EXPECT_EQ(b->dev()->stats.rx_dropped, 1u);
    EXPECT_EQ(b->chip().bnry(), bnry_before) << "the frame stays in the ring";
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": Couldn't allocate a sk_buff of size 100\n");
    EXPECT_EQ(level_of("Couldn't allocate"), '3');
    EXPECT_EQ(b->chip().isr_value() & 0x05, 0) << "PRX acknowledged on this exit too";
    ASSERT_EQ(transmit(*a, second_frame), 0);
    deliver();
    ASSERT_EQ(host.received().size(), 2u);
    EXPECT_EQ(host.received()[0].bytes, payload_of(first_frame));
    EXPECT_EQ(host.received()[1].bytes, payload_of(second_frame));
}

TEST_F(Receive, MissingFrameBufferIsSilentWithoutRxErr) {
    two_boards();
    ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 100, 1)), 0);
    host.fail_allocation(1);
    deliver();
    EXPECT_EQ(b->dev()->stats.rx_dropped, 1u);
    EXPECT_EQ(new_log(), "");
}

// ---- ring pointers read outside the ring ------------------------------------------------------------------

// How CURR and BNRY read while frames wait: right, or outside the ring (one page either side of it, values
// a damaged card or a glitching bus gives, 0xFF from a removed card). -1: the register reads right.
struct misread_case {
    const char* name;
    int curr;
    int bnry;
};

const misread_case misreads[] = {
    {"ReadRight", -1, -1},          {"CurrBelowTheRing", 0x4B, -1}, {"CurrAtTheRingEnd", 0x80, -1},
    {"CurrAllOnes", 0xFF, -1},      {"CurrC0", 0xC0, -1},           {"Curr40", 0x40, -1},
    {"BnryBelowTheRing", -1, 0x4B}, {"BnryAtTheRingEnd", -1, 0x80}, {"BnryAllOnes", -1, 0xFF},
    {"BnryZero", -1, 0x00},         {"BnryBF", -1, 0xBF},           {"BothAllOnes", 0xFF, 0xFF},
};

// Where the waiting frames lie in the default ring (0x4C..0x7F): the frames taken before them move the
// pointers there. The last two leave CURR really on the ring's edges, where it must still read as inside.
struct place_case {
    const char* name;
    std::vector<std::size_t> before;   // lengths of the frames delivered first
    std::vector<std::size_t> waiting;  // lengths of the frames waiting in the ring when the pointers misread
    u8 start;                          // the first waiting frame's page
    u8 curr;                           // CURR after the waiting frames
};

const std::vector<std::size_t> eight_long(8, 1514);  // six pages each
const place_case places[] = {
    {"FirstPage", {}, {1514, 300}, 0x4C, 0x54},
    {"MidRing", {1514, 1514, 1514, 1514}, {1514, 300}, 0x64, 0x6C},
    {"AcrossTheWrap", eight_long, {1514, 300}, 0x7C, 0x50},
    {"EndingAtTheRingEnd", eight_long, {400, 400}, 0x7C, 0x4C},
    {"EndingOnTheLastPage", eight_long, {400, 60}, 0x7C, 0x7F},
};

using misread_param = std::tuple<misread_case, place_case, bool>;

// Printed in place of the tuple's own form, so that a case's name stays one short line in ctest's output.
void PrintTo(const misread_param& param, std::ostream* os) {
    const auto& [misread, place, persists] = param;
    *os << misread.name << '/' << place.name << (persists ? "/Persisting" : "/Once");
}

class RingPointerMisread : public Receive, public ::testing::WithParamInterface<misread_param> {
  protected:
    void send(std::vector<std::vector<u8>>& sent, std::size_t length) {
        sent.push_back(ethernet_frame(station_b, station_a, length, static_cast<u8>(sent.size() * 13)));
        EXPECT_EQ(transmit(*a, sent.back()), 0);
        deliver();
    }
};

// The waiting frames meet one walk with the pointers misread, or two when the fault persists (a frame arriving
// meanwhile brings the second); then the pointers read right and one more frame arrives. The host gets every
// frame once and in order, except that a CURR fault which persists gives up what the ring held, counted.
TEST_P(RingPointerMisread, DeliversEachFrameOnceInOrderOrCountsIt) {
    const auto& [misread, place, persists] = GetParam();
    using dp8390::chip;
    two_boards();
    std::vector<std::vector<u8>> sent;
    for (std::size_t length : place.before)
        send(sent, length);
    ASSERT_EQ(host.received().size(), place.before.size());
    ASSERT_EQ(b->chip().curr(), place.start);
    hold_line(*b);
    for (std::size_t length : place.waiting)
        send(sent, length);
    ASSERT_EQ(b->chip().curr(), place.curr);
    if (misread.curr >= 0)
        b->chip().misread(chip::ring_pointer::curr, static_cast<u8>(misread.curr));
    if (misread.bnry >= 0)
        b->chip().misread(chip::ring_pointer::bnry, static_cast<u8>(misread.bnry));
    release_line(*b);
    expect_settled("the walk with misread pointers");

    const bool curr_fault = misread.curr >= 0;
    const bool renewed = curr_fault && persists;
    ASSERT_EQ(host.received().size(), curr_fault ? place.before.size() : sent.size())
        << "no frame read while CURR reads outside the ring";
    if (persists)
        send(sent, 200);
    b->chip().clear_misread(chip::ring_pointer::curr);
    b->chip().clear_misread(chip::ring_pointer::bnry);
    if (renewed) {
        EXPECT_EQ(b->chip().curr(), 0x4C) << "the ring was renewed";
        EXPECT_EQ(b->chip().bnry(), 0x7F);
        EXPECT_EQ(b->ei()->ring_next_page, 0x4C);
    }
    send(sent, 100);

    // A renewal gives up the waiting frames and the one that brought the second walk; nothing else is lost.
    std::vector<std::vector<u8>> want;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (!renewed || i < place.before.size() || i + 1 == sent.size())
            want.push_back(payload_of(sent[i]));
    std::vector<std::vector<u8>> got;
    for (const auto& f : host.received())
        got.push_back(f.bytes);
    EXPECT_EQ(got, want) << "each frame once, in order, nothing stale";
    const netdev_counters& s = b->dev()->stats;
    EXPECT_EQ(s.rx_packets, want.size());
    EXPECT_EQ(s.rx_errors, curr_fault ? (persists ? 2u : 1u) : 0u) << "one per walk that read CURR outside";
    EXPECT_EQ(s.rx_dropped, 0u);
    EXPECT_EQ(s.rx_missed_errors, 0u);
    EXPECT_EQ(s.rx_over_errors, 0u);
    EXPECT_EQ(b->chip().frames_stored(), sent.size());
    if (curr_fault) {
        char text[96];
        std::snprintf(text, sizeof text, "%s: CURR %#2x read outside the receive ring 0x4c-0x7f\n", b->dev()->name,
                      misread.curr);
        EXPECT_EQ(new_log(), text) << "said once";
        EXPECT_EQ(level_of("read outside the receive ring"), '3');
    } else {
        EXPECT_EQ(new_log(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Ns8390, RingPointerMisread,
                         ::testing::Combine(::testing::ValuesIn(misreads), ::testing::ValuesIn(places),
                                            ::testing::Bool()));

// A CURR that still reads outside the ring at the next walk is taken for a register that holds a wrong page:
// the ring is renewed as the overrun road recovers (stop, wait for the frame in flight, empty ring, start, an
// own frame the stop cut off sent again). Later walks of the same fault only count; the first walk that reads
// CURR inside the ring ends the episode, and a new fault is said again.
TEST_F(Receive, CurrOutsideTheRingAtTheNextWalkRenewsTheRingOncePerFault) {
    two_boards();
    b->chip().set_tx_completion(dp8390::chip::tx_completion::held);
    ASSERT_EQ(transmit(*b, ethernet_frame(station_a, station_b, 90, 0x55)), 0);
    b->chip().misread(dp8390::chip::ring_pointer::curr, 0xC0);
    auto arrive = [&](u8 seed) {
        const auto frame = ethernet_frame(station_b, station_a, 100, seed);
        EXPECT_EQ(transmit(*a, frame), 0);
        deliver();
        expect_settled("a frame's interrupt");
        return frame;
    };
    arrive(1);
    EXPECT_EQ(b->dev()->stats.rx_errors, 1u);
    host.delayed_microseconds = 0;
    b->chip().clear_log();
    arrive(2);
    EXPECT_THAT(describe(b->chip().log()),
                ElementsAreArray({"CR<-20", "p0 R07=01", "CR<-60", "p1 R07=c0", "CR<-20", "CR->26", "CR<-21",
                                  "p0 W0a=00", "p0 W0b=00", "p0 R07=81", "p0 W03=7f", "CR<-61", "p1 W07=4c", "CR<-22",
                                  "CR<-26", "p0 W07=05", "CR<-22", "p0 R07=00"}));
    EXPECT_EQ(host.delayed_microseconds, 10000u);
    EXPECT_EQ(b->ei()->ring_next_page, 0x4C);
    EXPECT_EQ(b->chip().sends_started(), 2u) << "the frame the stop cut off went out again";
    EXPECT_TRUE(b->chip().transmitting());

    b->chip().clear_log();
    arrive(3);
    EXPECT_EQ(count_of(writes_only(b->chip().log()), "CR<-21"), 0) << "one renewal per fault";
    EXPECT_EQ(host.delayed_microseconds, 10000u);
    EXPECT_EQ(b->dev()->stats.rx_errors, 3u);
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": CURR 0xc0 read outside the receive ring 0x4c-0x7f\n");

    b->chip().clear_misread(dp8390::chip::ring_pointer::curr);
    const auto after = arrive(4);
    ASSERT_EQ(host.received().size(), 2u) << "the renewed ring held frame 3; frames 1 and 2 were given up";
    EXPECT_EQ(host.received()[1].bytes, payload_of(after));
    b->chip().misread(dp8390::chip::ring_pointer::curr, 0x4B);
    arrive(5);
    EXPECT_THAT(new_log(), HasSubstr(": CURR 0x4b read outside the receive ring 0x4c-0x7f\n")) << "a new fault";
    b->chip().clear_misread(dp8390::chip::ring_pointer::curr);
    b->chip().finish_transmit(dp8390::tsr::ptx);
    deliver();
}

// ---- ring overrun ---------------------------------------------------------------------------------------

struct overrun_case {
    const char* name;
    bool sending;     // the receiver has a frame of its own on the wire when the overrun hits
    bool ptx_posted;  // and the chip already reported it sent
    bool resend;
};

void PrintTo(const overrun_case& c, std::ostream* os) { *os << c.name; }

class Overrun : public Receive, public ::testing::WithParamInterface<overrun_case> {};

TEST_P(Overrun, StopsWaitsDrainsInLoopbackAndResendsOnlyAnInterruptedFrame) {
    const overrun_case& c = GetParam();
    two_boards();
    const auto own = ethernet_frame(station_a, station_b, 90, 0x55);
    if (c.sending) {
        b->chip().set_tx_completion(dp8390::chip::tx_completion::held);
        ASSERT_EQ(transmit(*b, own), 0);
    }
    hold_line(*b);
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 10; ++i) {  // six pages each: the 52-page ring holds eight
        sent.push_back(ethernet_frame(station_b, station_a, 1514, static_cast<u8>(i)));
        ASSERT_EQ(transmit(*a, sent.back()), 0);
    }
    deliver();
    ASSERT_EQ(b->chip().frames_stored(), 8u);
    ASSERT_NE(b->chip().isr_value() & dp8390::isr::ovw, 0);
    if (c.ptx_posted)
        b->chip().set_isr(dp8390::isr::ptx);
    host.delayed_microseconds = 0;
    b->chip().clear_log();
    release_line(*b);
    expect_settled("overrun");

    const auto log = describe(b->chip().log());
    ASSERT_GE(log.size(), 9u);
    EXPECT_EQ(log[0], "CR<-20");
    EXPECT_EQ(log[1].substr(0, 6), "p0 R07");
    EXPECT_EQ(log[2].substr(0, 4), "CR->") << "TXP sampled before the stop";
    EXPECT_EQ(log[3], "CR<-21");
    EXPECT_EQ(log[4], "p0 W0a=00");
    EXPECT_EQ(log[5], "p0 W0b=00");
    std::size_t at = 6;
    if (c.sending) {
        EXPECT_EQ(log[at++].substr(0, 6), "p0 R07") << "ISR read only for a frame on the wire";
    }
    EXPECT_EQ(log[at++], "p0 W0d=02");
    EXPECT_EQ(log[at++], "CR<-22");
    const auto ack = std::find(log.begin() + static_cast<std::ptrdiff_t>(at), log.end(), "p0 W07=10");
    ASSERT_NE(ack, log.end());
    EXPECT_EQ(*(ack - 1), "p0 W07=05") << "the drain ends right before OVW is acknowledged";
    EXPECT_EQ(*(ack + 1), "p0 W0d=00");
    EXPECT_EQ(*(ack + 2) == "CR<-26", c.resend);
    EXPECT_EQ(count_of(log, "CR<-26"), c.resend ? 1 : 0);
    EXPECT_EQ(host.delayed_microseconds, 10000u);
    EXPECT_EQ(b->dev()->stats.rx_over_errors, 1u);
    ASSERT_EQ(host.received().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(host.received()[i].bytes, payload_of(sent[i]));

    if (c.sending && c.resend) {
        EXPECT_TRUE(b->chip().transmitting()) << "the interrupted frame went out again";
        b->chip().finish_transmit(dp8390::tsr::ptx);
        deliver();
        ASSERT_EQ(host.received().size(), 9u);
        EXPECT_EQ(host.received()[8].bytes, payload_of(own));
    }
    EXPECT_EQ(b->chip().tcr_value(), 0x00);
    EXPECT_TRUE(b->chip().started());
    const auto after = ethernet_frame(station_b, station_a, 1514, 0x77);
    ASSERT_EQ(transmit(*a, after), 0);
    deliver();
    EXPECT_EQ(host.received().back().bytes, payload_of(after)) << "the ring takes frames again";
}

INSTANTIATE_TEST_SUITE_P(Ns8390, Overrun,
                         ::testing::Values(overrun_case{"IdleTransmitter", false, false, false},
                                           overrun_case{"FrameInterrupted", true, false, true},
                                           overrun_case{"FrameReportedSent", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the handler's own limits -----------------------------------------------------------------------------

TEST_F(Receive, HandlerRefusesWhileTheTransmitCopyHasInterruptsMasked) {
    two_boards();
    for (int i = 0; i < 3; ++i)
        b->chip().tally_missed();
    b->ei()->state_bits |= ei::ints_masked;
    b->chip().clear_log();
    ASSERT_EQ(transmit(*a, ethernet_frame(station_b, station_a, 100)), 0);
    deliver();  // the line rises; the handler must not touch the chip
    expect_settled("refused interrupt");
    EXPECT_THAT(describe(b->chip().log()), ElementsAreArray({"p0 R0f=03", "p0 R07=01"}));
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": Interrupted while interrupts are masked! isr=0x1 imr=0x3\n");
    EXPECT_EQ(level_of("Interrupted while"), '3');
    EXPECT_EQ(b->dev()->stats.rx_missed_errors, 0u) << "the tally read is not counted";
    EXPECT_TRUE(host.received().empty());
    EXPECT_EQ(core->interrupt(b->dev()->irq, b->dev()), 0);
    b->ei()->state_bits &= static_cast<u8>(~ei::ints_masked);
    EXPECT_EQ(core->interrupt(b->dev()->irq, b->dev()), 1);
    EXPECT_EQ(host.received().size(), 1u);
}

TEST_F(Receive, HandlerWithNothingPendingWritesOnlyThePageSelect) {
    two_boards();
    b->chip().clear_log();
    EXPECT_EQ(core->interrupt(b->dev()->irq, b->dev()), 0);
    expect_settled("empty interrupt");
    EXPECT_THAT(describe(b->chip().log()), ElementsAreArray({"CR<-20", "p0 R07=00"}));
}

TEST_F(Receive, InterruptFromAStoppedCardIsAcknowledgedAsRead) {
    two_boards();
    b->dev()->state &= ~host_abi::word{1};
    b->chip().clear_log();
    b->chip().set_isr(dp8390::isr::prx | dp8390::isr::cnt);
    expect_settled("interrupt");
    EXPECT_THAT(describe(b->chip().log()), ElementsAreArray({"CR<-20", "p0 R07=21", "p0 W07=21"}));
    EXPECT_EQ(new_log(), std::string(b->dev()->name) + ": interrupt from stopped card\n");
    EXPECT_EQ(level_of("stopped card"), '4');
    EXPECT_EQ(b->chip().isr_value(), 0);
}

struct storm_case {
    const char* name;
    const char* level;
    u8 stuck;
    bool exit_writes;
    bool message;
    int starts;  // CR 0x22 writes: one per serviced pass, one more per overrun recovery, one at the exit
};

void PrintTo(const storm_case& c, std::ostream* os) { *os << c.name; }

class Storm : public Receive, public ::testing::WithParamInterface<storm_case> {};

TEST_P(Storm, TwelfthStatusEndsTheHandler) {
    const storm_case& c = GetParam();
    two_boards({}, {c.level});
    b->chip().stick_isr(c.stuck);
    b->chip().clear_log();
    EXPECT_EQ(core->interrupt(b->dev()->irq, b->dev()), 1);
    expect_settled("storm");
    b->chip().stick_isr(0);
    const auto log = describe(b->chip().log());
    int isr_reads = 0;
    for (const auto& x : log)
        isr_reads += x.rfind("p0 R07", 0) == 0;
    EXPECT_EQ(isr_reads, 12);
    EXPECT_EQ(count_of(log, "CR<-22"), c.starts);
    EXPECT_EQ(log.back() == "p0 W07=3f", c.exit_writes);
    char text[80];
    std::snprintf(text, sizeof text, "%s: Too much work at interrupt, status %#2.2x\n", b->dev()->name, c.stuck);
    EXPECT_EQ(new_log(), c.message ? std::string(text) : std::string());
    if (c.message) {
        EXPECT_EQ(level_of("Too much work"), '4');
    }
}

INSTANTIATE_TEST_SUITE_P(Ns8390, Storm,
                         ::testing::Values(storm_case{"Quiet", "msg_enable=9", dp8390::isr::rdc, false, false, 11},
                                           storm_case{"WithIntr", "msg_enable=10", dp8390::isr::rdc, true, true, 12},
                                           storm_case{"AllOnes", "msg_enable=10", 0xFF, true, false, 23}),
                         [](const auto& info) { return std::string(info.param.name); });

struct level_case {
    const char* name;
    const char* level;
};

void PrintTo(const level_case& c, std::ostream* os) { *os << c.name; }

// A damaged frame leaves RXE set without PRX. The walk acknowledges both, so one pass serves it; a handler
// that walked on PRX alone would leave RXE pending and reach the too-much-work exit on every interrupt.
class ReceiveErrorAlone : public Receive, public ::testing::WithParamInterface<level_case> {};

TEST_P(ReceiveErrorAlone, IsAcknowledgedInOnePass) {
    two_boards({}, {GetParam().level});
    hold_line(*b);
    b->chip().receive_damaged(ethernet_frame(station_b, station_a, 100), dp8390::chip::rx_error::crc);
    ASSERT_EQ(b->chip().isr_value(), dp8390::isr::rxe);
    b->chip().clear_log();
    EXPECT_EQ(core->interrupt(b->dev()->irq, b->dev()), 1);
    const auto log = describe(b->chip().log());
    release_line(*b);
    expect_settled("receive error");
    std::vector<std::string> status_reads;
    for (const auto& x : log)
        if (x.rfind("p0 R07", 0) == 0)
            status_reads.push_back(x);
    EXPECT_THAT(status_reads, ElementsAreArray({"p0 R07=04", "p0 R07=00"}));
    EXPECT_EQ(count_of(log, "p0 W07=05"), 1);
    EXPECT_EQ(b->chip().isr_value(), 0);
    EXPECT_FALSE(b->chip().interrupt_asserted());
    EXPECT_EQ(new_log(), "");
    EXPECT_TRUE(host.received().empty());
    EXPECT_EQ(b->dev()->stats.rx_errors, 0u);
    EXPECT_EQ(core->get_stats(b->dev())->rx_crc_errors, 1u) << "the chip's tally counts the frame";
}

INSTANTIATE_TEST_SUITE_P(Ns8390, ReceiveErrorAlone,
                         ::testing::Values(level_case{"WithoutIntr", "msg_enable=9"},
                                           level_case{"WithIntr", "msg_enable=10"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receive, TallyInterruptAddsTheCountersAndAcknowledges) {
    two_boards();
    b->chip().tally_alignment_error();
    for (int i = 0; i < 128; ++i)
        b->chip().tally_crc_error();  // the top bit raises CNT
    expect_settled("tally interrupt");
    EXPECT_EQ(b->dev()->stats.rx_crc_errors, 128u);
    EXPECT_EQ(b->dev()->stats.rx_frame_errors, 1u);
    EXPECT_EQ(b->chip().isr_value() & dp8390::isr::cnt, 0);
}

}  // namespace
}  // namespace ns8390_test
