// The services this host exports, and its symbol table. Each definition is checked against the module-side
// declaration in the host-ABI header, so module and host cannot disagree on a signature or convention.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tests/host_sim/host.h"

namespace host_sim {
namespace services {
namespace {

using host_abi::word;
// Looks the host up on each call, so the services themselves hold no pointer to it.
host& h() { return host::current(); }
constexpr word bit(unsigned n) { return word{1} << n; }

// Accepts an address that is neither a group address (lowest bit of the first byte set) nor all
// zeros. 02:00:00:00:00:01 passes; 01:00:00:00:00:01 does not.
bool valid_ethernet_address(const u8* a) {
    u8 any = 0;
    for (int i = 0; i < host_abi::ethernet_address_length; ++i)
        any |= a[i];
    return (a[0] & 0x01) == 0 && any != 0;
}

// Moves bit i to bit 7 - i, so 0x01 becomes 0x80 and 0x12 becomes 0x48.
constexpr u8 reverse_bits(u8 b) {
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

struct byte_rev_bytes {
    u8 bytes[256];
    constexpr byte_rev_bytes() : bytes{} {
        for (int i = 0; i < 256; ++i)
            bytes[i] = reverse_bits(static_cast<u8>(i));
    }
};
// Filled by the constexpr constructor at compile time, so the table needs no start-up code and is
// ready before any module uses it.
constexpr byte_rev_bytes byte_rev_values;

HOST_CALL int param_set_int(const char* value, const param_record* param) {
    if (value == nullptr)
        return -host_abi::error_invalid;
    // Base 0 lets strtol take decimal, 0x and leading-zero octal forms: "0x10" stores 16 and "010"
    // stores 8.
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so it must be
    // reset first.
    errno = 0;
    const long v = std::strtol(value, &end, 0);
    // Rejects text without digits, trailing characters ("12x" stops at the x) and values outside
    // int. The explicit range check matters where long is 64 bits wide; the stored value is
    // untouched on failure.
    if (end == value || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return -host_abi::error_invalid;
    *static_cast<int*>(param->value_ptr) = static_cast<int>(v);
    return 0;
}

HOST_CALL int param_get_int(char* buffer, const param_record* param) {
    // Returns the number of characters written, newline included: 42 gives 3.
    return std::snprintf(buffer, 4096, "%i\n", *static_cast<int*>(param->value_ptr));
}

}  // namespace

rw_semaphore pernet_ops_rwsem{};
volatile word jiffies = 0;
// A reference to the array inside the constexpr object, so taking its address yields the table
// itself and not a pointer variable.
const u8 (&byte_rev_table)[256] = byte_rev_values.bytes;
const param_value_ops param_ops_int{0, param_set_int, param_get_int};

HOST_CALL net_device* alloc_netdev_mqs(int sizeof_priv, const char* name_template, unsigned char name_assign_type,
                                       link_setup_cb setup, unsigned tx_queues, unsigned rx_queues) {
    return h().alloc_device(sizeof_priv, name_template, name_assign_type, setup, tx_queues, rx_queues);
}

HOST_CALL void ether_setup(net_device* dev) {
    dev->type = host_abi::ethernet_device_type;
    dev->hard_header_len = host_abi::ethernet_header_length;
    dev->mtu = host_abi::ethernet_mtu;
    dev->min_mtu = host_abi::ethernet_min_mtu;
    dev->max_mtu = host_abi::ethernet_max_mtu;
    dev->addr_len = host_abi::ethernet_address_length;
    dev->tx_queue_len = host_abi::ethernet_tx_queue_length;
    // The flags are replaced outright, while the private flags below are added to, so bits set
    // there earlier survive.
    dev->flags = host_abi::iff_broadcast | host_abi::iff_multicast;
    dev->priv_flags |= host_abi::priv_tx_shares_buffers;
    std::memset(dev->broadcast, 0xFF, host_abi::ethernet_address_length);
}

HOST_CALL int register_netdevice(net_device* dev) { return h().register_device(dev); }
HOST_CALL void free_netdev(net_device* dev) { h().free_device(dev); }

HOST_CALL int eth_mac_addr(net_device* dev, void* address) {
    const u8* bytes = static_cast<const socket_address*>(address)->data;
    // A running device refuses a new address unless it declares that it can change live. This is
    // tested before the address, so a bad address on such a device reports busy.
    if ((dev->state & bit(host_abi::state_running)) != 0 &&
        (dev->priv_flags & host_abi::priv_live_address_change) == 0) {
        return -host_abi::error_busy;
    }
    if (!valid_ethernet_address(bytes))
        return -host_abi::error_no_address;
    std::memcpy(dev->dev_addr, bytes, host_abi::ethernet_address_length);
    dev->addr_assign_type = host_abi::address_set;
    return 0;
}

HOST_CALL int eth_validate_addr(net_device* dev) {
    return valid_ethernet_address(dev->dev_addr) ? 0 : -host_abi::error_no_address;
}

HOST_CALL void dev_addr_mod(net_device* dev, unsigned offset, const void* address, std::size_t length) {
    // The bound is the size limit for any device address, not the six Ethernet bytes. A write past
    // it is reported and nothing is copied.
    if (offset + length > host_abi::max_address_length) {
        h().fault("dev_addr_mod past the address");
        return;
    }
    std::memcpy(dev->dev_addr + offset, address, length);
}

// The state bit means "no carrier", so turning the carrier on clears it and turning it off sets
// it.
HOST_CALL void netif_carrier_on(net_device* dev) { dev->state &= ~bit(host_abi::state_no_carrier); }
HOST_CALL void netif_carrier_off(net_device* dev) { dev->state |= bit(host_abi::state_no_carrier); }

HOST_CALL void netif_tx_wake_queue(netdev_queue* queue) { queue->state &= ~bit(host_abi::queue_driver_stopped); }

HOST_CALL void dev_lstats_read(net_device* dev, u64* packets, u64* bytes) {
    *packets = 0;
    *bytes = 0;
    // The results are zeroed before this check, so a caller reads zeros and not leftovers when the
    // device has no tallies.
    if (dev->lstats == nullptr) {
        h().fault("dev_lstats_read of a device without tallies");
        return;
    }
    *packets += dev->lstats->frames;  // CPU 0 is the only CPU
    *bytes += dev->lstats->octets;
}

HOST_CALL int ethtool_op_get_ts_info(net_device*, timestamp_info_record* info) {
    info->so_timestamping =
        host_abi::timestamp_tx_software | host_abi::timestamp_rx_software | host_abi::timestamp_software;
    // An index of -1 tells the caller that there is no hardware clock; only software stamps are
    // offered.
    info->phc_index = -1;
    return 0;
}

// The two underscored forms take no lock here; rtnl_link_unregister below takes both locks around
// the same host call.
HOST_CALL int __rtnl_link_register(const link_type_ops* ops) { return h().register_link_kind(ops); }
HOST_CALL void __rtnl_link_unregister(const link_type_ops* ops) { h().unregister_link_kind(ops); }

HOST_CALL void rtnl_link_unregister(const link_type_ops* ops) {
    // The semaphore is taken first and the rtnl lock inside it, then both are dropped in reverse
    // order. Code that needs both must keep this order, or two callers could block each other.
    h().take_semaphore(&pernet_ops_rwsem);
    h().take_rtnl();
    h().unregister_link_kind(ops);
    h().drop_rtnl();
    h().drop_semaphore(&pernet_ops_rwsem);
}

HOST_CALL void rtnl_lock() { h().take_rtnl(); }
HOST_CALL void rtnl_unlock() { h().drop_rtnl(); }
HOST_CALL void down_write(rw_semaphore* semaphore) { h().take_semaphore(semaphore); }
HOST_CALL void up_write(rw_semaphore* semaphore) { h().drop_semaphore(semaphore); }

HOST_CALL void __SCT__cond_resched() { h().count_reschedule_point(); }

HOST_CALL void __SCT__preempt_schedule() {
    host& x = h();
    x.cpu().note("preempt_point");
    // A preemption is counted only with the count at zero and a reschedule requested. The request
    // is used up, so a second call without a new one counts nothing.
    if (x.preempt_count == 0 && x.need_resched) {
        x.need_resched = false;
        ++x.preemptions;
    }
}

HOST_CALL void preempt_count_add(int value) {
    // The text is part of what tests compare: a value of 1 is noted as "preempt+1".
    h().cpu().note("preempt+" + std::to_string(value));
    h().preempt_count += value;
}

HOST_CALL void preempt_count_sub(int value) {
    host& x = h();
    x.cpu().note("preempt-" + std::to_string(value));
    // Reported but still subtracted, so the count goes negative and a later add does not hide the
    // imbalance: 0 minus 1 gives -1, and one add brings it back to 0.
    if (x.preempt_count < value)
        x.fault("preempt_count_sub below zero");
    x.preempt_count -= value;
}

// Converts the scaled argument back to microseconds, rounding up, with 4295 units to one: 42950
// gives 47244 / 4295 = 10, and 4296 already counts as 2. The delay is added up, not waited out.
HOST_CALL void __const_udelay(unsigned long loops) { h().delayed_microseconds += (loops + 4294) / 4295; }

HOST_CALL void disable_irq_nosync(unsigned line) { h().cpu().disable_irq(line); }
HOST_CALL void enable_irq(unsigned line) { h().cpu().enable_irq(line); }

HOST_CALL sk_buff* __netdev_alloc_skb(net_device* dev, unsigned length, unsigned mode) {
    // The mode is checked before the allocation, so misuse in the calling context is reported
    // under the service's name.
    h().check_allocation_mode("__netdev_alloc_skb", mode);
    return h().alloc_frame(dev, length);
}

HOST_CALL void* skb_put(sk_buff* skb, unsigned length) {
    u8* old_tail = skb->tail;
    // Compares against the room left, so the tail is never moved past the end. With 10 bytes left,
    // 10 is accepted and 11 aborts.
    if (length > static_cast<std::size_t>(skb->end - skb->tail)) {
        std::fprintf(stderr, "host_sim: skb_put of %u bytes past the end of the frame buffer\n", length);
        std::abort();  // the host panics here
    }
    skb->tail += length;
    skb->len += length;
    // The caller gets the start of the new area and fills it in; the bytes are not initialised
    // here.
    return old_tail;
}

HOST_CALL u16 eth_type_trans(sk_buff* skb, net_device* dev) {
    constexpr u8 packet_host = 0, packet_broadcast = 1, packet_multicast = 2, packet_other_host = 3;
    skb->dev = dev;
    const u8* header = skb->data;
    // A short frame returns 0 with its data pointer and length unchanged, though its device has
    // already been set.
    if (skb->len < host_abi::ethernet_header_length) {
        h().fault("eth_type_trans of a frame shorter than its header");
        return 0;
    }
    // The lowest bit of the first destination byte marks a group address. Such a frame is
    // broadcast if it equals the device's broadcast address and multicast otherwise; any other
    // frame is for this host only if it matches the device address.
    if ((header[0] & 0x01) != 0) {
        skb->pkt_type = std::memcmp(header, dev->broadcast, 6) == 0 ? packet_broadcast : packet_multicast;
    } else {
        skb->pkt_type = std::memcmp(header, dev->dev_addr, 6) == 0 ? packet_host : packet_other_host;
    }
    u16 protocol;
    // Read through memcpy because the field need not be aligned. It must be read before the header
    // is stripped below.
    std::memcpy(&protocol, header + 12, 2);  // kept in network order, as the hosts do
    // Strips the header from the front: a 60-byte frame is left with 46 bytes, and the data
    // pointer then stands at the payload.
    skb->data += host_abi::ethernet_header_length;
    skb->len -= host_abi::ethernet_header_length;
    return protocol;
}

HOST_CALL int netif_rx(sk_buff* skb) {
    h().take_received(skb);
    return 0;
}

HOST_CALL void skb_tstamp_tx(sk_buff*, void*) { h().note_stamp(); }
namespace {

// The x86-64 host gives both of its free services one list of reasons, in which one says the frame was used.
void free_for_reason(sk_buff* skb, const char* service, int reason) {
    // A consumed frame is recorded without a reason, a dropped one with the reason given, so tests
    // can tell normal completion from loss.
    if (reason == host_abi::drop_reason_consumed)
        h().free_frame(skb, service, frame_end::consumed);
    else
        h().free_frame(skb, service, frame_end::dropped, reason);
}

}  // namespace

HOST_CALL void dev_kfree_skb_any_reason(sk_buff* skb, int reason) {
    free_for_reason(skb, "dev_kfree_skb_any_reason", reason);
}
HOST_CALL void sk_skb_reason_drop(sock*, sk_buff* skb, int reason) {
    free_for_reason(skb, "sk_skb_reason_drop", reason);
}

HOST_CALL void __dev_kfree_skb_any(sk_buff* skb, int kind) {
    if (kind == host_abi::free_kind_consumed) {
        h().free_frame(skb, "__dev_kfree_skb_any", frame_end::consumed);
        return;
    }
    // An unknown kind is reported, yet the frame is still freed as dropped, so one wrong argument
    // does not also show up as a leaked frame.
    if (kind != host_abi::free_kind_dropped)
        h().fault("__dev_kfree_skb_any: unknown kind of free " + std::to_string(kind));
    // This service is given no reason, so the drop is recorded as not specified.
    h().free_frame(skb, "__dev_kfree_skb_any", frame_end::dropped, host_abi::drop_reason_not_specified);
}
HOST_CALL void kfree_skb_reason(sk_buff* skb, int reason) {
    h().free_frame(skb, "kfree_skb_reason", frame_end::dropped, reason);
}

int _printk(const char* format, ...) {
    va_list args;
    // The arguments are passed on as a va_list, which must be ended in this same function after
    // the host has used it.
    va_start(args, format);
    h().print("", format, args);
    va_end(args);
    return 0;
}

// One body for the three device message services: each puts the device name and a colon in front
// of the text and passes its level as a digit character.
#define HOST_SIM_NETDEV_PRINT(service, level)                                    \
    void service(const net_device* dev, const char* format, ...) {               \
        va_list args;                                                            \
        va_start(args, format);                                                  \
        h().print((std::string(dev->name) + ": ").c_str(), format, args, level); \
        va_end(args);                                                            \
    }
HOST_SIM_NETDEV_PRINT(netdev_err, '3')
HOST_SIM_NETDEV_PRINT(netdev_warn, '4')
HOST_SIM_NETDEV_PRINT(netdev_notice, '5')
#undef HOST_SIM_NETDEV_PRINT

HOST_CALL void* __alloc_percpu_gfp(std::size_t size, std::size_t align, unsigned mode) {
    h().check_allocation_mode("__alloc_percpu_gfp", mode);
    return h().alloc_percpu(size, align);
}
HOST_CALL void free_percpu(void* block) { h().free_percpu_block(block); }

HOST_CALL u32 crc32_le(u32 seed, const unsigned char* bytes, std::size_t length) {
    // The seed is used as given and the result is not inverted, so a caller that wants the usual
    // Ethernet value inverts for itself. It also means a checksum can be continued by passing the
    // previous result as the next seed; length 0 returns the seed.
    u32 crc = seed;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // Handles the lowest bit first with the reflected polynomial: a register of 1 shifts to 0
        // and becomes 0xEDB88320 after the first step.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
    }
    return crc;
}

HOST_CALL void get_random_bytes(void* buffer, std::size_t length) { h().random_bytes(buffer, length); }

HOST_CALL std::size_t strlcpy(char* destination, const char* source, std::size_t size) {
    const std::size_t length = std::strlen(source);
    // With size 0 there is no room even for the terminator, so nothing is written.
    if (size != 0) {
        // Leaves one byte for the terminator: "hello" into 4 bytes stores "hel".
        const std::size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(destination, source, n);
        destination[n] = '\0';
    }
    // Returns the full source length and not the copied one, so a result of at least size tells
    // the caller that the text was cut, as with 5 against 4 above.
    return length;
}

}  // namespace services

// These two accessors hand out the very objects the modules see, so a change made through them is
// visible on both sides.
rw_semaphore& pernet_ops_rwsem_storage() { return services::pernet_ops_rwsem; }
volatile host_abi::word& jiffies_storage() { return services::jiffies; }

namespace {

struct host_export {
    const char* name;
    const void* address;
};

// The static_cast to the type of the global declaration is the signature check: if the two differ,
// the table does not compile. The name is also turned into the lookup string, so the two cannot
// drift apart.
#define HOST_FN(name) \
    host_export { #name, reinterpret_cast < const void*>(static_cast <decltype(&::name)>(&services::name)) }
// Goes through a volatile pointer first because jiffies is volatile; the const_cast then removes
// that qualifier for the table.
#define HOST_DATA(name) \
    host_export { #name, const_cast < const void*>(static_cast <const volatile void*>(&services::name)) }
// A data address converts to void whatever its type, so the export macro cannot catch a mismatch
// and this assertion does. References and const or volatile are ignored in the comparison.
#define HOST_DATA_MATCHES(name)                                                                               \
    static_assert(                                                                                            \
        std::is_same_v<std::remove_cvref_t<decltype(::name)>, std::remove_cvref_t<decltype(services::name)>>, \
        #name " has the type the modules see")
HOST_DATA_MATCHES(pernet_ops_rwsem);
HOST_DATA_MATCHES(jiffies);
HOST_DATA_MATCHES(byte_rev_table);
HOST_DATA_MATCHES(param_ops_int);

// A service becomes visible to lookups only through its entry here; defining it above is not
// enough. A new data object also needs its own type assertion above.
const host_export host_exports[] = {
    HOST_FN(alloc_netdev_mqs),
    HOST_FN(ether_setup),
    HOST_FN(register_netdevice),
    HOST_FN(free_netdev),
    HOST_FN(eth_mac_addr),
    HOST_FN(eth_validate_addr),
    HOST_FN(dev_addr_mod),
    HOST_FN(netif_carrier_on),
    HOST_FN(netif_carrier_off),
    HOST_FN(netif_tx_wake_queue),
    HOST_FN(dev_lstats_read),
    HOST_FN(ethtool_op_get_ts_info),
    HOST_FN(__rtnl_link_register),
    HOST_FN(__rtnl_link_unregister),
    HOST_FN(rtnl_link_unregister),
    HOST_FN(rtnl_lock),
    HOST_FN(rtnl_unlock),
    HOST_FN(down_write),
    HOST_FN(up_write),
    HOST_FN(__SCT__cond_resched),
    HOST_FN(__SCT__preempt_schedule),
    HOST_FN(preempt_count_add),
    HOST_FN(preempt_count_sub),
    HOST_FN(__const_udelay),
    HOST_FN(disable_irq_nosync),
    HOST_FN(enable_irq),
    HOST_FN(__netdev_alloc_skb),
    HOST_FN(skb_put),
    HOST_FN(eth_type_trans),
    HOST_FN(netif_rx),
    HOST_FN(skb_tstamp_tx),
    HOST_FN(dev_kfree_skb_any_reason),
    HOST_FN(__dev_kfree_skb_any),
    HOST_FN(sk_skb_reason_drop),
    HOST_FN(kfree_skb_reason),
    HOST_FN(_printk),
    HOST_FN(netdev_err),
    HOST_FN(netdev_warn),
    HOST_FN(netdev_notice),
    HOST_FN(__alloc_percpu_gfp),
    HOST_FN(free_percpu),
    HOST_FN(crc32_le),
    HOST_FN(get_random_bytes),
    HOST_FN(strlcpy),
    HOST_DATA(pernet_ops_rwsem),
    HOST_DATA(jiffies),
    HOST_DATA(byte_rev_table),
    HOST_DATA(param_ops_int),
};

}  // namespace

const void* exported_symbol(std::string_view name) {
    // Checked before the table, so a name for which the ABI header gives no checksum is refused
    // even if a service with that name is defined here.
    if (host_abi::host_checksum(std::string(name).c_str()) == host_abi::absent)
        return nullptr;
    // A linear search comparing the whole name; the entries need no particular order, and an
    // unknown name ends in nullptr.
    for (const host_export& e : host_exports) {
        if (name == e.name)
            return e.address;
    }
    return nullptr;
}

}  // namespace host_sim
