// The dummy module in the simulated host: what the host sees after each load, request and unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host_sim/loader.h"

namespace {

using host_sim::host;
using host_sim::load_module;
using host_sim::module_load;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two values differ in bit 0x1000 alone, which is set where host_is_x86_64 is false.
// expect_dummy_device compares features, hw_features and hw_enc_features with this one value.
constexpr host_abi::u64 expected_features = host_abi::host_is_x86_64 ? 0x64FDD0069 : 0x64FDD1069;
// The semaphore is the outer lock and the rtnl lock the inner one, released in reverse. Loads,
// unloads and failed loads are all compared with this same list, so a second lock cycle or a
// changed order in the module makes the tests fail.
const std::vector<std::string> lock_round_trip = {"down_write pernet_ops_rwsem", "rtnl_lock", "rtnl_unlock",
                                                  "up_write pernet_ops_rwsem"};

module_load load_dummy(host& h, const std::vector<std::string>& params = {}) {
    return load_module(h, DUMMY_MODULE_FILE, params);
}

// Every scenario ends the same way: the module prints nothing, and the host saw no broken rule.
void expect_clean(const host& h) {
    EXPECT_THAT(h.faults(), IsEmpty());
    EXPECT_EQ(h.log(), "");
}

// Registered and allocated devices are checked apart, because a device that was allocated but
// never registered shows up in live_devices() and not in devices().
void expect_all_gone(const host& h) {
    EXPECT_THAT(h.devices(), IsEmpty());
    EXPECT_EQ(h.live_devices(), 0u);
    EXPECT_EQ(h.live_percpu_blocks(), 0u);
    EXPECT_EQ(h.live_frames(), 0u);
    EXPECT_FALSE(h.link_kind_registered("dummy"));
    EXPECT_FALSE(h.rtnl_held());
    EXPECT_FALSE(h.pernet_held());
}

// Serves devices made at load as well as those made by a link request. What may differ between
// them is how the address was assigned, so that is a parameter.
void expect_dummy_device(const host& h, const net_device* dev, host_abi::u8 assign = host_abi::address_random) {
    SCOPED_TRACE(dev->name);
    EXPECT_EQ(dev->flags & host_abi::iff_no_arp, host_abi::iff_no_arp);
    EXPECT_EQ(dev->flags & host_abi::iff_multicast, 0u);
    EXPECT_EQ(dev->flags & host_abi::iff_broadcast, host_abi::iff_broadcast);  // Ethernet default kept
    // Comparing with the mask, rather than testing for nonzero, makes the check fail when just one
    // of the two bits is missing.
    EXPECT_EQ(dev->priv_flags & 0x88000u, 0x88000u);
    EXPECT_EQ(dev->features, expected_features);
    EXPECT_EQ(dev->hw_features, expected_features);
    EXPECT_EQ(dev->hw_enc_features, expected_features);
    EXPECT_EQ(dev->lltx, host_abi::host_is_x86_64);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->min_mtu, 0u);
    EXPECT_EQ(dev->max_mtu, 0u);
    EXPECT_EQ(dev->type, host_abi::ethernet_device_type);
    EXPECT_TRUE(dev->needs_free_netdev);
    EXPECT_EQ(dev->addr_assign_type, assign);
    // Bit 0 of the first byte marks a group address and bit 1 a locally administered one, so the
    // masked value must be exactly 2: 0xFE passes, 0x01 and 0x03 do not.
    EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02) << "locally administered unicast";
    EXPECT_NE(dev->lstats, nullptr);
    // On x86-64 the module asks for host tallies through this type and host::register_device fills
    // in lstats. On the other host the type stays 0 and lstats comes from the module's own per-CPU
    // allocation.
    EXPECT_EQ(dev->pcpu_stat_type, host_abi::host_is_x86_64 ? host_abi::pcpu_stats_host_tallies : 0);
    EXPECT_EQ(dev->qdisc_tx_busylock != nullptr, host_abi::host_is_x86_64);
    EXPECT_TRUE(h.carrier_ok(dev));
}

