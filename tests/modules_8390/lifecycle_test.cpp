// Device allocation, message classes, chip initialisation, open and close, statistics and the receive
// filter of the 8390 module, seen through the simulated host and the chip's register log.
#include <cstdio>
#include <cstring>
#include <deque>

#include "tests/modules_8390/fixture.h"

namespace ns8390_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests look for this text as a substring, so it leaves out the line ending; the banner test
// checks the newline separately.
constexpr char banner[] = "8390:v1.10cvs 9/23/94 ";

// Each search restarts one character past the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa". No match gives 0.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---- message classes and the banner -----------------------------------------------------------------------

struct level_case {
    const char* param;  // nullptr: no parameter given
    // The msg_classes expected in each device allocated after the load. The test also derives from
    // it whether the banner must appear.
    host_abi::u32 classes;
};

// gtest picks this overload to name the parameter in its output. The null check matters because
// streaming a null char pointer is undefined.
void PrintTo(const level_case& c, std::ostream* os) { *os << (c.param ? c.param : "no parameter"); }

class MessageLevel : public Core, public ::testing::WithParamInterface<level_case> {};

// Two devices are allocated from one load: both must get the same classes, while the banner may
// appear at most once between them. Whether it appears at all depends on the drv bit, so 0x1 and
// 0xC3 expect one banner and 0 expects none.
TEST_P(MessageLevel, SelectsClassesAndPrintsTheBannerOncePerLoad) {
    const level_case& c = GetParam();
    // A null param loads the module with an empty parameter list, which exercises the built-in
    // default instead of an explicit value.
    load(c.param ? std::vector<std::string>{c.param} : std::vector<std::string>{});
    net_device* first = core->alloc(0);
    net_device* second = core->alloc(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ei_priv(first)->msg_classes, c.classes);
    EXPECT_EQ(ei_priv(second)->msg_classes, c.classes);
    EXPECT_EQ(count_of(host.log(), banner), (c.classes & ei::msg_drv) ? 1 : 0) << host.log();
    host.free_device(first);
    host.free_device(second);
}

// A level n from 0 to 31 selects the n lowest class bits: 5 gives (1 << 5) - 1 = 0x1F, and 31
// gives 0x7FFFFFFF. Values outside that range, here 32, -1 and the smallest int, fall back to
// 0xC3. Giving no parameter acts like level 0, not like an out-of-range level.
INSTANTIATE_TEST_SUITE_P(Ns8390, MessageLevel,
                         ::testing::Values(level_case{nullptr, 0}, level_case{"msg_enable=0", 0},
                                           level_case{"msg_enable=1", 0x1}, level_case{"msg_enable=5", 0x1F},
                                           level_case{"msg_enable=31", 0x7FFFFFFF}, level_case{"msg_enable=32", 0xC3},
                                           level_case{"msg_enable=-1", 0xC3},
                                           level_case{"msg_enable=-2147483648", 0xC3}));

// Level 31 turns on every class a level can select, so silence here can't be put down to a quiet
// setting. The parameter is stored, but no device exists, no lock is touched and the banner
// counter stays at 0.
TEST_F(Core, LoadingRegistersNothingAndPrintsNothing) {
    load({"msg_enable=31"});
    EXPECT_TRUE(host.devices().empty());
    EXPECT_EQ(host.live_devices(), 0u);
    EXPECT_FALSE(host.link_kind_registered("8390"));
    EXPECT_TRUE(host.lock_events().empty());
    EXPECT_EQ(host.log(), "") << "the banner waits for a device";
    EXPECT_EQ(*module_int("msg_enable"), 31);
    EXPECT_EQ(*module_int("version_printed"), 0);
    EXPECT_TRUE(module->init_text_sealed());
}

