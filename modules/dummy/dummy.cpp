// Discard Ethernet devices: every frame sent to a dummy device is counted and dropped. The module registers
// the link type "dummy", creates `numdummies` devices at load, and the host creates more on request.
#include "modules/host_abi/host_abi.h"

using namespace host_abi;

// Creates network devices with no hardware behind them, whose transmit path tallies a frame,
// releases it and reports success. Loading registers the link type and then builds the first
// devices under one hold of two locks; devices built here and those requested later both get their
// operation tables and defaults from dummy_setup. Through those tables the host prepares the
// counters, transmits and reads the totals back. The two hosts differ in who owns the counters:
// the i386 build allocates and frees them here, while the x86-64 build leaves both to the host.
int numdummies = 1;

namespace {

// Lockless transmit is a feature bit only on the i386 host; on x86-64 dummy_setup sets the
// separate lltx field instead.
constexpr u64 dummy_features = 0x64FDD0069 | (host_is_x86_64 ? 0 : feature_lockless_tx);
constexpr unsigned dummy_priv_flags = priv_live_address_change | priv_no_queue;
// An attribute's length counts its own 4-byte header, so a 6-byte address gives 10.
constexpr int hardware_address_attr_length = sizeof(netlink_attr) + ethernet_address_length;

// The x86-64 host wants a lock class of the module's own for the busy lock of a device without a queue.
lock_class_key qdisc_tx_busylock_key;

}  // namespace