// A count of zero or below is not an error: the load succeeds, the link type is registered and no
// device appears. The parameter keeps the value as given, so -3 is read back as -3 and not as 0.
TEST(DummyModule, LoadCreatesNumdummiesDevicesAndUnloadRemovesThem) {
    struct load_case {
        std::vector<std::string> params;
        int value;
        std::vector<std::string> names;
    };
    const load_case cases[] = {
        {{}, 1, {"dummy0"}},
        {{"numdummies=2"}, 2, {"dummy0", "dummy1"}},
        {{"numdummies=0"}, 0, {}},
        {{"numdummies=-3"}, -3, {}},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.value);
        host h;
        module_load m = load_dummy(h, c.params);
        ASSERT_EQ(m.status, 0) << m.error;
        EXPECT_EQ(*static_cast<int*>(m.module->symbol("numdummies")), c.value);
        EXPECT_TRUE(m.module->init_text_sealed());
        EXPECT_TRUE(h.link_kind_registered("dummy"));
        std::vector<std::string> names;
        for (net_device* dev : h.devices()) {
            names.emplace_back(dev->name);
            expect_dummy_device(h, dev);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(h.lock_events(), lock_round_trip);
        EXPECT_EQ(h.reschedule_points(), static_cast<int>(c.names.size()));
        if (c.names.size() == 2) {
            // Guards against one random address being drawn once and shared by both devices.
            EXPECT_NE(std::memcmp(h.devices()[0]->dev_addr, h.devices()[1]->dev_addr, 6), 0);
        }
        // Tallies made by the host are kept outside its per-CPU set, so on x86-64 the count is 0
        // even with devices present. On the other host the module allocates one block per device,
        // which makes 2 for numdummies=2.
        EXPECT_EQ(h.live_percpu_blocks(), host_abi::host_is_x86_64 ? 0u : c.names.size());

        // Drops the events of the load, so that the next comparison sees the locks of the unload
        // alone.
        h.clear_lock_events();
        m.module->unload();
        EXPECT_EQ(h.lock_events(), lock_round_trip);
        expect_all_gone(h);
        expect_clean(h);
    }
}

// In the first byte bit 0 is cleared and bit 1 is set: 0xFF becomes 0xFE, while 0x00 and 0x01 both
// become 0x02. The other five bytes must pass through unchanged.
TEST(DummyModule, StationAddressIsRandomLocallyAdministeredUnicast) {
    struct address_case {
        std::vector<host_abi::u8> random;
        std::vector<host_abi::u8> address;
    };
    const address_case cases[] = {
        {{0xFF, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xFE, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x01, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0}, {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0}},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        host h;
        // This has to come before the load, because dummy0 draws its address while the module
        // loads. Six scripted bytes cover one address.
        h.script_random(c.random);
        module_load m = load_dummy(h);
        ASSERT_EQ(m.status, 0) << m.error;
        const net_device* dev = h.device("dummy0");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(std::vector<host_abi::u8>(dev->dev_addr, dev->dev_addr + 6), c.address);
        EXPECT_EQ(dev->addr_assign_type, host_abi::address_random);
        m.module->unload();
        expect_clean(h);
    }
}

// The host runs the module's validation before it allocates a device, so a refused request leaves
// dummy0 from the load on its own, and an accepted one adds dummy1.
TEST(DummyModule, NewLinkRequestsAreValidatedThenCreateOneMoreDevice) {
    struct link_case {
        const char* what;
        std::optional<std::vector<host_abi::u8>> address;
        int result;
    };
    const link_case cases[] = {
        {"no address", std::nullopt, 0},
        {"unicast address", std::vector<host_abi::u8>{0x02, 0, 0, 0, 0, 0x01}, 0},
        {"5-byte address", std::vector<host_abi::u8>{0x02, 0, 0, 0, 0}, -host_abi::error_invalid},
        {"7-byte address", std::vector<host_abi::u8>{0x02, 0, 0, 0, 0, 1, 2}, -host_abi::error_invalid},
        {"multicast address", std::vector<host_abi::u8>{0x01, 0, 0, 0, 0, 0}, -99},
        {"zero address", std::vector<host_abi::u8>{0, 0, 0, 0, 0, 0}, -host_abi::error_no_address},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        host h;
        module_load m = load_dummy(h);
        ASSERT_EQ(m.status, 0) << m.error;
        EXPECT_EQ(h.new_link("dummy", c.address), c.result);
        ASSERT_EQ(h.devices().size(), c.result == 0 ? 2u : 1u);
        if (c.result == 0) {
            const net_device* dev = h.device("dummy1");
            ASSERT_NE(dev, nullptr);
            // With an address in the request the host copies it in and marks it as set; without
            // one the random address drawn during device setup stays.
            expect_dummy_device(h, dev, c.address ? host_abi::address_set : host_abi::address_random);
            if (c.address) {
                EXPECT_EQ(std::vector<host_abi::u8>(dev->dev_addr, dev->dev_addr + 6), *c.address);
            }
        }
        m.module->unload();
        expect_all_gone(h);
        expect_clean(h);
    }
}