// Three devices come from one load, with the level raised between the first and the second. The
// first must leave the banner still owed, the second prints it and the third must not repeat it.
TEST_F(Core, BannerWaitsForTheFirstDeviceWithDriverMessages) {
    load();
    net_device* quiet = core->alloc(0);
    EXPECT_EQ(host.log(), "");
    EXPECT_EQ(*module_int("version_printed"), 0) << "a device without drv must not count";
    *module_int("msg_enable") = 1;  // the variable is read at each set-up
    net_device* loud = core->alloc(0);
    net_device* later = core->alloc(0);
    EXPECT_EQ(count_of(host.log(), banner), 1);
    EXPECT_THAT(host.log(), HasSubstr(banner));
    EXPECT_EQ(host.log().back(), '\n');
    EXPECT_EQ(level_of(banner), '6') << "information level";
    // The counter moves for each device that has drv set, not just for the one that prints: loud
    // takes it to 1 and later to 2, while quiet adds nothing.
    EXPECT_EQ(*module_int("version_printed"), 2);
    for (net_device* d : {quiet, loud, later})
        host.free_device(d);
}

// Checks what a successful allocation leaves in the device and its private area, then that a
// failed one returns null, prints nothing and leaves no device behind.
TEST_F(Core, AllocationSetsTheOperationsOnlyOnSuccess) {
    load({"msg_enable=1"});
    net_device* dev = core->alloc(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->netdev_ops, core->ops);
    // The argument of alloc is the number of extra bytes for the board, placed on top of
    // ei_private. With 0 the private area is exactly that struct; with 24 below it is 24 bytes
    // larger.
    EXPECT_EQ(host.private_size(dev), sizeof(ei_private));
    EXPECT_EQ(dev->name_assign_type, host_abi::name_unknown);
    EXPECT_EQ(dev->type, host_abi::ethernet_device_type) << "ether_setup ran";
    EXPECT_EQ(dev->addr_len, 6);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(dev->name).rfind("eth", 0), 0u) << dev->name;
    const ei_private* e = ei_priv(dev);
    const auto* bytes = reinterpret_cast<const u8*>(e);
    // Walks the private area byte by byte, so padding and fields without a check of their own are
    // covered as well. The four bytes of msg_classes are skipped because msg_enable=1 makes them
    // nonzero.
    for (std::size_t i = 0; i < sizeof(ei_private); ++i) {
        if (i < offsetof(ei_private, msg_classes) || i >= offsetof(ei_private, msg_classes) + 4) {
            ASSERT_EQ(bytes[i], 0) << "private byte " << i << " not zero";
        }
    }
    host.free_device(dev);
    net_device* with_board_bytes = core->alloc(24);
    EXPECT_EQ(host.private_size(with_board_bytes), sizeof(ei_private) + 24);
    host.free_device(with_board_bytes);

    // The log already holds the banner from the first device, so the failed allocation is compared
    // with this snapshot and not with an empty string.
    const std::string log_before = host.log();
    host.fail_allocation(1);
    EXPECT_EQ(core->alloc(16), nullptr);
    EXPECT_EQ(host.log(), log_before) << "a failed allocation prints nothing";
    // Both earlier devices were freed, so a count above zero would mean that the failed allocation
    // left one behind.
    EXPECT_EQ(host.live_devices(), 0u);
}

// The eight used slots are checked by member name, then the table is read as a plain array of
// pointers to prove that the rest are null. An operation that lands in a neighbouring slot fails
// both ways.
TEST_F(Core, OperationsTableFillsExactlyItsSlots) {
    load();
    const device_op_table* ops = core->ops;
    EXPECT_EQ(ops->op_open, core->open);
    EXPECT_EQ(ops->op_close, core->close);
    EXPECT_EQ(ops->op_transmit, core->start_xmit);
    EXPECT_EQ(ops->op_rx_filter, core->set_multicast_list);
    EXPECT_EQ(reinterpret_cast<const void*>(ops->op_set_address), host_sim::exported_symbol("eth_mac_addr"));
    EXPECT_EQ(reinterpret_cast<const void*>(ops->op_check_address), host_sim::exported_symbol("eth_validate_addr"));
    EXPECT_EQ(ops->op_tx_watchdog, core->tx_timeout);
    EXPECT_EQ(ops->op_read_stats, core->get_stats);
    const auto* slots = reinterpret_cast<void* const*>(ops);
    // Positions, counted in pointers from the start of the table, of the eight members checked
    // above. They depend on the layout of device_op_table and must change together with it.
    const std::set<std::size_t> filled = {2, 3, 4, 8, 9, 10, 19, 23};
    for (std::size_t i = 0; i < sizeof(device_op_table) / sizeof(void*); ++i)
        if (filled.count(i) == 0) {
            EXPECT_EQ(slots[i], nullptr) << "slot " << i;
        }
}

