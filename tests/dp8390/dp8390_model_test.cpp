// The chip model against the data sheet's behaviour, driven through its registers as a board would.
#include "tests/dp8390/dp8390_model.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace dp8390 {
namespace {

// The ring is pages 0x46 to 0x5F, 26 in all, with ring_end exclusive like PSTOP. The six pages
// from tx_first up to the ring hold 1536 bytes, enough for a frame of max_frame bytes.
constexpr u8 ring_first = 0x46, ring_end = 0x60, tx_first = 0x40;
// The first byte is even, so this is an individual address and not a group one.
constexpr std::array<u8, 6> own = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Brings a chip up the way a driver does: stopped, ring and address set, started, broadcast accepted.
void bring_up(chip& c, u8 rcr_value = rcr::ab) {
    // 0x21 is page 0, stopped, remote DMA aborted; 0x61 below is the same on page 1, and 0x22 is
    // page 0 started.
    c.write(reg::cr, 0x21);
    c.write(reg::pstart_w, ring_first);
    // BNRY one page behind CURR, counted around the ring, means empty: (0x5F - 0x46 + 26) % 26
    // leaves 25 free pages.
    c.write(reg::bnry, ring_end - 1);
    c.write(reg::pstop_w, ring_end);
    c.write(reg::tpsr_w, tx_first);
    c.write(reg::cr, 0x61);
    for (unsigned i = 0; i < 6; ++i)
        c.write(reg::par0 + i, own[i]);
    c.write(reg::curr, ring_first);
    c.write(reg::cr, 0x22);
    // Starting the chip has already cleared RST; this acknowledges whatever else is pending before
    // the mask opens.
    c.write(reg::isr, 0xFF);
    // Enables the six sources in bits 0 to 5 and leaves RDC (0x40) masked.
    c.write(reg::imr_w, 0x3F);
    c.write(reg::tcr_w, 0x00);
    c.write(reg::rcr_w, rcr_value);
}

// Builds a counting pattern that wraps after 255 and overwrites its first six bytes with the
// destination, so length must be at least 6. Different seeds tell frames apart.
std::vector<u8> frame_to(std::array<u8, 6> dest, std::size_t length, u8 seed = 1) {
    std::vector<u8> f(length);
    std::iota(f.begin(), f.end(), seed);
    std::copy(dest.begin(), dest.end(), f.begin());
    return f;
}

// Reads the frame stored at a ring page as a reader would, wrapping at the ring end.
std::vector<u8> read_ring_frame(chip& c, u8 page, u8* status = nullptr, u8* next = nullptr) {
    auto mem = c.memory();
    const std::size_t at = page * page_size;
    // The stored size is low byte first and includes the four header bytes. The header itself
    // cannot wrap, because it sits at the start of a page.
    const unsigned size = mem[at + 2] | mem[at + 3] << 8;
    if (status)
        *status = mem[at];
    if (next)
        *next = mem[at + 1];
    std::vector<u8> out;
    std::size_t p = at + 4;
    // Written as i + 4 < size because size - 4 would underflow for a size below 4.
    for (unsigned i = 0; i + 4 < size; ++i) {
        // Wraps before the read, at the ring limits bring_up() programs, so this helper fits that
        // ring alone.
        if (p == ring_end * page_size)
            p = ring_first * page_size;
        out.push_back(mem[p++]);
    }
    return out;
}

TEST(Dp8390Model, PagesSelectDifferentRegistersAtOneOffset) {
    chip c;
    c.write(reg::cr, 0x21);
    c.write(0x01, 0x46);  // page 0: PSTART
    // The acknowledgement cannot clear RST on a stopped chip, which is why the ISR read further
    // down still shows it.
    c.write(0x07, 0xFF);  // page 0: ISR acknowledge
    c.write(reg::cr, 0x61);
    c.write(0x01, 0xAA);  // page 1: PAR0
    c.write(0x07, 0x50);  // page 1: CURR
    c.write(0x0F, 0x81);  // page 1: MAR7
    EXPECT_EQ(c.pstart(), 0x46);
    EXPECT_EQ(c.par()[0], 0xAA);
    EXPECT_EQ(c.curr(), 0x50);
    EXPECT_EQ(c.mar()[7], 0x81);
    EXPECT_EQ(c.read(0x01), 0xAA);
    EXPECT_EQ(c.read(0x07), 0x50);
    c.write(reg::cr, 0x21);
    EXPECT_EQ(c.read(0x07), isr::rst);  // page 0 offset 7 is ISR again
    // The CR write is expected under page 1, since the log holds the page selected before the
    // write took effect.
    const std::vector<access> expected_tail = {
        {false, 0x01, 1, 0xAA}, {false, 0x07, 1, 0x50}, {true, 0x00, 1, 0x21}, {false, 0x07, 0, isr::rst}};
    // Guards the end() - 4 below, which would be out of range on a shorter log.
    ASSERT_GE(c.log().size(), expected_tail.size());
    EXPECT_TRUE(std::equal(expected_tail.begin(), expected_tail.end(), c.log().end() - 4));
    EXPECT_TRUE(c.faults().empty());
}

TEST(Dp8390Model, InterruptStatusIsAcknowledgedByWritingOnesAndMaskedByImr) {
    chip c;
    bring_up(c);
    int changes = 0;
    // Installed after bring_up(), so the set-up writes are not counted.
    c.on_interrupt_change = [&] { ++changes; };
    c.set_isr(isr::prx | isr::cnt | isr::rdc);
    EXPECT_TRUE(c.interrupt_asserted());
    c.write(reg::isr, isr::prx);
    // Acknowledging PRX leaves the other two causes pending: 0x61 becomes 0x60.
    EXPECT_EQ(c.read(reg::isr), isr::cnt | isr::rdc);
    // Masking releases the line but keeps the causes, so restoring the mask asserts it again
    // without a new event.
    c.write(reg::imr_w, 0x00);
    EXPECT_FALSE(c.interrupt_asserted());
    c.write(reg::imr_w, 0x3F);
    EXPECT_TRUE(c.interrupt_asserted());  // CNT is enabled by 0x3F
    c.write(reg::isr, isr::cnt);
    EXPECT_FALSE(c.interrupt_asserted());  // RDC (0x40) is not among the six enabled sources
    EXPECT_GT(changes, 0);
}

TEST(Dp8390Model, StuckSourcesReadAsSetWhateverIsAcknowledged) {
    chip c;
    bring_up(c);
    c.stick_isr(isr::rdc);
    // Clears the real ISR, while the stuck bit is merged in at each read. That is why nothing is
    // left once the stuck mask returns to 0.
    c.write(reg::isr, 0xFF);
    EXPECT_EQ(c.read(reg::isr), isr::rdc);
    c.stick_isr(0);
    EXPECT_EQ(c.read(reg::isr), 0);
}

TEST(Dp8390Model, ResetStateFollowsStartAndStopAndIgnoresAcknowledgement) {
    chip c;
    EXPECT_EQ(c.read(reg::isr) & isr::rst, isr::rst);
    // Acknowledges all eight bits, yet RST stays because it follows the run state.
    c.write(reg::isr, 0xFF);
    EXPECT_EQ(c.read(reg::isr) & isr::rst, isr::rst);
    c.write(reg::cr, 0x22);
    EXPECT_EQ(c.read(reg::isr) & isr::rst, 0);
    // 0x60 also selects page 1, so the next command has to return to page 0 before ISR can be read
    // again.
    c.write(reg::cr, 0x60);  // neither bit: the chip keeps running
    EXPECT_TRUE(c.started());
    c.write(reg::cr, 0x21);
    EXPECT_FALSE(c.started());
    EXPECT_EQ(c.read(reg::isr) & isr::rst, isr::rst);
}

TEST(Dp8390Model, StoresFramesWithRingHeaderAndWrapsAtTheRingEnd) {
    chip c;
    bring_up(c);
    // 700 bytes plus the header make 704, and 704 / 256 + 1 is 3 pages: 0x5E, 0x5F and then 0x46.
    // The last 192 bytes land at the start of the ring.
    c.set_curr(ring_end - 2);  // two pages before the end: a 700-byte frame needs three pages
    // The boundary just behind CURR leaves 25 pages free, so the wrap is tested without the ring
    // being full.
    c.set_bnry(ring_end - 3);
    const auto f = frame_to(own, 700);
    c.receive(f);
    ASSERT_EQ(c.frames_stored(), 1u);
    u8 status = 0, next = 0;
    EXPECT_EQ(read_ring_frame(c, ring_end - 2, &status, &next), f);
    EXPECT_EQ(status, rsr::prx);
    // The header names the page after the wrapped tail, 0x47, the same value CURR takes.
    EXPECT_EQ(next, ring_first + 1);
    EXPECT_EQ(c.curr(), ring_first + 1);
    const auto mem = c.memory();
    // 704 is 0x02C0, stored as 0xC0 and then 0x02.
    EXPECT_EQ(mem[(ring_end - 2) * page_size + 2] | mem[(ring_end - 2) * page_size + 3] << 8, 704);
    EXPECT_EQ(c.read(reg::isr) & isr::prx, isr::prx);
    EXPECT_TRUE(c.faults().empty());
}

TEST(Dp8390Model, RingFullAgainstBoundaryRaisesOverwriteAndCountsMissed) {
    struct tcase {
        const char* name;
        u8 bnry;
        std::size_t length;
        bool stored;
    };
    // CURR at ring_first; pages CURR..BNRY-1 are free.
    const tcase cases[] = {
        {"empty ring takes a large frame", ring_end - 1, 1514, true},
        {"two free pages take a 400-byte frame", ring_first + 2, 400, true},
        {"two free pages refuse a 600-byte frame", ring_first + 2, 600, false},
        {"boundary at the current page leaves nothing", ring_first, 60, false},
        {"a frame filling its page exactly needs the next one too", ring_first + 1, 252, false},
        {"one byte less fits in one page", ring_first + 1, 251, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // A new chip per case, so that no tally, status bit or ring position carries over.
        chip c;
        bring_up(c);
        c.set_bnry(t.bnry);
        c.receive(frame_to(own, t.length));
        EXPECT_EQ(c.frames_stored(), t.stored ? 1u : 0u);
        EXPECT_EQ((c.read(reg::isr) & isr::ovw) != 0, !t.stored);
        // A refused frame is counted once in CNTR2, in addition to raising OVW.
        EXPECT_EQ(c.read(reg::cntr2_r), t.stored ? 0 : 1);
        EXPECT_EQ(c.read(reg::cntr2_r), 0);  // cleared by the read
        // A refused frame leaves CURR where it was; a stored one moves it by the pages needed. For
        // 1514 bytes that is 1518 / 256 + 1 = 6.
        EXPECT_EQ(c.curr(), t.stored ? ring_first + (t.length + 4) / 256 + 1 : ring_first);
    }
}

TEST(Dp8390Model, TalliesSaturateAndRaiseCounterInterruptAtTheTopBit) {
    chip c;
    bring_up(c);
    // 127 is 0x7F, the highest count with bit 7 still clear; the next error makes it 0x80 and
    // raises CNT.
    for (int i = 0; i < 127; ++i)
        c.tally_crc_error();
    EXPECT_EQ(c.read(reg::isr) & isr::cnt, 0);
    c.tally_crc_error();
    EXPECT_EQ(c.read(reg::isr) & isr::cnt, isr::cnt);
    // 128 + 100 would be 228, so the tally has to stop at 192 on the way.
    for (int i = 0; i < 100; ++i)
        c.tally_crc_error();
    // Counted in the other tally, which shows that the two do not share a value.
    c.tally_alignment_error();
    EXPECT_EQ(c.read(reg::cntr0_r), 1);
    EXPECT_EQ(c.read(reg::cntr1_r), 192);
    EXPECT_EQ(c.read(reg::cntr1_r), 0);
}

TEST(Dp8390Model, MulticastBucketsOfKnownAddresses) {
    struct tcase {
        std::array<u8, 6> address;
        unsigned bucket;
    };
    // Exercises the hash alone. The last entry gives the broadcast address a bucket, although
    // accepts() decides broadcasts by AB before hashing.
    const tcase cases[] = {
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 31},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62},
        {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 25},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63},
    };
    for (const auto& t : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the index
        // of the case.
        SCOPED_TRACE(testing::Message() << "case " << &t - cases);
        EXPECT_EQ(chip::multicast_bucket(t.address.data()), t.bucket);
    }
}

