// Network-device records of the host kernel: the device, its transmit queue, frame buffers, statistics,
// operation tables, link types and the attribute records of link requests.
//
// The layouts are this host's own, except the slot numbers of the two operation tables, which modules
// compiled for other builds of the host rely on; those are asserted below. Counters of `netdev_counters` are
// words (64-bit on the x86-64 host, 32-bit on the i386 host).
#pragma once

#include "modules/host_abi/calling.h"

struct net_device;
struct sk_buff;
struct sock;
struct link_stats64;
struct netdev_counters;
struct netlink_attr;
struct netlink_ext_ack;
struct driver_info_record;
struct timestamp_info_record;

namespace host_abi {

// Device state word bits.
inline constexpr unsigned state_running = 0;     // device is up
inline constexpr unsigned state_present = 1;     // device is registered
inline constexpr unsigned state_no_carrier = 2;  // carrier is off
// Transmit queue state bits.
inline constexpr unsigned queue_driver_stopped = 0;

// Interface flags.
inline constexpr unsigned iff_up = 0x1;
inline constexpr unsigned iff_broadcast = 0x2;
inline constexpr unsigned iff_no_arp = 0x80;
inline constexpr unsigned iff_promiscuous = 0x100;
inline constexpr unsigned iff_all_multicast = 0x200;
inline constexpr unsigned iff_multicast = 0x1000;

// Private flags.
inline constexpr unsigned priv_tx_shares_buffers = 0x10000;
inline constexpr unsigned priv_live_address_change = 0x8000;
inline constexpr unsigned priv_no_queue = 0x80000;

// Feature word bits set by the hosts' own code.
inline constexpr u64 feature_lockless_tx = u64{1} << 12;  // the i386 host's lockless-transmit feature

// Per-frame transmit flags.
inline constexpr u8 skb_tx_software_stamp = 0x02;

// `addr_assign_type` and `name_assign_type` values.
inline constexpr u8 address_permanent = 0;
inline constexpr u8 address_random = 1;
inline constexpr u8 address_set = 3;
inline constexpr u8 name_unknown = 0;
inline constexpr u8 name_enumerated = 1;

// `pcpu_stat_type`: the host allocates and owns the per-CPU frame and byte tallies.
inline constexpr u8 pcpu_stats_host_tallies = 1;

// Why a frame is freed. The x86-64 host gives both of its free services one list of reasons, in which
// `drop_reason_consumed` says the frame was used and every other reason that it was dropped. The i386 host's
// `__dev_kfree_skb_any` is told one of two kinds; its `kfree_skb_reason` always drops.
inline constexpr int drop_reason_consumed = 1;  // x86-64 host
inline constexpr int free_kind_consumed = 0;    // i386 host
inline constexpr int free_kind_dropped = 1;     // i386 host
// The reason of a drop that names none; the hosts number it differently.
inline constexpr int drop_reason_not_specified = host_is_x86_64 ? 2 : 0;

// Ethernet defaults.
inline constexpr u16 ethernet_device_type = 1;
inline constexpr u16 ethernet_header_length = 14;
inline constexpr u32 ethernet_mtu = 1500;
inline constexpr u32 ethernet_min_mtu = 68;
inline constexpr u32 ethernet_max_mtu = 1500;
inline constexpr u8 ethernet_address_length = 6;
inline constexpr u32 ethernet_tx_queue_length = 1000;

inline constexpr std::size_t interface_name_size = 16;
inline constexpr std::size_t max_address_length = 32;

// Attribute index of a link request that carries the hardware address.
inline constexpr int link_attr_address = 1;
inline constexpr int link_attr_count = 64;

// Software time-stamping capabilities reported by `ethtool_op_get_ts_info`.
inline constexpr u32 timestamp_tx_software = 0x02;
inline constexpr u32 timestamp_rx_software = 0x08;
inline constexpr u32 timestamp_software = 0x10;

}  // namespace host_abi