// The routines keep their plain names in the symbol table; the host reaches them only through the tables.
extern "C" {

// Runs during registration; a negative return makes register_netdevice fail. The x86-64 branch
// only names the kind of counters, and the host allocates them.
static HOST_CALL int dummy_dev_init(net_device* dev) {
    if constexpr (host_is_x86_64) {
        dev->pcpu_stat_type = pcpu_stats_host_tallies;
        dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    } else {
        dev->lstats =
            static_cast<cpu_tx_tally*>(__alloc_percpu_gfp(sizeof(cpu_tx_tally), alignof(cpu_tx_tally), gfp_kernel));
        if (dev->lstats == nullptr)
            return -error_no_memory;
    }
    return 0;
}

// Pairs with the allocation in dummy_dev_init, so the operation table names it only for the i386
// host.
static HOST_CALL void dummy_dev_uninit(net_device* dev) { free_percpu(dev->lstats); }

static HOST_CALL int dummy_xmit(sk_buff* skb, net_device* dev) {
    // These hosts are uniprocessor builds: CPU 0's tally is the only one, and nothing else writes it.
    cpu_tx_tally* tally = dev->lstats;
    // The length and the timestamp flag must be read before the drop below, which gives up this
    // routine's reference to the frame.
    tally->octets += skb->len;
    tally->frames += 1;
    if ((skb->tx_flags & skb_tx_software_stamp) != 0)
        skb_tstamp_tx(skb, nullptr);
    if constexpr (host_is_x86_64) {
        sk_skb_reason_drop(nullptr, skb, drop_reason_not_specified);
    } else {
        kfree_skb_reason(skb, drop_reason_not_specified);
    }
    // Zero tells the host the frame was consumed, so it neither requeues nor frees it.
    return 0;
}

// There is no receive filter to program, but the entry must exist: the host refuses multicast
// address requests on a device without one.
static HOST_CALL void set_multicast_list(net_device*) {}

static HOST_CALL void dummy_get_stats64(net_device* dev, link_stats64* stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// No physical link exists, so the carrier is just the host's own state and the change cannot fail.
static HOST_CALL int dummy_change_carrier(net_device* dev, bool on) {
    if (on) {
        netif_carrier_on(dev);
    } else {
        netif_carrier_off(dev);
    }
    return 0;
}

static HOST_CALL void dummy_get_drvinfo(net_device*, driver_info_record* info) {
    strlcpy(info->driver_text, "dummy", sizeof(info->driver_text));
}

}  // extern "C"

namespace {

const device_op_table dummy_netdev_ops = {
    .op_prepare = dummy_dev_init,
    .op_release = host_is_x86_64 ? nullptr : dummy_dev_uninit,
    .op_open = nullptr,
    .op_close = nullptr,
    .op_transmit = dummy_xmit,
    .unused_5_7 = {},
    .op_rx_filter = set_multicast_list,
    .op_set_address = eth_mac_addr,
    .op_check_address = eth_validate_addr,
    .unused_11_18 = {},
    .op_tx_watchdog = nullptr,
    .op_read_stats64 = dummy_get_stats64,
    .unused_21_22 = {},
    .op_read_stats = nullptr,
    .unused_24_carrier = {},
    .op_carrier = dummy_change_carrier,
};

const ethtool_op_table dummy_ethtool_ops = {
    .unused_0_1 = {},
    .op_driver_info = host_is_x86_64 ? nullptr : dummy_get_drvinfo,
    .unused_3_timestamp = {},
    .op_timestamp_info = ethtool_op_get_ts_info,
};

// Random, locally administered unicast address.
void make_station_address(u8* address) {
    get_random_bytes(address, ethernet_address_length);
    // Bit 0 marks a group address and bit 1 a locally administered one: a first byte of 0x05
    // becomes 0x04, then 0x06.
    address[0] &= ~u8{0x01};
    address[0] |= 0x02;
}

}  // namespace

extern "C" {

static HOST_CALL void dummy_setup(net_device* dev) {
    // Must come first: it writes Ethernet defaults, including flags and MTU limits, that the lines
    // below change.
    ether_setup(dev);
    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->priv_flags |= dummy_priv_flags;
    if constexpr (host_is_x86_64)
        dev->lltx = true;
    dev->flags |= iff_no_arp;
    dev->flags &= ~iff_multicast;
    dev->features |= dummy_features;
    // Copies the feature set, so it has to follow the line that completes it.
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;
    // The host frees the device after unregistering it, so no code here frees a registered one.
    dev->needs_free_netdev = true;
    if constexpr (host_is_x86_64) {
        u8 address[ethernet_address_length];
        make_station_address(address);
        // The x86-64 host tracks device addresses and needs changes made through this call; the
        // i386 branch writes the bytes in place.
        dev_addr_mod(dev, 0, address, sizeof(address));
        dev->addr_assign_type = address_random;
    } else {
        dev->addr_assign_type = address_random;
        make_station_address(dev->dev_addr);
    }
    dev->min_mtu = 0;
    // A maximum of zero means no upper limit, not a limit of zero bytes.
    dev->max_mtu = 0;
}

// Checks a link request's attributes. A missing address is accepted, since dummy_setup has a
// random one ready.
static HOST_CALL int dummy_validate(netlink_attr* const attrs[], netlink_attr* const[], netlink_ext_ack*) {
    const netlink_attr* address = attrs[link_attr_address];
    if (address == nullptr)
        return 0;
    if (address->nla_len != hardware_address_attr_length)
        return -error_invalid;
    const u8* bytes = reinterpret_cast<const u8*>(address + 1);
    if ((bytes[0] & 0x01) != 0)
        return -error_no_address;
    // ORing the bytes finds the all-zero address: 02:00:00:00:00:01 gives 0x03 and passes, six
    // zero bytes give 0 and are refused.
    u8 any = 0;
    for (int i = 0; i < ethernet_address_length; ++i)
        any |= bytes[i];
    if (any == 0)
        return -error_no_address;
    return 0;
}

}  // extern "C"

namespace {

const link_type_ops dummy_link_ops = {
    .type_name = "dummy",
    .priv_size = 0,
    .setup_cb = dummy_setup,
    .validate_cb = dummy_validate,
};

// The caller must hold the rtnl lock, which register_netdevice requires.
int dummy_init_one() {
    net_device* dev = alloc_netdev_mqs(0, "dummy%d", name_enumerated, dummy_setup, 1, 1);
    if (dev == nullptr)
        return -error_no_memory;
    // Set before registration so that unregistering the link type finds and removes this device.
    dev->rtnl_link_ops = &dummy_link_ops;
    const int err = register_netdevice(dev);
    if (err < 0) {
        // A device that failed to register is still owned here and must be freed by hand.
        free_netdev(dev);
        return err;
    }
    return 0;
}

}  // namespace

ORVEK_MODULE_INIT int dummy_init_module() {
    // Taken before the rtnl lock, the host's order for these two, and released in reverse.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err >= 0) {
        // Stops at the first failure. A zero or negative count creates nothing and still loads
        // successfully.
        for (int i = 0; i < numdummies && err == 0; ++i) {
            err = dummy_init_one();
            __SCT__cond_resched();
        }
        // Also removes devices already made: if the third of three fails, the first two go with
        // the link type.
        if (err < 0)
            __rtnl_link_unregister(&dummy_link_ops);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// This variant takes the locks itself, unlike the underscored one used during loading, and deletes
// the remaining devices of the type.
ORVEK_MODULE_EXIT void dummy_cleanup_module() { rtnl_link_unregister(&dummy_link_ops); }

ORVEK_MODULE_ENTRY_ALIASES(dummy_init_module, dummy_cleanup_module);
ORVEK_MODULE_RECORD("dummy");
// Mode 0 gives the parameter no sysfs file, so it is set at load time only.
ORVEK_MODULE_PARAM_INT(numdummies, 0);
ORVEK_MODULE_NOTES();

#if ORVEK_HOST_X86_64
// The alias lets the host load the module on demand when a link of this type is requested.
ORVEK_MODULE_INFO(ORVEK_MODINFO_ENTRY("alias", "rtnl-link-dummy")
                      ORVEK_MODINFO_ENTRY("description", "Dummy netdevice driver which discards all packets sent to it")
                          ORVEK_MODINFO_ENTRY("parm", "numdummies:Number of dummy pseudo devices")
                              ORVEK_MODINFO_ENTRY("parmtype", "numdummies:int") ORVEK_MODINFO_ENTRY("depends", "")
                                  ORVEK_MODINFO_ENTRY("intree", "Y") ORVEK_MODINFO_ENTRY("name", "dummy")
                                      ORVEK_MODINFO_ENTRY("retpoline", "Y") "vermagic=" ORVEK_VERMAGIC);
ORVEK_MODULE_VERSIONS(ORVEK_IMPORT(alloc_netdev_mqs), ORVEK_IMPORT(ether_setup), ORVEK_IMPORT(register_netdevice),
                      ORVEK_IMPORT(free_netdev), ORVEK_IMPORT(__rtnl_link_register),
                      ORVEK_IMPORT(__rtnl_link_unregister), ORVEK_IMPORT(rtnl_link_unregister), ORVEK_IMPORT(rtnl_lock),
                      ORVEK_IMPORT(rtnl_unlock), ORVEK_IMPORT(down_write), ORVEK_IMPORT(up_write),
                      ORVEK_IMPORT(pernet_ops_rwsem), ORVEK_IMPORT(__SCT__cond_resched), ORVEK_IMPORT(get_random_bytes),
                      ORVEK_IMPORT(dev_addr_mod), ORVEK_IMPORT(eth_mac_addr), ORVEK_IMPORT(eth_validate_addr),
                      ORVEK_IMPORT(ethtool_op_get_ts_info), ORVEK_IMPORT(skb_tstamp_tx),
                      ORVEK_IMPORT(sk_skb_reason_drop), ORVEK_IMPORT(dev_lstats_read), ORVEK_IMPORT(netif_carrier_on),
                      ORVEK_IMPORT(netif_carrier_off), ORVEK_IMPORT(param_ops_int));
#else
ORVEK_MODULE_INFO(ORVEK_MODINFO_ENTRY("alias", "rtnl-link-dummy")
                      ORVEK_MODINFO_ENTRY("parm", "numdummies:Number of dummy pseudo devices")
                          ORVEK_MODINFO_ENTRY("parmtype", "numdummies:int") ORVEK_MODINFO_ENTRY("depends", "")
                              ORVEK_MODINFO_ENTRY("intree", "Y") ORVEK_MODINFO_ENTRY("name", "dummy")
                                  ORVEK_MODINFO_ENTRY("retpoline", "Y") "vermagic=" ORVEK_VERMAGIC);
// Differs from the x86-64 list where the code branches: per-CPU allocation, kfree_skb_reason and
// strlcpy appear here, dev_addr_mod and sk_skb_reason_drop there. Keep both in step with the calls
// above.
ORVEK_MODULE_VERSIONS(ORVEK_IMPORT(alloc_netdev_mqs), ORVEK_IMPORT(ether_setup), ORVEK_IMPORT(register_netdevice),
                      ORVEK_IMPORT(free_netdev), ORVEK_IMPORT(__rtnl_link_register),
                      ORVEK_IMPORT(__rtnl_link_unregister), ORVEK_IMPORT(rtnl_link_unregister), ORVEK_IMPORT(rtnl_lock),
                      ORVEK_IMPORT(rtnl_unlock), ORVEK_IMPORT(down_write), ORVEK_IMPORT(up_write),
                      ORVEK_IMPORT(pernet_ops_rwsem), ORVEK_IMPORT(__SCT__cond_resched), ORVEK_IMPORT(get_random_bytes),
                      ORVEK_IMPORT(__alloc_percpu_gfp), ORVEK_IMPORT(free_percpu), ORVEK_IMPORT(eth_mac_addr),
                      ORVEK_IMPORT(eth_validate_addr), ORVEK_IMPORT(ethtool_op_get_ts_info),
                      ORVEK_IMPORT(skb_tstamp_tx), ORVEK_IMPORT(kfree_skb_reason), ORVEK_IMPORT(dev_lstats_read),
                      ORVEK_IMPORT(netif_carrier_on), ORVEK_IMPORT(netif_carrier_off), ORVEK_IMPORT(strlcpy),
                      ORVEK_IMPORT(param_ops_int));
#endif