// ---- chip initialisation ----------------------------------------------------------------------------------

std::string w(unsigned page, unsigned offset, unsigned value) {
    // The expected entry goes through the same describe as the chip's real log, so both sides
    // compare as text. For example, w(0, 0x0D, 0x02) gives "p0 W0d=02".
    return describe(dp8390::access{true, offset, page, static_cast<u8>(value)});
}
std::string r(unsigned page, unsigned offset, unsigned value) {
    return describe(dp8390::access{false, offset, page, static_cast<u8>(value)});
}
// The command register is at offset 0 on every page, so its entries are built with page 0
// whichever page is selected at the time.
std::string cr(unsigned value) { return describe(dp8390::access{true, 0, 0, static_cast<u8>(value)}); }

// The initialisation sequence as the chip must see it, for a device that is not running, with no interface
// flag and an empty multicast list.
std::vector<std::string> expected_init(const board_layout& l, u8 dcr, std::array<u8, 6> address, int startp,
                                       bool probe) {
    // Thirteen entries precede the station address. The chip is stopped first, then the receiver
    // is set to monitor and the transmitter to loopback before the page pointers change. The
    // boundary is the last ring page, ring_end_page - 1; the cast makes an end page of 0 wrap to
    // 0xFF. The last command, 0x61, selects page 1 with the chip still stopped.
    std::vector<std::string> s = {cr(0x21),
                                  w(0, 0x0E, dcr),
                                  w(0, 0x0A, 0),
                                  w(0, 0x0B, 0),
                                  w(0, 0x0C, 0x20),
                                  w(0, 0x0D, 0x02),
                                  w(0, 0x04, l.tx_first_page),
                                  w(0, 0x01, l.ring_first_page),
                                  w(0, 0x03, static_cast<u8>(l.ring_end_page - 1)),
                                  w(0, 0x02, l.ring_end_page),
                                  w(0, 0x07, 0xFF),
                                  w(0, 0x0F, 0x00),
                                  cr(0x61)};
    // The address bytes go to offsets 1 to 6 of page 1. With the probe class each write is
    // followed at once by its read, so byte i is written at index 13 + i without probing and at 13
    // + 2 * i with it.
    for (unsigned i = 0; i < 6; ++i) {
        s.push_back(w(1, 1 + i, address[i]));
        if (probe)
            s.push_back(r(1, 1 + i, address[i]));
    }
    // The current page starts at the first ring page, one ahead of the boundary once the ring
    // wraps, which means an empty ring. The register is on page 1, so it has to be written before
    // the next command returns to page 0.
    s.push_back(w(1, 0x07, l.ring_first_page));
    s.push_back(cr(0x21));
    // Without a start the sequence ends here: chip stopped, interrupts masked, receiver in monitor
    // mode and transmitter in loopback.
    if (startp == 0)
        return s;
    // Pending status is cleared before interrupts are unmasked, and the chip is started before it
    // leaves loopback. The final 0x60 already belongs to the receive filter: it selects page 1 and
    // carries neither the start nor the stop bit, so the chip keeps running.
    for (const auto& x : {w(0, 0x07, 0xFF), w(0, 0x0F, 0x3F), cr(0x22), w(0, 0x0D, 0x00), w(0, 0x0C, 0x04), cr(0x60)})
        s.push_back(x);
    for (unsigned i = 0; i < 8; ++i)
        s.push_back(w(1, 0x08 + i, 0));
    // Back to page 0 for the receive configuration, which is written again once the hash is
    // loaded. It stays at 0x04 because the multicast list is empty and no flag is set.
    s.push_back(cr(0x20));
    s.push_back(w(0, 0x0C, 0x04));
    return s;
}

struct init_case {
    int startp;
    u8 state_bits;
    // The data configuration value expected for these state_bits.
    u8 dcr;
    // The page after the last ring page. 0 stands for a ring that runs to the top of the page
    // range, and the test then moves its first page to 0xC0.
    u8 ring_end;
};