// Operation callbacks, with the host's calling convention.
typedef int(HOST_CALL* netdev_int_op)(net_device*);
typedef void(HOST_CALL* netdev_void_op)(net_device*);
typedef int(HOST_CALL* netdev_transmit_op)(sk_buff*, net_device*);
typedef int(HOST_CALL* netdev_set_address_op)(net_device*, void*);
typedef void(HOST_CALL* netdev_tx_watchdog_op)(net_device*, unsigned);
typedef void(HOST_CALL* netdev_read_stats64_op)(net_device*, link_stats64*);
typedef netdev_counters*(HOST_CALL* netdev_read_stats_op)(net_device*);
typedef int(HOST_CALL* netdev_carrier_op)(net_device*, bool);
typedef void(HOST_CALL* ethtool_driver_info_op)(net_device*, driver_info_record*);
typedef int(HOST_CALL* ethtool_timestamp_info_op)(net_device*, timestamp_info_record*);
typedef void(HOST_CALL* link_setup_cb)(net_device*);
typedef int(HOST_CALL* link_validate_cb)(netlink_attr* const[], netlink_attr* const[], netlink_ext_ack*);
typedef int(HOST_CALL* irq_handler_fn)(int, void*);

// Slot numbers of the device operation table. Slots not named are left empty by every module here.
struct device_op_table {
    static constexpr int carrier_slot = host_abi::host_is_x86_64 ? 68 : 62;

