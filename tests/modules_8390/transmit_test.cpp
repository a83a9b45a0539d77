// The transmit path of the 8390 module: padding, the two transmit buffers, queue control, the busy result,
// transmit status and its statistics, and the timeout recovery.
#include "tests/modules_8390/fixture.h"

namespace ns8390_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the driver core against a simulated host, chip and wire, then checks the driver's private
// state, the chip registers and the device counters. A test loads the module, adds and opens a
// board, and then sends frames. By default a send has completed by the time transmit() returns;
// tests that must see a frame in flight switch the chip to held completion and end the send with
// finish_transmit(), which brings on the completion handling. The markers tx1 and tx2 tell the
// state of the two buffers: 0 is free, a positive value is the length of a loaded frame, and -1
// means on the wire.
constexpr u8 tx_first = board_layout{}.tx_first_page;
constexpr host_abi::word queue_stopped = 1;

// Tests only the stop bit of the state word, so other bits in it do not affect the answer.
bool queue_is_stopped(const board& b) { return (b.dev()->tx_queue.state & queue_stopped) != 0; }

// ---- padding ----------------------------------------------------------------------------------------------

class Padding : public Core, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Padding, ShortFramesGoOutAsSixtyBytesEndingInZeros) {
    const std::size_t length = GetParam();
    load();
    board& a = add_board(station_a);
    board& b = add_board(station_b);
    open(a);
    open(b);
    const auto sent = ethernet_frame(station_b, station_a, length, 0x41);
    // Builds the expected frame independently of the driver: a 42-byte frame gains 18 zero bytes,
    // while one of 60 bytes or more stays as it is.
    std::vector<u8> on_wire = sent;
    if (on_wire.size() < 60)
        on_wire.resize(60, 0);
    EXPECT_EQ(transmit(a, sent), 0);
    EXPECT_EQ(host.live_frames(), 0u) << "the frame is freed once taken";
    EXPECT_EQ(host.frees_by(host_abi::host_is_x86_64 ? "dev_kfree_skb_any_reason" : "__dev_kfree_skb_any"), 1)
        << "freed as consumed through this host's service";
    // These are ASSERTs because the next line indexes the list; with an empty list the test must
    // stop here.
    ASSERT_EQ(host.freed_frames().size(), 1u);
    EXPECT_EQ(host.freed_frames()[0].end, host_sim::frame_end::consumed) << "a frame taken for sending is not lost";
    ASSERT_EQ(a.written_frames().size(), 1u);
    EXPECT_EQ(a.written_frames()[0], on_wire);
    EXPECT_EQ(a.written_pages()[0], tx_first);
    // The byte counter takes the padded length, so a 14-byte frame counts as 60.
    EXPECT_EQ(a.dev()->stats.tx_bytes, on_wire.size());
    EXPECT_EQ(a.dev()->stats.tx_packets, 1u) << "counted at completion";
    deliver();
    ASSERT_EQ(wire.history().size(), 1u);
    EXPECT_EQ(wire.history()[0], on_wire);
    ASSERT_EQ(host.received().size(), 1u);
    // The stack receives the frame without its 14-byte Ethernet header, padding included: the
    // shortest case arrives as 46 zero bytes. The receive byte counter below still covers the
    // whole frame.
    EXPECT_EQ(host.received()[0].bytes, std::vector<u8>(on_wire.begin() + 14, on_wire.end()));
    EXPECT_EQ(b.dev()->stats.rx_bytes, on_wire.size());
}

// The lengths are a bare Ethernet header, a short frame, the values on both sides of the 60-byte
// minimum, and the longest standard frame, 14 + 1500 bytes.
INSTANTIATE_TEST_SUITE_P(Ns8390, Padding, ::testing::Values(14, 42, 59, 60, 61, 1514));

// ---- the two transmit buffers -----------------------------------------------------------------------------