TEST(Dp8390Model, ReceiveFilterFollowsConfigurationAndHashRegisters) {
    const std::array<u8, 6> group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // bucket 31: MAR3 bit 7
    // Falls in bucket 62, which is MAR7 bit 6, so setting MAR3 alone does not admit it.
    const std::array<u8, 6> other_group = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    const std::array<u8, 6> stranger = {0x00, 0x99, 0x99, 0x99, 0x99, 0x99};
    const std::array<u8, 6> broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct tcase {
        const char* name;
        u8 rcr;
        u8 mar3;
        std::array<u8, 6> dest;
        bool accepted;
    };
    // In the RCR values 0x04 is AB, 0x08 is AM and 0x10 is PRO; thus 0x0C accepts broadcast and
    // hashed groups, and 0x1C adds promiscuous reception.
    const tcase cases[] = {
        {"own address", 0x04, 0, own, true},
        {"other station", 0x04, 0, stranger, false},
        {"other station, promiscuous", 0x1C, 0, stranger, true},
        {"broadcast with AB", 0x04, 0, broadcast, true},
        {"broadcast without AB", 0x00, 0, broadcast, false},
        {"hashed group", 0x0C, 0x80, group, true},
        {"group of an empty bucket", 0x0C, 0x80, other_group, false},
        {"hashed group without AM", 0x04, 0x80, group, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        chip c;
        bring_up(c, t.rcr);
        // 0x62 selects page 1 with the chip still running, since the MAR registers lie there; 0x22
        // goes back to page 0.
        c.write(reg::cr, 0x62);
        c.write(reg::mar0 + 3, t.mar3);
        c.write(reg::cr, 0x22);
        c.receive(frame_to(t.dest, 64));
        EXPECT_EQ(c.frames_stored(), t.accepted ? 1u : 0u);
        if (t.accepted) {
            u8 status = 0;
            read_ring_frame(c, ring_first, &status);
            // Group and broadcast frames carry PHY beside PRX in the ring header.
            EXPECT_EQ(status, (t.dest[0] & 1) ? rsr::prx | rsr::phy : rsr::prx);
        }
    }
}

TEST(Dp8390Model, MonitorModeExaminesWithoutStoringAndStoppedChipHearsNothing) {
    chip c;
    bring_up(c, rcr::mon | rcr::ab);
    c.receive(frame_to(own, 64));
    EXPECT_EQ(c.frames_stored(), 0u);
    // The read also empties the tally, so the 0 expected at the end shows that the stopped chip
    // did not count the second frame.
    EXPECT_EQ(c.read(reg::cntr2_r), 1);
    c.write(reg::rcr_w, rcr::ab);
    c.write(reg::cr, 0x21);
    c.receive(frame_to(own, 64));
    EXPECT_EQ(c.frames_stored(), 0u);
    EXPECT_EQ(c.read(reg::cntr2_r), 0);
}

TEST(Dp8390Model, DamagedFrameIsTalliedAndReportedAsReceiveErrorAlone) {
    const std::array<u8, 6> stranger = {0x00, 0x99, 0x99, 0x99, 0x99, 0x99};
    struct tcase {
        const char* name;
        std::array<u8, 6> dest;
        chip::rx_error error;
        u8 isr;
        u8 cntr0, cntr1;
    };
    // The first two frames pass the address filter and reach one tally each. The third is turned
    // away before any tally or status bit changes.
    const tcase cases[] = {
        {"CRC error", own, chip::rx_error::crc, isr::rxe, 0, 1},
        {"alignment error", own, chip::rx_error::alignment, isr::rxe, 1, 0},
        {"for another station", stranger, chip::rx_error::crc, 0, 0, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        chip c;
        bring_up(c);
        c.receive_damaged(frame_to(t.dest, 64), t.error);
        EXPECT_EQ(c.frames_stored(), 0u);
        EXPECT_EQ(c.curr(), ring_first);
        // RXE is among the sources bring_up() unmasks, so the line follows the expected ISR value.
        EXPECT_EQ(c.interrupt_asserted(), t.isr != 0);
        EXPECT_EQ(c.read(reg::isr), t.isr);
        EXPECT_EQ(c.read(reg::cntr0_r), t.cntr0);
        EXPECT_EQ(c.read(reg::cntr1_r), t.cntr1);
        EXPECT_TRUE(c.faults().empty());
    }
}

TEST(Dp8390Model, TransmitSendsFromTheTransmitPageOntoTheWire) {
    chip a, b;
    wire w;
    w.attach(a);
    w.attach(b);
    bring_up(a);
    bring_up(b);
    // Stops b and selects page 1 to change its address; the following 0x22 restarts it and clears
    // RST.
    b.write(reg::cr, 0x61);
    b.write(reg::par0, 0x02);  // b's own address differs from a's
    b.write(reg::cr, 0x22);
    std::array<u8, 6> b_addr = own;
    b_addr[0] = 0x02;
    const auto f = frame_to(b_addr, 300, 7);
    // The frame lies six pages above the usual transmit page, so the send has to follow TPSR. That
    // page is also the first of a's ring, which stays untouched because a stores nothing here.
    std::copy(f.begin(), f.end(), a.memory().begin() + (tx_first + 6) * page_size);
    // 300 is 0x012C: 0x2C goes in the low count byte and 1 in the high one.
    a.write(reg::tbcr0_w, 300 & 0xFF);
    a.write(reg::tbcr1_w, 300 >> 8);
    a.write(reg::tpsr_w, tx_first + 6);
    // 0x26 is start, TXP and remote DMA abort. With immediate completion the send has ended when
    // this write returns, so TXP already reads as 0 below.
    a.write(reg::cr, 0x26);
    EXPECT_EQ(a.read(reg::isr) & isr::ptx, isr::ptx);
    EXPECT_EQ(a.read(reg::tsr_r), tsr::ptx);
    EXPECT_EQ(a.read(reg::cr) & cr::txp, 0);
    // Until this call the frame is just queued on the wire and b has seen nothing.
    EXPECT_EQ(w.deliver(), 1u);
    ASSERT_EQ(w.history().size(), 1u);
    EXPECT_EQ(w.history()[0], f);
    EXPECT_EQ(b.frames_stored(), 1u);
    EXPECT_EQ(a.frames_stored(), 0u);  // a station does not hear itself
    EXPECT_EQ(read_ring_frame(b, ring_first), f);
}

TEST(Dp8390Model, HeldTransmitShowsTxpUntilFinishedAndReportsItsStatus) {
    struct tcase {
        u8 status;
        u8 isr_bit;
        std::size_t on_wire;
    };
    // PTX decides the outcome: a collision bit beside it still counts as sent, while a status
    // without PTX raises TXE and puts nothing on the wire.
    const tcase cases[] = {{tsr::ptx, isr::ptx, 1},
                           {tsr::ptx | tsr::col, isr::ptx, 1},
                           {tsr::abt | tsr::col, isr::txe, 0},
                           {tsr::fu, isr::txe, 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(static_cast<int>(t.status));
        chip c;
        wire w;
        w.attach(c);
        bring_up(c);
        // Keeps TXP set after the command, so the busy state can be observed.
        c.set_tx_completion(chip::tx_completion::held);
        c.write(reg::tbcr0_w, 60);
        c.write(reg::tbcr1_w, 0);
        c.write(reg::cr, 0x26);
        EXPECT_EQ(c.read(reg::cr) & cr::txp, cr::txp);
        c.write(reg::cr, 0x26);  // a second command while busy starts nothing
        EXPECT_EQ(c.sends_started(), 1u);
        c.finish_transmit(t.status);
        EXPECT_EQ(c.read(reg::cr) & cr::txp, 0);
        EXPECT_EQ(c.read(reg::tsr_r), t.status);
        EXPECT_EQ(c.read(reg::isr) & (isr::ptx | isr::txe), t.isr_bit);
        // deliver() counts frames even when no other station is attached to take them.
        EXPECT_EQ(w.deliver(), t.on_wire);
    }
}

TEST(Dp8390Model, StopAbandonsTheFrameOnTheWireAndRestartResendsIt) {
    chip c;
    wire w;
    w.attach(c);
    bring_up(c);
    c.set_tx_completion(chip::tx_completion::held);
    c.write(reg::tbcr0_w, 80);
    c.write(reg::cr, 0x26);
    // Stopping drops the held frame without setting PTX or TXE.
    c.write(reg::cr, 0x21);
    EXPECT_FALSE(c.transmitting());
    EXPECT_EQ(c.read(reg::isr) & (isr::ptx | isr::txe), 0);
    // A restart alone sends nothing, because the stop cleared TXP; a new transmit command is
    // needed.
    c.write(reg::cr, 0x22);
    c.write(reg::cr, 0x26);  // TPSR and the byte count still hold the frame
    EXPECT_TRUE(c.transmitting());
    c.finish_transmit(tsr::ptx);
    w.deliver();
    // A single entry shows that the abandoned copy did not reach the wire.
    ASSERT_EQ(w.history().size(), 1u);
    EXPECT_EQ(w.history()[0].size(), 80u);
}

TEST(Dp8390Model, InternalLoopbackReturnsFramesToTheOwnRingAndIgnoresTheWire) {
    chip a, b;
    wire w;
    w.attach(a);
    w.attach(b);
    bring_up(a);
    bring_up(b);
    // 0x02 falls within loopback_mask, so a's sends go to its own receiver and not to the wire.
    a.write(reg::tcr_w, 0x02);
    const auto f = frame_to(own, 64, 3);
    std::copy(f.begin(), f.end(), a.memory().begin() + tx_first * page_size);
    a.write(reg::tbcr0_w, 64);
    a.write(reg::cr, 0x26);
    // Nothing was queued for other stations, and the frame is already in a's ring without a
    // deliver() call.
    EXPECT_EQ(w.in_flight(), 0u);
    EXPECT_EQ(a.frames_stored(), 1u);
    EXPECT_EQ(read_ring_frame(a, ring_first), f);
    b.write(reg::tbcr0_w, 64);
    b.write(reg::cr, 0x26);
    w.deliver();
    EXPECT_EQ(a.frames_stored(), 1u);  // the wire frame is not heard in loopback
}

TEST(Dp8390Model, DetectsBoundaryOutsideTheRingAndRingReadsOutsideIt) {
    chip c;
    bring_up(c);
    // The first and last ring pages are both valid boundaries, as is a ring read at the first
    // page.
    c.write(reg::bnry, ring_first);
    c.write(reg::bnry, ring_end - 1);
    c.check_ring_read(ring_first, "header");
    EXPECT_TRUE(c.faults().empty());
    c.write(reg::bnry, ring_first - 1);  // what "next page - 1" gives when the next page is the first one
    ASSERT_EQ(c.faults().size(), 1u);
    // The fault text names the value as written, in hex with its prefix.
    EXPECT_NE(c.faults()[0].find("BNRY 0x45"), std::string::npos);
    // The stray boundary was stored despite the fault, so the next arrival records a second one.
    c.receive(frame_to(own, 64));
    EXPECT_EQ(c.faults().size(), 2u);  // the ring-full test ran against the stray boundary
    // Page 0x0C, well below the ring. The check at ring_end that follows covers the exclusive
    // upper limit.
    c.check_ring_read(ring_first - 0x3A, "header");
    EXPECT_EQ(c.faults().size(), 3u);
    c.check_ring_read(ring_end, "header");
    EXPECT_EQ(c.faults().size(), 4u);
}

TEST(Dp8390Model, BoundaryWrittenWhileStoppedDuringInitialisationIsNoFault) {
    chip c;
    c.write(reg::cr, 0x21);
    c.write(reg::pstart_w, 0x10);
    // With PSTART 0x10 and PSTOP 0 there is no valid ring yet, and the chip is stopped; either
    // condition is enough to skip the boundary check.
    c.write(reg::bnry, 0x1F);  // PSTOP still holds its power-up value
    c.write(reg::pstop_w, 0x20);
    EXPECT_TRUE(c.faults().empty());
}

TEST(Dp8390Model, MisreadRingPointersReadWrongUntilClearedWhileTheChipKeepsTheRealOnes) {
    chip c;
    bring_up(c);
    c.misread(chip::ring_pointer::curr, 0xFF);
    c.misread(chip::ring_pointer::bnry, 0x00);
    // 104 bytes with the header take one page, so the real CURR moves from 0x46 to 0x47 while the
    // misread value stays fixed.
    c.receive(frame_to(own, 100));
    EXPECT_EQ(c.curr(), ring_first + 1) << "the chip stores at the real CURR";
    EXPECT_EQ(c.read(reg::bnry), 0x00);
    c.write(reg::bnry, ring_first);
    EXPECT_EQ(c.bnry(), ring_first) << "writes reach the register";
    EXPECT_EQ(c.read(reg::bnry), 0x00);
    // CURR is readable on page 1 alone, so the test changes page without stopping the chip.
    c.write(reg::cr, 0x62);
    EXPECT_EQ(c.read(reg::curr), 0xFF);
    c.clear_misread(chip::ring_pointer::curr);
    EXPECT_EQ(c.read(reg::curr), ring_first + 1);
    c.write(reg::cr, 0x22);
    EXPECT_EQ(c.read(reg::bnry), 0x00) << "each pointer is cleared on its own";
    c.clear_misread(chip::ring_pointer::bnry);
    // Shows the value written during the misreading, which went to the real register.
    EXPECT_EQ(c.read(reg::bnry), ring_first);
    EXPECT_TRUE(c.faults().empty());
}

}  // namespace
}  // namespace dp8390