void PrintTo(const init_case& c, std::ostream* os) {
    char text[64];
    // The u8 fields are formatted as hex here because streaming them directly would print them as
    // characters.
    std::snprintf(text, sizeof text, "startp=%d state_bits=0x%02x ring_end=0x%02x", c.startp, c.state_bits, c.ring_end);
    *os << text;
}

class ChipInit : public Core, public ::testing::WithParamInterface<init_case> {};

// Fills the transmit state with leftovers, runs init and checks three things: the exact register
// sequence, the chip's resulting state, and which private fields are reset and which survive.
TEST_P(ChipInit, WritesTheRegistersInOrder) {
    const init_case& c = GetParam();
    load();
    board_layout layout;
    layout.state_bits = c.state_bits;
    layout.ring_end_page = c.ring_end;
    if (c.ring_end == 0)
        layout.ring_first_page = 0xC0;
    // The layout is completed before the board is built from it, and the same layout then produces
    // the expected sequence.
    board& b = add_board(station_a, layout);
    // Both transmit buffers and the tx_active bit start out busy, so the checks below can tell a
    // real reset from fields that were free all along. The trace and tx_waiting get values other
    // than a reset would leave, to show that init keeps them.
    b.ei()->tx1 = 5;
    b.ei()->tx2 = ei::tx_buffer_on_wire;
    b.ei()->state_bits |= ei::tx_active;
    b.ei()->last_tx_buffer = ei::tx_trace::idle_after_first;
    b.ei()->tx_waiting = 3;
    // Drops the accesses made while the board was set up, so the log holds only those of init.
    b.chip().clear_log();
    core->init(b.dev(), c.startp);
    EXPECT_THAT(describe(b.chip().log()), ElementsAreArray(expected_init(layout, c.dcr, station_a, c.startp, false)));
    EXPECT_EQ(b.chip().started(), c.startp != 0);
    EXPECT_EQ(b.chip().imr_value(), c.startp ? 0x3F : 0x00);
    EXPECT_EQ(b.chip().tcr_value(), c.startp ? 0x00 : 0x02);
    EXPECT_EQ(b.chip().rcr_value(), c.startp ? 0x04 : 0x20);
    const ei_private* e = b.ei();
    EXPECT_EQ(e->tx1, ei::tx_buffer_free);
    EXPECT_EQ(e->tx2, ei::tx_buffer_free);
    EXPECT_EQ(e->state_bits & ei::tx_active, 0);
    EXPECT_EQ(e->state_bits & ~ei::tx_active, c.state_bits) << "board bits kept";
    EXPECT_EQ(e->ring_next_page, layout.ring_first_page);
    EXPECT_EQ(e->last_tx_buffer, ei::tx_trace::idle_after_first) << "kept across initialisation";
    EXPECT_EQ(e->tx_waiting, 3) << "kept across initialisation";
    EXPECT_EQ(host.log(), "");
}

// The plain value is 0x48. wide_bus adds bit 0, giving 0x49, and big_endian_bus adds bit 1 only
// together with wide_bus, giving 0x4B; alone it leaves 0x48. The case with four other state bits
// shows that they don't reach the register. In the last case the ring covers 0xC0 to 0xFF and the
// boundary is expected at 0xFF.
INSTANTIATE_TEST_SUITE_P(Ns8390, ChipInit,
                         ::testing::Values(init_case{0, 0, 0x48, 0x80}, init_case{1, 0, 0x48, 0x80},
                                           init_case{0, ei::wide_bus, 0x49, 0x80},
                                           init_case{1, ei::wide_bus | ei::big_endian_bus, 0x4B, 0x80},
                                           init_case{0, ei::big_endian_bus, 0x48, 0x80},
                                           init_case{1, 0x01 | 0x20 | 0x40 | 0x80, 0x48, 0x80},
                                           init_case{0, 0, 0x48, 0x00}));