TEST_F(Core, TwoBuffersAreUsedInTurnWithQueueStopAndWake) {
    load();
    board& a = add_board(station_a);
    open(a);
    // Held completion keeps a frame on the wire until finish_transmit() is called, so the states
    // between the steps can be checked.
    a.chip().set_tx_completion(dp8390::chip::tx_completion::held);
    ei_private* e = a.ei();

    // With the transmitter idle the frame starts at once from buffer 1. The queue keeps running
    // because buffer 2 can still take a frame.
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    EXPECT_EQ(e->tx1, ei::tx_buffer_on_wire);
    EXPECT_EQ(e->last_tx_buffer, ei::tx_trace::first_started_by_transmit);
    EXPECT_EQ(e->state_bits & ei::tx_active, ei::tx_active);
    EXPECT_FALSE(queue_is_stopped(a));
    EXPECT_EQ(a.chip().tpsr(), tx_first);
    EXPECT_EQ(a.chip().tbcr(), 100);

    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 200)), 0);
    EXPECT_EQ(e->tx2, 200) << "loaded behind the busy transmitter";
    EXPECT_EQ(e->tx_waiting, 1);
    // The second buffer starts six pages after the first; at 256 bytes a page that is 1536 bytes,
    // enough for a 1514-byte frame.
    EXPECT_EQ(a.written_pages()[1], tx_first + 6);
    EXPECT_TRUE(queue_is_stopped(a));
    // Loading buffer 2 must not start a second send while the first is in progress.
    EXPECT_EQ(a.chip().sends_started(), 1u);

    // A distinctive time value lets the trans_start check below prove that the completion handler
    // renewed the stamp when it started buffer 2.
    host_sim::jiffies_storage() = 4321;
    a.chip().finish_transmit(dp8390::tsr::ptx);  // the line rises and the handler starts buffer 2
    expect_settled("first completion");
    EXPECT_EQ(e->tx1, ei::tx_buffer_free);
    EXPECT_EQ(e->tx2, ei::tx_buffer_on_wire);
    EXPECT_EQ(e->last_tx_buffer, ei::tx_trace::second_started_by_completion);
    EXPECT_EQ(e->tx_waiting, 0);
    EXPECT_FALSE(queue_is_stopped(a)) << "woken by the completion";
    EXPECT_EQ(a.dev()->tx_queue.trans_start, 4321u);
    EXPECT_EQ(a.chip().tpsr(), tx_first + 6);
    EXPECT_EQ(a.chip().tbcr(), 200);

    // Buffer 1 is free again while buffer 2 is on the wire, so the roles are now reversed: this
    // frame waits in buffer 1 with its length as the marker.
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 300)), 0);
    EXPECT_EQ(e->tx1, 300);
    EXPECT_EQ(a.written_pages()[2], tx_first);
    a.chip().finish_transmit(dp8390::tsr::ptx);
    EXPECT_EQ(e->tx1, ei::tx_buffer_on_wire);
    EXPECT_EQ(e->last_tx_buffer, ei::tx_trace::first_started_by_completion);
    // Nothing is waiting this time, yet the completion still lowers tx_waiting, taking it from 0
    // to 0xFF.
    a.chip().finish_transmit(dp8390::tsr::ptx);
    EXPECT_EQ(e->tx1, ei::tx_buffer_free);
    EXPECT_EQ(e->tx2, ei::tx_buffer_free);
    EXPECT_EQ(e->last_tx_buffer, ei::tx_trace::idle_after_first) << "buffer 1 finished with nothing waiting";
    EXPECT_EQ(e->state_bits & ei::tx_active, 0);
    EXPECT_EQ(e->tx_waiting, 0xFF) << "one completion more than waiting frames, modulo 256";

    // The wrapped counter must not hinder a later send: with the transmitter idle, the frame
    // starts directly from buffer 1.
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 64)), 0);
    EXPECT_EQ(e->tx1, ei::tx_buffer_on_wire);
    a.chip().finish_transmit(dp8390::tsr::ptx);
    EXPECT_EQ(e->last_tx_buffer, ei::tx_trace::idle_after_first);
    EXPECT_EQ(a.dev()->stats.tx_packets, 4u);
    // 100 + 200 + 300 + 64 = 664; none of these frames is short enough to be padded.
    EXPECT_EQ(a.dev()->stats.tx_bytes, 664u);
    wire.deliver();
    ASSERT_EQ(wire.history().size(), 4u);
    EXPECT_EQ(wire.history()[1].size(), 200u);
    EXPECT_EQ(host.log(), "");
}