TEST(DummyModule, FramesSentAreCountedThroughTheHostAndFreed) {
    host h;
    module_load m = load_dummy(h);
    ASSERT_EQ(m.status, 0) << m.error;
    net_device* dev = h.device("dummy0");
    ASSERT_NE(dev, nullptr);

    // The frame belongs to the module once it is handed over, and the module must free it even
    // though it reports success; the live frame count of 0 below shows that it did.
    EXPECT_EQ(h.transmit(dev, 100), 0);
    link_stats64 stats = h.read_stats(dev);
    EXPECT_EQ(stats.tx_packets, 1u);
    EXPECT_EQ(stats.tx_bytes, 100u);
    EXPECT_EQ(stats.rx_packets, 0u);
    EXPECT_EQ(stats.rx_bytes, 0u);
    EXPECT_EQ(h.live_frames(), 0u);
    EXPECT_EQ(h.stamped_frames(), 0u);

    // The totals accumulate, 100 + 60 = 160 bytes. This frame alone asks for a software time
    // stamp, so the stamp count goes from 0 to 1.
    EXPECT_EQ(h.transmit(dev, 60, host_abi::skb_tx_software_stamp), 0);
    stats = h.read_stats(dev);
    EXPECT_EQ(stats.tx_packets, 2u);
    EXPECT_EQ(stats.tx_bytes, 160u);
    EXPECT_EQ(h.stamped_frames(), 1u);
    EXPECT_EQ(h.live_frames(), 0u);

    // The frames go nowhere: both leave through the host's drop path, with no reason named.
    ASSERT_EQ(h.freed_frames().size(), 2u);
    for (const host_sim::freed_frame& f : h.freed_frames()) {
        EXPECT_EQ(f.service, host_abi::host_is_x86_64 ? "sk_skb_reason_drop" : "kfree_skb_reason");
        EXPECT_EQ(f.end, host_sim::frame_end::dropped);
        EXPECT_EQ(f.drop_reason, host_abi::drop_reason_not_specified);
    }

    m.module->unload();
    expect_all_gone(h);
    expect_clean(h);
}

// The request goes through the module's op_carrier, and the result is read back from the device's
// state bits, not from the return value alone.
TEST(DummyModule, CarrierFollowsTheHostsRequests) {
    host h;
    module_load m = load_dummy(h);
    ASSERT_EQ(m.status, 0) << m.error;
    net_device* dev = h.device("dummy0");
    EXPECT_EQ(h.change_carrier(dev, false), 0);
    EXPECT_FALSE(h.carrier_ok(dev));
    EXPECT_EQ(h.change_carrier(dev, true), 0);
    EXPECT_TRUE(h.carrier_ok(dev));
    m.module->unload();
    expect_clean(h);
}