    netdev_int_op op_prepare;        // 0
    netdev_void_op op_release;       // 1
    netdev_int_op op_open;           // 2
    netdev_int_op op_close;          // 3
    netdev_transmit_op op_transmit;  // 4
    void* unused_5_7[3];
    netdev_void_op op_rx_filter;           // 8
    netdev_set_address_op op_set_address;  // 9
    netdev_int_op op_check_address;        // 10
    void* unused_11_18[8];
    netdev_tx_watchdog_op op_tx_watchdog;    // 19
    netdev_read_stats64_op op_read_stats64;  // 20
    void* unused_21_22[2];
    netdev_read_stats_op op_read_stats;  // 23
    void* unused_24_carrier[carrier_slot - 24];
    netdev_carrier_op op_carrier;  // 62 (i386) / 68 (x86-64)
};
#define ORVEK_ASSERT_SLOT(type, member, slot) \
    static_assert(offsetof(type, member) == (slot) * sizeof(void*), #member " sits in its slot")
ORVEK_ASSERT_SLOT(device_op_table, op_prepare, 0);
ORVEK_ASSERT_SLOT(device_op_table, op_release, 1);
ORVEK_ASSERT_SLOT(device_op_table, op_open, 2);
ORVEK_ASSERT_SLOT(device_op_table, op_close, 3);
ORVEK_ASSERT_SLOT(device_op_table, op_transmit, 4);
ORVEK_ASSERT_SLOT(device_op_table, op_rx_filter, 8);
ORVEK_ASSERT_SLOT(device_op_table, op_set_address, 9);
ORVEK_ASSERT_SLOT(device_op_table, op_check_address, 10);
ORVEK_ASSERT_SLOT(device_op_table, op_tx_watchdog, 19);
ORVEK_ASSERT_SLOT(device_op_table, op_read_stats64, 20);
ORVEK_ASSERT_SLOT(device_op_table, op_read_stats, 23);
ORVEK_ASSERT_SLOT(device_op_table, op_carrier, host_abi::host_is_x86_64 ? 68 : 62);
static_assert(sizeof(device_op_table) == (device_op_table::carrier_slot + 1) * sizeof(void*));

struct ethtool_op_table {
    static constexpr int timestamp_slot = host_abi::host_is_x86_64 ? 49 : 46;

    void* unused_0_1[2];
    ethtool_driver_info_op op_driver_info;  // word 2
    void* unused_3_timestamp[timestamp_slot - 3];
    ethtool_timestamp_info_op op_timestamp_info;  // word 46 (i386) / 49 (x86-64)
};
ORVEK_ASSERT_SLOT(ethtool_op_table, op_driver_info, 2);
ORVEK_ASSERT_SLOT(ethtool_op_table, op_timestamp_info, host_abi::host_is_x86_64 ? 49 : 46);
static_assert(sizeof(ethtool_op_table) == (ethtool_op_table::timestamp_slot + 1) * sizeof(void*));
#undef ORVEK_ASSERT_SLOT

// A link type ("kind") that the host creates devices of on request. The host keeps its registry apart, so
// the record may live in read-only memory; members left zero take the host's defaults.
struct link_type_ops {
    const char* type_name;
    std::size_t priv_size;
    link_setup_cb setup_cb;
    link_validate_cb validate_cb;
};

// An attribute of a link request: a 4-byte header (length including the header, type), then the payload.
struct netlink_attr {
    host_abi::u16 nla_len;
    host_abi::u16 nla_type;
};
static_assert(sizeof(netlink_attr) == 4);

// The address record `op_set_address` (the host's `eth_mac_addr`) takes: a 2-byte family, then the bytes.
struct socket_address {
    host_abi::u16 family;
    host_abi::u8 data[14];
};

struct netlink_ext_ack {
    const char* message;
};

struct netdev_queue {
    host_abi::word state;
    host_abi::word trans_start;
    net_device* dev;
};

struct netdev_hw_addr {
    netdev_hw_addr* next;
    host_abi::u8 addr[host_abi::max_address_length];
};

// Classic per-device counters (words).
struct netdev_counters {
    host_abi::word rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped;
    host_abi::word multicast, collisions;
    host_abi::word rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
    host_abi::word tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    host_abi::word rx_compressed, tx_compressed;
};

// 64-bit statistics record filled by `op_read_stats64`.
struct link_stats64 {
    host_abi::u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped;
    host_abi::u64 multicast, collisions;
};

// One CPU's frame and byte tally of a lockless device.
struct alignas(16) cpu_tx_tally {
    host_abi::u64 frames;
    host_abi::u64 octets;
};
static_assert(sizeof(cpu_tx_tally) == 16 && alignof(cpu_tx_tally) == 16);

struct lock_class_key {
    host_abi::word subkeys[1];
};

struct rw_semaphore {
    host_abi::word count;
    host_abi::word owner;
};

struct driver_info_record {
    host_abi::u32 cmd;
    char driver_text[32];
    char version_text[32];
    char firmware_text[32];
    char bus_text[32];
};

struct timestamp_info_record {
    host_abi::u32 cmd;
    host_abi::u32 so_timestamping;
    host_abi::s32 phc_index;
    host_abi::u32 tx_types;
    host_abi::u32 rx_filters;
};

struct net_device {
    char name[host_abi::interface_name_size];
    host_abi::word state;  // state_running, state_present, state_no_carrier
    host_abi::word base_addr;
    int irq;
    host_abi::u32 flags;       // iff_*
    host_abi::u32 priv_flags;  // priv_*
    bool lltx;                 // the x86-64 host's lockless-transmit device flag
    host_abi::u64 features;
    host_abi::u64 hw_features;
    host_abi::u64 hw_enc_features;
    host_abi::u32 mtu;
    host_abi::u32 min_mtu;
    host_abi::u32 max_mtu;
    host_abi::u32 tx_queue_len;
    host_abi::u16 type;
    host_abi::u16 hard_header_len;
    host_abi::u8 addr_len;
    host_abi::u8 addr_assign_type;
    host_abi::u8 name_assign_type;
    host_abi::u8 pcpu_stat_type;
    bool needs_free_netdev;  // the host frees the device when it unregisters it
    host_abi::u8 reg_state;
    int watchdog_timeo;  // transmit watchdog period in ticks
    host_abi::u8 dev_addr[host_abi::max_address_length];
    host_abi::u8 broadcast[host_abi::max_address_length];
    const device_op_table* netdev_ops;
    const ethtool_op_table* ethtool_ops;
    const link_type_ops* rtnl_link_ops;
    cpu_tx_tally* lstats;  // per-CPU tallies; CPU 0's block on these uniprocessor hosts
    lock_class_key* qdisc_tx_busylock;
    netdev_counters stats;
    netdev_hw_addr* mc_list;
    int mc_count;
    unsigned num_tx_queues;
    unsigned num_rx_queues;
    netdev_queue tx_queue;  // queue 0, the only one the modules ask for
};

namespace host_abi {
// The device's private area follows the record, aligned to 32 bytes.
inline constexpr std::size_t netdev_align = 32;
inline constexpr std::size_t netdev_priv_offset = (sizeof(net_device) + netdev_align - 1) & ~(netdev_align - 1);
inline void* netdev_priv(net_device* dev) { return reinterpret_cast<char*>(dev) + netdev_priv_offset; }
}  // namespace host_abi

struct sk_buff {
    net_device* dev;
    host_abi::u32 len;
    host_abi::u16 protocol;
    host_abi::u8 pkt_type;
    host_abi::u8 tx_flags;  // skb_tx_software_stamp
    host_abi::u8* head;
    host_abi::u8* data;
    host_abi::u8* tail;
    host_abi::u8* end;
};