TEST_F(Core, ThirdFrameWhileBothBuffersAreInUseIsRefusedAsBusy) {
    load();
    board& a = add_board(station_a);
    open(a);
    a.chip().set_tx_completion(dp8390::chip::tx_completion::held);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    host_sim::jiffies_storage() = 99;
    // Clearing the stop bit and the time stamp, which the two accepted sends may have set, ties
    // the values checked below to the refused call alone.
    a.dev()->tx_queue.state = 0;
    a.dev()->tx_queue.trans_start = 0;
    a.chip().clear_log();
    // The frame asks for a software stamp so that the zero stamp count below shows that a refused
    // frame is not stamped.
    sk_buff* third = frame(ethernet_frame(station_b, station_a, 100), host_abi::skb_tx_software_stamp);
    // The core is called directly because the frame's ownership matters here: 0x10 is the kernel's
    // busy result, and the caller must still hold the frame to retry or free it.
    EXPECT_EQ(core->start_xmit(third, a.dev()), 0x10);
    expect_settled("busy transmit");
    EXPECT_EQ(host.live_frames(), 1u) << "the refused frame stays with the caller";
    host.free_frame(third, "test", host_sim::frame_end::consumed);
    EXPECT_EQ(host.stamped_frames(), 0u);
    EXPECT_EQ(a.written_frames().size(), 2u);
    EXPECT_EQ(a.dev()->stats.tx_errors, 1u);
    EXPECT_EQ(a.dev()->stats.tx_bytes, 200u);
    EXPECT_TRUE(queue_is_stopped(a));
    // Whether a refusal renews the queue's time stamp depends on the host: on x86-64 it takes the
    // current time, otherwise it stays at 0.
    EXPECT_EQ(a.dev()->tx_queue.trans_start, host_abi::host_is_x86_64 ? 99u : 0u);
    EXPECT_EQ(a.ei()->state_bits & ei::ints_masked, 0);
    // The refusal touches the chip only to mask interrupts and to restore the mask; no frame data
    // is copied and no send is started.
    EXPECT_THAT(describe(a.chip().log()), ElementsAreArray({"p0 W0f=00", "p0 W0f=3f"}));
    EXPECT_EQ(host.log(), "");
}

TEST_F(Core, SoftwareStampIsReportedOnlyWhenAsked) {
    load();
    board& a = add_board(station_a);
    open(a);
    // Both sends are accepted and differ only in the stamp flag, so the count going from 0 to 1 is
    // due to that flag.
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 80)), 0);
    EXPECT_EQ(host.stamped_frames(), 0u);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 80), host_abi::skb_tx_software_stamp), 0);
    EXPECT_EQ(host.stamped_frames(), 1u);
    EXPECT_EQ(host.live_frames(), 0u);
}

// ---- transmit status --------------------------------------------------------------------------------------