TEST(DummyModule, OperationTablesHoldTheRoutinesOfThisHost) {
    host h;
    module_load m = load_dummy(h);
    ASSERT_EQ(m.status, 0) << m.error;
    net_device* dev = h.device("dummy0");
    const device_op_table* ops = dev->netdev_ops;
    // Comparing addresses shows that the table entry was resolved to the host's own routine; a
    // wrapper inside the module would fail here.
    EXPECT_EQ(reinterpret_cast<const void*>(ops->op_set_address), host_sim::exported_symbol("eth_mac_addr"));
    EXPECT_EQ(reinterpret_cast<const void*>(ops->op_check_address), host_sim::exported_symbol("eth_validate_addr"));
    EXPECT_NE(ops->op_prepare, nullptr);
    EXPECT_NE(ops->op_transmit, nullptr);
    EXPECT_NE(ops->op_rx_filter, nullptr);
    EXPECT_NE(ops->op_read_stats64, nullptr);
    EXPECT_NE(ops->op_carrier, nullptr);
    // A release routine is expected just where the module allocates the tallies itself and so has
    // something to give back.
    EXPECT_EQ(ops->op_release != nullptr, !host_abi::host_is_x86_64);
    EXPECT_EQ(ops->op_open, nullptr);
    EXPECT_EQ(ops->op_close, nullptr);
    EXPECT_EQ(ops->op_tx_watchdog, nullptr);
    EXPECT_EQ(ops->op_read_stats, nullptr);
    ops->op_rx_filter(dev);  // does nothing, and says nothing
    socket_address multicast{1, {0x01, 0, 0, 0, 0, 0x07}};
    EXPECT_EQ(ops->op_set_address(dev, &multicast), -host_abi::error_no_address);
    socket_address unicast{1, {0x02, 0, 0, 0, 0, 0x07}};
    EXPECT_EQ(ops->op_set_address(dev, &unicast), 0);
    EXPECT_EQ(dev->dev_addr[5], 0x07);
    EXPECT_EQ(ops->op_check_address(dev), 0);

    const ethtool_op_table* tools = dev->ethtool_ops;
    EXPECT_EQ(reinterpret_cast<const void*>(tools->op_timestamp_info),
              host_sim::exported_symbol("ethtool_op_get_ts_info"));
    timestamp_info_record stamps{};
    EXPECT_EQ(tools->op_timestamp_info(dev, &stamps), 0);
    EXPECT_EQ(stamps.so_timestamping, 0x1Au);
    EXPECT_EQ(stamps.phc_index, -1);
    // Outside a template both branches of if constexpr are still compiled, so the code in each
    // must be valid for either host.
    if constexpr (host_abi::host_is_x86_64) {
        EXPECT_EQ(tools->op_driver_info, nullptr);
    } else {
        ASSERT_NE(tools->op_driver_info, nullptr);
        driver_info_record info;
        // The record is filled with nonzero bytes first, so the string comparison passes only if
        // the terminator is written along with the name.
        std::memset(&info, 0x5A, sizeof(info));
        tools->op_driver_info(dev, &info);
        EXPECT_STREQ(info.driver_text, "dummy");
    }
    m.module->unload();
    expect_clean(h);
}

// Every host allocation of a two-device load fails once in turn: the load fails for want of memory and leaves
// nothing behind, with the locks released in reverse order.
TEST(DummyModule, AllocationFailureAtEachStepRollsBackCompletely) {
    // Steps 1 to 4 fail the first device, its tallies, the second device and its tallies. Step 5
    // lies beyond the last allocation, so that load succeeds and ends the loop; the bound of 20
    // stops a run in which no load ever succeeds.
    int failing_steps = 0;
    for (int step = 1; step < 20; ++step) {
        SCOPED_TRACE(step);
        host h;
        h.fail_allocation(step);
        module_load m = load_dummy(h, {"numdummies=2"});
        if (m.status == 0) {
            EXPECT_EQ(h.devices().size(), 2u);
            m.module->unload();
            expect_clean(h);
            break;
        }
        ++failing_steps;
        EXPECT_EQ(m.status, -host_abi::error_no_memory);
        EXPECT_EQ(m.error, "");
        EXPECT_EQ(m.module, nullptr);
        EXPECT_EQ(h.lock_events(), lock_round_trip);
        expect_all_gone(h);
        expect_clean(h);
    }
    EXPECT_EQ(failing_steps, 4) << "two devices, each with its tallies";
}

// The link type is registered before a device is allocated, so the refusal must come with an
// allocation count of 0. Both locks have been taken by then and must still be given back.
TEST(DummyModule, LinkTypeRegistrationFailureCreatesNoDevice) {
    host h;
    h.occupy_link_kind("dummy");
    module_load m = load_dummy(h, {"numdummies=2"});
    EXPECT_EQ(m.status, -host_abi::error_exists);
    EXPECT_THAT(h.devices(), IsEmpty());
    EXPECT_EQ(h.live_devices(), 0u);
    EXPECT_EQ(h.allocations(), 0);
    EXPECT_EQ(h.lock_events(), lock_round_trip);
    // expect_all_gone would fail here, because the occupied kind "dummy" stays registered with the
    // host.
    expect_clean(h);
}

}  // namespace