// One address byte is made to read back wrong. Init must report that byte alone, at error level,
// and still finish the whole sequence.
TEST_F(Core, ProbeClassReadsTheStationAddressBack) {
    load({"msg_enable=2"});  // drv and probe
    board& b = add_board(station_a);
    b.chip().corrupt_par_readback(3, 0x10);
    b.chip().clear_log();
    core->init(b.dev(), 0);
    board_layout layout;
    auto want = expected_init(layout, 0x48, station_a, 0, true);
    // Thirteen entries come first, then a write and a read for each byte, so the read of byte 3 is
    // at 13 + 6 + 1 = 20. Its register is offset 4, and the value differs from the written one by
    // the corrupted bit 0x10.
    want[13 + 2 * 3 + 1] = r(1, 4, station_a[3] ^ 0x10);
    EXPECT_THAT(describe(b.chip().log()), ElementsAreArray(want));
    EXPECT_EQ(count_of(host.log(), "Hw. address read/write mismap"), 1) << host.log();
    EXPECT_THAT(host.log(), HasSubstr(std::string(b.dev()->name) + ": Hw. address read/write mismap 3\n"));
    EXPECT_EQ(level_of("mismap"), '3');
    // Byte 5 is written after the faulty byte 3, so finding it in the chip shows that the loop
    // wasn't cut short.
    EXPECT_EQ(b.chip().par()[5], station_a[5]) << "initialisation went on after the mismatch";
}

// ---- open, close, statistics ------------------------------------------------------------------------------

struct watchdog_case {
    int before;
    int after;
};

void PrintTo(const watchdog_case& c, std::ostream* os) { *os << "watchdog_timeo=" << c.before; }

class OpenWatchdog : public Core, public ::testing::WithParamInterface<watchdog_case> {};

// The device starts with its queue stopped and ints_masked set, as if left over from earlier use.
// Open has to clear both besides settling the watchdog period.
TEST_P(OpenWatchdog, DefaultsOnlyAPeriodThatIsNotPositive) {
    load();
    board& b = add_board(station_a);
    b.dev()->watchdog_timeo = GetParam().before;
    b.dev()->tx_queue.state = 1;  // stopped by an earlier close
    b.ei()->state_bits |= ei::ints_masked;
    open(b);
    EXPECT_EQ(b.dev()->watchdog_timeo, GetParam().after);
    EXPECT_EQ(b.dev()->tx_queue.state & 1, 0u) << "queue 0 started";
    EXPECT_EQ(b.ei()->state_bits & ei::ints_masked, 0);
    EXPECT_TRUE(b.chip().started());
    EXPECT_EQ(b.chip().imr_value(), 0x3F);
}

// 0 and -5 are replaced by 50, while positive periods stay as they are. The value 1 pins the
// boundary, being the smallest that must be kept.
INSTANTIATE_TEST_SUITE_P(Ns8390, OpenWatchdog,
                         ::testing::Values(watchdog_case{0, 50}, watchdog_case{-5, 50}, watchdog_case{100, 100},
                                           watchdog_case{1, 1}));

TEST_F(Core, CloseStopsTheChipAndQueue) {
    load();
    board& b = add_board(station_a);
    open(b);
    // A recognisable clock value, so that a stamp taken at close can be told from a field that was
    // never written.
    host_sim::jiffies_storage() = 777;
    b.chip().clear_log();
    EXPECT_EQ(host.close(b.dev()), 0);
    expect_settled("close");
    EXPECT_FALSE(b.chip().started());
    EXPECT_EQ(b.chip().imr_value(), 0);
    EXPECT_EQ(b.chip().rcr_value(), 0x20);
    EXPECT_EQ(b.dev()->tx_queue.state & 1, 1u);
    EXPECT_EQ(b.dev()->tx_queue.trans_start, host_abi::host_is_x86_64 ? 777u : 0u)
        << "only the newer host stamps the queue when stopping it";
    // A stop runs the initialisation without its start part, whose last write is the command 0x21.
    // Reads are filtered out first so that none can hide it.
    EXPECT_EQ(writes_only(b.chip().log()).back(), cr(0x21));
}

