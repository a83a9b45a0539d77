// Version checksums of the hosts' exported symbols. A host build publishes one checksum per exported symbol
// (of the symbol's type signature); a module carries the checksum it was built against for each symbol it
// imports, and the host's loader refuses a module whose checksum disagrees. These are this project's hosts'
// own values. A symbol with checksum 0 does not exist on that host.
#pragma once

#include "modules/host_abi/module_record.h"

namespace host_abi {

struct host_symbol_version {
    const char* name;
    u32 crc_x86_64;
    u32 crc_i386;
};

inline constexpr u32 absent = 0;

inline constexpr host_symbol_version host_symbol_versions[] = {
    {"module_layout", 0xF5DDBA6C, 0x43CEDC0A},
    {"alloc_netdev_mqs", 0xDC2434BD, 0x27670E66},
    {"ether_setup", 0x393688EC, 0x18CE2B2E},
    {"register_netdevice", 0x3C41C19C, 0x9881FFB9},
    {"free_netdev", 0x854BB365, 0xA4B310A7},
    {"__rtnl_link_register", 0x745B4209, 0x5DC92B85},
    {"__rtnl_link_unregister", 0x4CF2C573, 0xEFAAE25A},
    {"rtnl_link_unregister", 0xFE540BD4, 0xD7C66258},
    {"rtnl_lock", 0x72BA0CE5, 0x4CDD66C4},
    {"rtnl_unlock", 0xB905691A, 0x98FDCAD8},
    {"down_write", 0xBA086212, 0xF65F1526},
    {"up_write", 0x805B94BD, 0x89466E5A},
    {"pernet_ops_rwsem", 0x1BF43F73, 0xE0B705A8},
    {"__SCT__cond_resched", 0xB7E90E82, 0xFC491AFB},
    {"__netdev_alloc_skb", 0x8B99C0B2, 0x2F59FE97},
    {"skb_put", 0xE29CB361, 0x492A7F6D},
    {"eth_type_trans", 0x5A833B56, 0xFEE4EC5D},
    {"netif_rx", 0xEC16440A, 0xE50BBEED},
    {"skb_tstamp_tx", 0x5826EE2F, 0xEE358849},
    {"dev_kfree_skb_any_reason", 0x2AFE69D7, absent},
    {"__dev_kfree_skb_any", absent, 0xA07DDB02},
    {"sk_skb_reason_drop", 0x9222E4BD, absent},
    {"kfree_skb_reason", absent, 0x4E2AF627},
    {"netif_tx_wake_queue", 0x11FA55AD, 0x5A5A41D4},
    {"disable_irq_nosync", 0xAAE43FE3, 0x0E2401C6},
    {"enable_irq", 0xB9D3FA4E, 0xF5848D7A},
    {"__const_udelay", 0x675A6912, 0xC33DBE19},
    {"jiffies", 0xE2E0C591, 0x4956099D},
    {"preempt_count_add", 0x940B16BE, 0x85F15ED8},
    {"preempt_count_sub", 0x3113E785, 0x20E9AFE3},
    {"__SCT__preempt_schedule", 0xB265C97C, 0xF0740937},
    {"_printk", 0xB49B90E0, 0x1F2D5CEC},
    {"netdev_err", 0x04B18155, 0x48E6F661},
    {"netdev_warn", 0x877D3515, 0xA68596D7},
    {"netdev_notice", 0xE81ABE6D, 0x5E09D80B},
    {"crc32_le", 0x4A32DD21, 0x432F27C6},
    {"byte_rev_table", 0x6A380C10, 0xCE5FDB1B},
    {"get_random_bytes", 0x6D4792E6, 0x9604A83D},
    {"dev_addr_mod", 0x7BE214DC, absent},
    {"__alloc_percpu_gfp", 0xEF14B5C8, 0x4BD48BED},
    {"free_percpu", 0x320F2E79, 0x13F78DBB},
    {"dev_lstats_read", 0x137AAA37, 0x840C1468},
    {"netif_carrier_on", 0xB1108C82, 0x4A53B659},
    {"netif_carrier_off", 0xBD0D5368, 0xACF71B0E},
    {"strlcpy", absent, 0x24729A3F},
    {"eth_mac_addr", 0x9F9ECB81, 0xEAD590BE},
    {"eth_validate_addr", 0xFD80EB22, 0xEC7AA344},
    {"ethtool_op_get_ts_info", 0x639BCC13, 0xC0C3EB3A},
    {"param_ops_int", 0x6A023FA0, 0xDC1159C6},
};

// Deliberately not constexpr: reaching it while evaluating `import_version` stops the build.
void symbol_not_exported_by_this_host();
void symbol_name_too_long();

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// This host's checksum of a symbol, 0 when the host does not export it.
constexpr u32 host_checksum(const char* name) {
    for (const auto& v : host_symbol_versions) {
        if (same_text(v.name, name))
            return host_is_x86_64 ? v.crc_x86_64 : v.crc_i386;
    }
    return absent;
}

// A version entry for an import, refused at compile time when this host does not export the symbol.
consteval version_entry import_version(const char* name) {
    const u32 crc = host_checksum(name);
    if (crc == absent)
        symbol_not_exported_by_this_host();
    version_entry entry{crc, {}};
    for (std::size_t i = 0; name[i] != '\0'; ++i) {
        if (i + 1 >= sizeof(entry.symbol_text))
            symbol_name_too_long();
        entry.symbol_text[i] = name[i];
    }
    return entry;
}

}  // namespace host_abi

// The module's version list: `module_layout` first, then one entry per imported host symbol.
#define ORVEK_MODULE_VERSIONS(...)                                                  \
    [[gnu::section("__versions"), gnu::used,                                        \
      gnu::aligned(sizeof(void*))]] static const version_entry orvek_versions[] = { \
        host_abi::import_version("module_layout"), __VA_ARGS__}
#define ORVEK_IMPORT(symbol) host_abi::import_version(#symbol)