struct status_case {
    const char* name;
    // Raw transmit status register value with which the simulated chip ends the send.
    u8 tsr;
    netdev_counters want;  // only the transmit counters below are compared
    bool finished;         // the buffer is released and the queue woken
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the object's raw bytes.
void PrintTo(const status_case& c, std::ostream* os) { *os << c.name; }

// The parameters share one type, so the compiler cannot catch swapped arguments; the order is that
// of the assignments below. Counters not set here stay zero.
netdev_counters tx_counts(host_abi::word packets, host_abi::word errors, host_abi::word collisions,
                          host_abi::word aborted, host_abi::word carrier, host_abi::word fifo, host_abi::word heartbeat,
                          host_abi::word window) {
    netdev_counters c{};
    c.tx_packets = packets;
    c.tx_errors = errors;
    c.collisions = collisions;
    c.tx_aborted_errors = aborted;
    c.tx_carrier_errors = carrier;
    c.tx_fifo_errors = fifo;
    c.tx_heartbeat_errors = heartbeat;
    c.tx_window_errors = window;
    return c;
}

class TransmitStatus : public Core, public ::testing::WithParamInterface<status_case> {};

TEST_P(TransmitStatus, CountsAndReleasesTheBuffer) {
    const status_case& c = GetParam();
    load();
    board& a = add_board(station_a);
    open(a);
    a.chip().set_tx_completion(dp8390::chip::tx_completion::held);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    // A single frame leaves buffer 2 free and the queue running, so the stop bit is set by hand to
    // make a wake-up, or its absence, visible.
    a.dev()->tx_queue.state |= queue_stopped;  // as the watchdog would see it
    a.chip().finish_transmit(c.tsr);
    expect_settled("completion");
    const netdev_counters& s = a.dev()->stats;
    EXPECT_EQ(s.tx_packets, c.want.tx_packets);
    EXPECT_EQ(s.tx_errors, c.want.tx_errors);
    EXPECT_EQ(s.collisions, c.want.collisions);
    EXPECT_EQ(s.tx_aborted_errors, c.want.tx_aborted_errors);
    EXPECT_EQ(s.tx_carrier_errors, c.want.tx_carrier_errors);
    EXPECT_EQ(s.tx_fifo_errors, c.want.tx_fifo_errors);
    EXPECT_EQ(s.tx_heartbeat_errors, c.want.tx_heartbeat_errors);
    EXPECT_EQ(s.tx_window_errors, c.want.tx_window_errors);
    // An unfinished case leaves the buffer marked as on the wire and the queue stopped, although
    // the error has been counted and acknowledged.
    EXPECT_EQ(a.ei()->tx1, c.finished ? 0 : -1);
    EXPECT_EQ(queue_is_stopped(a), !c.finished);
    EXPECT_EQ(a.chip().isr_value() & 0x0A, 0) << "PTX and TXE acknowledged";
}

// A case is finished when its status has the sent (0x01), aborted (0x08) or underrun (0x20) bit.
// An abort adds 16 collisions and the collision bit (0x04) one more, so 0x0C gives 17 and 0xF8
// gives 16. However many causes are set, tx_errors rises by one. With the sent bit set, lost
// carrier is not counted, as 0x11 shows.
INSTANTIATE_TEST_SUITE_P(
    Ns8390, TransmitStatus,
    ::testing::Values(status_case{"Sent", 0x01, tx_counts(1, 0, 0, 0, 0, 0, 0, 0), true},
                      status_case{"SentAfterCollision", 0x05, tx_counts(1, 0, 1, 0, 0, 0, 0, 0), true},
                      status_case{"SentCarrierLost", 0x11, tx_counts(1, 0, 0, 0, 0, 0, 0, 0), true},
                      status_case{"AbortedAfterCollisions", 0x0C, tx_counts(0, 1, 17, 1, 0, 0, 0, 0), true},
                      status_case{"FifoUnderrun", 0x20, tx_counts(0, 1, 0, 0, 0, 1, 0, 0), true},
                      status_case{"AbortedUnderrunAllCauses", 0xF8, tx_counts(0, 1, 16, 1, 1, 1, 1, 1), true},
                      status_case{"CarrierLostOnly", 0x10, tx_counts(0, 1, 0, 0, 1, 0, 0, 0), false},
                      status_case{"HeartbeatOnly", 0x40, tx_counts(0, 1, 0, 0, 0, 0, 1, 0), false},
                      status_case{"LateCollisionOnly", 0x80, tx_counts(0, 1, 0, 0, 0, 0, 0, 1), false},
                      status_case{"AllButAbortAndUnderrun", 0xD0, tx_counts(0, 1, 0, 0, 1, 0, 1, 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Core, CompletionWithNoBufferOnTheWireOnlyCountsAndWakes) {
    load();
    board& a = add_board(station_a);
    open(a);
    a.dev()->tx_queue.state |= queue_stopped;
    // Raising the status bit directly gives the handler a completion that no send caused. With no
    // sent bit in the transmit status it counts an error, and tx_waiting goes from 0 to 0xFF.
    a.chip().set_isr(dp8390::isr::ptx);  // TSR still 0: no PTX bit in it
    expect_settled("stray completion");
    EXPECT_EQ(a.ei()->tx1, ei::tx_buffer_free);
    EXPECT_EQ(a.ei()->tx2, ei::tx_buffer_free);
    EXPECT_EQ(a.ei()->tx_waiting, 0xFF);
    EXPECT_EQ(a.dev()->stats.tx_errors, 1u);
    EXPECT_FALSE(queue_is_stopped(a));
    EXPECT_EQ(host.log(), "");
}

TEST_F(Core, CompletionWithAnUnexpectedTraceReportsItAndCarriesOn) {
    load();
    board& a = add_board(station_a);
    open(a);
    a.chip().set_tx_completion(dp8390::chip::tx_completion::held);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    // Puts in a trace value that does not fit a frame in flight from buffer 1. The handler must
    // report it, yet still free the buffer and record the usual idle trace.
    a.ei()->last_tx_buffer = ei::tx_trace::idle_after_second;
    a.chip().finish_transmit(dp8390::tsr::ptx);
    // The message shows tx1 still at -1, so the report is made before the buffer is released.
    EXPECT_EQ(host.log(), "testcard: bogus last_tx_buffer 10, tx1=-1\n");
    EXPECT_EQ(level_of("bogus last_tx_buffer"), '3');
    EXPECT_EQ(a.ei()->tx1, ei::tx_buffer_free);
    EXPECT_EQ(a.ei()->last_tx_buffer, ei::tx_trace::idle_after_first);

    // Fills both buffers again so that the same mismatch can be produced for buffer 2.
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    a.chip().finish_transmit(dp8390::tsr::ptx);  // buffer 2 now on the wire
    a.ei()->last_tx_buffer = ei::tx_trace::first_started_by_transmit;
    a.chip().finish_transmit(dp8390::tsr::ptx);
    EXPECT_THAT(host.log(), HasSubstr("testcard: bogus last_tx_buffer -1, tx2=-1\n"));
    EXPECT_EQ(a.ei()->last_tx_buffer, ei::tx_trace::idle_after_second);
}

TEST_F(Core, SendWhileTheTransmitterIsBusyWarnsAndKeepsTheBufferMarked) {
    load();
    board& a = add_board(station_a);
    open(a);
    a.chip().set_tx_completion(dp8390::chip::tx_completion::held);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    // Only the core's flag is cleared; the chip is still sending the first frame. The next frame
    // goes to buffer 2, and the core tries to start it at once instead of leaving it waiting.
    a.ei()->state_bits &= static_cast<u8>(~ei::tx_active);  // the core believes the transmitter idle
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 120)), 0);
    EXPECT_EQ(host.log(), std::string(a.dev()->name) + ": trigger_send() called with the transmitter busy\n");
    EXPECT_EQ(level_of("trigger_send"), '4');
    EXPECT_EQ(a.ei()->tx2, ei::tx_buffer_on_wire);
    EXPECT_EQ(a.ei()->last_tx_buffer, ei::tx_trace::second_started_by_transmit);
    // The chip sees no second send command although tx2 is marked as on the wire, so the marker
    // here records the attempt rather than a real start.
    EXPECT_EQ(a.chip().sends_started(), 1u);
    EXPECT_EQ(a.chip().tbcr(), 100) << "the byte count of the busy send is untouched";
}

// ---- timeout recovery -------------------------------------------------------------------------------------

struct timeout_case {
    const char* name;
    u8 pending;                  // interrupt status left in the chip
    host_abi::word sent_before;  // tx_packets before the timeout
    // Whether the timeout switches the transceiver choice, which is bit 0 of xcvr_select.
    bool flips;
};

void PrintTo(const timeout_case& c, std::ostream* os) { *os << c.name; }

class Timeout : public Core, public ::testing::WithParamInterface<timeout_case> {};

TEST_P(Timeout, ResetsReinitialisesAndWakesTheQueue) {
    const timeout_case& c = GetParam();
    load();
    board& a = add_board(station_a);
    open(a);
    a.chip().set_tx_completion(dp8390::chip::tx_completion::held);
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    // Both buffers are in use, so the checks after the timeout show that it releases the waiting
    // frame as well as the one on the wire.
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 100)), 0);
    EXPECT_TRUE(queue_is_stopped(a));
    a.dev()->stats.tx_packets = c.sent_before;
    // Bits other than bit 0 are set as well, so the test shows that a flip changes bit 0 alone:
    // 0x06 becomes 0x07.
    a.ei()->xcvr_select = 0x06;
    if (c.pending)
        a.chip().set_isr(c.pending);
    // Empties the log so that its first entries are the timeout's own register accesses.
    a.chip().clear_log();
    core->tx_timeout(a.dev(), 7);
    expect_settled("timeout");
    EXPECT_EQ(a.dev()->stats.tx_errors, 1u);
    EXPECT_EQ(a.resets(), 1);
    EXPECT_EQ(a.ei()->xcvr_select, c.flips ? 0x07 : 0x06);
    EXPECT_EQ(a.transceiver_at_last_reset(), c.flips ? 1 : 0) << "the board applies the choice at its reset";
    const auto log = describe(a.chip().log());
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "p0 R04=00");
    // Only the register is compared, since the interrupt status read from it differs between the
    // cases.
    EXPECT_EQ(log[1].substr(0, 6), "p0 R07");
    EXPECT_EQ(log[2], "CR<-21") << "initialisation follows at once";
    EXPECT_EQ(log.back(), "p0 W0c=04");
    EXPECT_TRUE(a.chip().started());
    EXPECT_EQ(a.chip().imr_value(), 0x3F);
    EXPECT_EQ(a.ei()->tx1, ei::tx_buffer_free);
    EXPECT_EQ(a.ei()->tx2, ei::tx_buffer_free);
    EXPECT_EQ(a.ei()->state_bits & ei::tx_active, 0);
    EXPECT_FALSE(queue_is_stopped(a));
    EXPECT_EQ(host.log(), "");
    EXPECT_EQ(transmit(a, ethernet_frame(station_b, station_a, 70)), 0) << "the device sends again";
    // Completion is still held, so the marker shows that the new frame started at once from buffer
    // 1.
    EXPECT_EQ(a.ei()->tx1, ei::tx_buffer_on_wire);
}

// The four cases combine pending or no interrupt status with earlier or no successful sends. Only
// a card that shows no status and has never sent gets its transceiver choice flipped; either sign
// of life keeps it. The pending bit used lies outside the 0x3F interrupt mask, so it stays in the
// chip for the timeout to read.
INSTANTIATE_TEST_SUITE_P(Ns8390, Timeout,
                         ::testing::Values(timeout_case{"SilentCardNeverSent", 0, 0, true},
                                           timeout_case{"PendingStatus", dp8390::isr::rdc, 0, false},
                                           timeout_case{"HasSentBefore", 0, 3, false},
                                           timeout_case{"PendingAndSent", dp8390::isr::rdc, 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ns8390_test