// The tallies are 3, 5 and 1, all different, so a counter fed from the wrong register shows up.
// The stopped device is asked first and must return its statistics without touching the chip.
TEST_F(Core, StatisticsReadTalliesOnlyWhileRunning) {
    load();
    board& b = add_board(station_a);
    for (int i = 0; i < 3; ++i)
        b.chip().tally_alignment_error();
    for (int i = 0; i < 5; ++i)
        b.chip().tally_crc_error();
    b.chip().tally_missed();
    b.chip().clear_log();
    netdev_counters* c = core->get_stats(b.dev());
    expect_settled("statistics of a stopped device");
    EXPECT_EQ(c, &b.dev()->stats);
    EXPECT_THAT(b.chip().log(), IsEmpty());
    EXPECT_EQ(c->rx_crc_errors, 0u);

    // Opening leaves the tallies alone: the counts made while the device was stopped are still
    // there for the first read afterwards.
    open(b);
    b.chip().clear_log();
    c = core->get_stats(b.dev());
    expect_settled("statistics");
    EXPECT_THAT(describe(b.chip().log()), ElementsAreArray({r(0, 0x0D, 3), r(0, 0x0E, 5), r(0, 0x0F, 1)}));
    EXPECT_EQ(c->rx_frame_errors, 3u);
    EXPECT_EQ(c->rx_crc_errors, 5u);
    EXPECT_EQ(c->rx_missed_errors, 1u);
    // The driver adds each reading to its totals and the chip clears a tally when it is read, so a
    // second call adds 0 and the count stays at 5. Tallies that kept their value would give 10.
    c = core->get_stats(b.dev());
    EXPECT_EQ(c->rx_crc_errors, 5u) << "the tallies cleared when read";
}

// ---- receive filter ---------------------------------------------------------------------------------------

using address = std::array<u8, 6>;
// The number in each name is the hash bucket: bucket / 8 picks the MAR byte and bucket % 8 the
// bit. For example, 31 = 3 * 8 + 7 and 62 = 7 * 8 + 6. The all-ones address falls in bucket 63.
constexpr address group_31 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // MAR3 bit 7
constexpr address group_62 = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};  // MAR7 bit 6
constexpr address group_25 = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};  // MAR3 bit 1
constexpr address all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // MAR7 bit 7

struct filter_case {
    const char* name;
    host_abi::u32 flags;
    std::vector<address> list;
    // Sets the device's running bit only; the chip is started in either case. It decides whether
    // the first receive configuration write is expected.
    bool running;
    std::array<u8, 8> mar;
    // The receive configuration after the hash is loaded: 0x04 with nothing to accept beyond the
    // basics, 0x0C with groups or all-multicast, 0x1C when promiscuous.
    u8 rcr;
};

void PrintTo(const filter_case& c, std::ostream* os) { *os << c.name; }

class Filter : public Core, public ::testing::WithParamInterface<filter_case> {
  protected:
    // Builds the linked list as the driver walks it. The device gets pointers into nodes, not a
    // copy, so a list from an earlier call is no longer valid after this one.
    void set_list(net_device* dev, const std::vector<address>& list) {
        nodes.clear();
        for (const address& a : list) {
            netdev_hw_addr n{};
            std::memcpy(n.addr, a.data(), 6);
            nodes.push_back(n);
        }
        // Links are set once all nodes are in place. Comparing i + 1 with the size avoids the
        // underflow that size() - 1 would have on an empty list. The last node keeps the null next
        // from its initialisation, which ends the walk.
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
            nodes[i].next = &nodes[i + 1];
        dev->mc_list = nodes.empty() ? nullptr : &nodes[0];
        dev->mc_count = static_cast<int>(nodes.size());
    }
    // Held by the fixture so that the entries outlive set_list, since the device keeps pointing at
    // them.
    std::deque<netdev_hw_addr> nodes;
};

TEST_P(Filter, LoadsHashAndReceiveConfiguration) {
    const filter_case& c = GetParam();
    load();
    board& b = add_board(station_a);
    // Init is called directly, which starts the chip without marking the device as running, so the
    // case alone decides that bit.
    core->init(b.dev(), 1);
    if (c.running)
        b.dev()->state |= 1;
    b.dev()->flags |= c.flags;
    set_list(b.dev(), c.list);
    b.chip().clear_log();
    core->set_multicast_list(b.dev());
    expect_settled("set_multicast_list");
    // A running device first drops to 0x04, which turns group reception off while the eight hash
    // bytes change one at a time. The final configuration is written only after the last of them.
    std::vector<std::string> want;
    if (c.running)
        want.push_back(w(0, 0x0C, 0x04));
    want.push_back(cr(0x60));
    for (unsigned i = 0; i < 8; ++i)
        want.push_back(w(1, 0x08 + i, c.mar[i]));
    want.push_back(cr(0x20));
    want.push_back(w(0, 0x0C, c.rcr));
    EXPECT_THAT(describe(b.chip().log()), ElementsAreArray(want));
    // The private copy of the hash must agree with what was written to the chip.
    EXPECT_TRUE(std::equal(c.mar.begin(), c.mar.end(), b.ei()->mcast_hash));
    EXPECT_TRUE(b.chip().started()) << "the filter change never stops the chip";
}

// Groups combine by OR: 0x80 and 0x02 give 0x82 in MAR3, and 0x40 and 0x80 give 0xC0 in MAR7. The
// same group listed twice must leave its bit set, not toggle it. Either flag fills the whole hash,
// whatever the list holds.
INSTANTIATE_TEST_SUITE_P(
    Ns8390, Filter,
    ::testing::Values(
        filter_case{"Worked31", 0, {group_31}, true, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0x0C},
        filter_case{"Worked62", 0, {group_62}, false, {0, 0, 0, 0, 0, 0, 0, 0x40}, 0x0C},
        filter_case{"Worked25", 0, {group_25}, true, {0, 0, 0, 0x02, 0, 0, 0, 0}, 0x0C},
        filter_case{"Worked63", 0, {all_ones}, true, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0x0C},
        filter_case{
            "FourGroups", 0, {group_31, group_62, group_25, all_ones}, true, {0, 0, 0, 0x82, 0, 0, 0, 0xC0}, 0x0C},
        filter_case{"SameBucketTwice", 0, {group_31, group_31}, true, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0x0C},
        filter_case{"PromiscuousEmptyList",
                    host_abi::iff_promiscuous,
                    {},
                    true,
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    0x1C},
        filter_case{"AllMulticast",
                    host_abi::iff_all_multicast,
                    {group_31},
                    true,
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    0x0C},
        filter_case{"PromiscuousAndAllMulticast",
                    host_abi::iff_promiscuous | host_abi::iff_all_multicast,
                    {},
                    false,
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    0x1C},
        filter_case{"Nothing", 0, {}, true, {0, 0, 0, 0, 0, 0, 0, 0}, 0x04},
        filter_case{"NothingStopped", 0, {}, false, {0, 0, 0, 0, 0, 0, 0, 0}, 0x04}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the filter from the list to real delivery: b joins one group, a sends one frame to it and
// one to another, and only the first may come out of b.
TEST_F(Core, HashedGroupIsReceivedAndAnotherIsNot) {
    load();
    board& a = add_board(station_a);
    board& b = add_board(station_b);
    open(a);
    open(b);
    netdev_hw_addr node{};
    std::memcpy(node.addr, group_31.data(), 6);
    b.dev()->mc_list = &node;
    b.dev()->mc_count = 1;
    // Open loaded the hash from an empty list, so the new entry takes effect only through this
    // call.
    core->set_multicast_list(b.dev());
    const auto wanted = ethernet_frame(group_31, station_a, 100, 1);
    const auto unwanted = ethernet_frame(group_62, station_a, 100, 2);
    EXPECT_EQ(transmit(a, wanted), 0);
    EXPECT_EQ(transmit(a, unwanted), 0);
    deliver();
    expect_settled("delivery");
    ASSERT_EQ(host.received().size(), 1u);
    EXPECT_EQ(host.received()[0].device, b.dev()->name);
    EXPECT_EQ(host.received()[0].bytes, payload_of(wanted));
    EXPECT_EQ(b.dev()->stats.multicast, 1u);
    EXPECT_EQ(b.dev()->stats.rx_packets, 1u);
    // The node lives on this function's stack, so it is unhooked before it goes out of scope and
    // the device is torn down.
    b.dev()->mc_list = nullptr;
    b.dev()->mc_count = 0;
}

}  // namespace
}  // namespace ns8390_test
