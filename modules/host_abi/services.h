// The services the host kernel exports to the modules, by name. A module links against these names only;
// the host's loader resolves them and checks each one's version checksum (versions.h).
//
// Reschedule points: `__SCT__cond_resched` and `__SCT__preempt_schedule` are the hosts' static-call entries.
// A module enters the preemption point after lowering the preemption count to end a critical section; the
// point itself tests whether the count is 0 and a reschedule is pending, and returns at once otherwise, so
// the module needs no access to the count or the pending flag.
#pragma once

#include "modules/host_abi/netdev.h"
#include "modules/host_abi/module_record.h"

extern "C" {

// Devices.
HOST_CALL net_device* alloc_netdev_mqs(int sizeof_priv, const char* name_template, unsigned char name_assign_type,
                                       link_setup_cb setup, unsigned tx_queues, unsigned rx_queues);
HOST_CALL void ether_setup(net_device* dev);
[[nodiscard]] HOST_CALL int register_netdevice(net_device* dev);
HOST_CALL void free_netdev(net_device* dev);
[[nodiscard]] HOST_CALL int eth_mac_addr(net_device* dev, void* address);
[[nodiscard]] HOST_CALL int eth_validate_addr(net_device* dev);
HOST_CALL void dev_addr_mod(net_device* dev, unsigned offset, const void* address, std::size_t length);
HOST_CALL void netif_carrier_on(net_device* dev);
HOST_CALL void netif_carrier_off(net_device* dev);
HOST_CALL void netif_tx_wake_queue(netdev_queue* queue);
HOST_CALL void dev_lstats_read(net_device* dev, host_abi::u64* packets, host_abi::u64* bytes);
HOST_CALL int ethtool_op_get_ts_info(net_device* dev, timestamp_info_record* info);

// Link types and locks.
[[nodiscard]] HOST_CALL int __rtnl_link_register(const link_type_ops* ops);
HOST_CALL void __rtnl_link_unregister(const link_type_ops* ops);
HOST_CALL void rtnl_link_unregister(const link_type_ops* ops);
HOST_CALL void rtnl_lock();
HOST_CALL void rtnl_unlock();
HOST_CALL void down_write(rw_semaphore* semaphore);
HOST_CALL void up_write(rw_semaphore* semaphore);
extern rw_semaphore pernet_ops_rwsem;

// Scheduling, time and interrupts.
HOST_CALL void __SCT__cond_resched();
HOST_CALL void __SCT__preempt_schedule();
HOST_CALL void preempt_count_add(int value);
HOST_CALL void preempt_count_sub(int value);
HOST_CALL void __const_udelay(unsigned long loops);
extern volatile host_abi::word jiffies;
HOST_CALL void disable_irq_nosync(unsigned line);
HOST_CALL void enable_irq(unsigned line);

// Frame buffers.
HOST_CALL sk_buff* __netdev_alloc_skb(net_device* dev, unsigned length, unsigned mode);
HOST_CALL void* skb_put(sk_buff* skb, unsigned length);
HOST_CALL host_abi::u16 eth_type_trans(sk_buff* skb, net_device* dev);
HOST_CALL int netif_rx(sk_buff* skb);
HOST_CALL void skb_tstamp_tx(sk_buff* skb, void* hardware_stamps);
HOST_CALL void dev_kfree_skb_any_reason(sk_buff* skb, int reason);
HOST_CALL void __dev_kfree_skb_any(sk_buff* skb, int reason);
HOST_CALL void sk_skb_reason_drop(sock* socket, sk_buff* skb, int reason);
HOST_CALL void kfree_skb_reason(sk_buff* skb, int reason);

// Log (variadic: every argument on the stack on the i386 host).
int _printk(const char* format, ...);
void netdev_err(const net_device* dev, const char* format, ...);
void netdev_warn(const net_device* dev, const char* format, ...);
void netdev_notice(const net_device* dev, const char* format, ...);

// Memory, bytes and text.
HOST_CALL void* __alloc_percpu_gfp(std::size_t size, std::size_t align, unsigned mode);
HOST_CALL void free_percpu(void* block);
HOST_CALL host_abi::u32 crc32_le(host_abi::u32 seed, const unsigned char* bytes, std::size_t length);
extern const host_abi::u8 byte_rev_table[256];
HOST_CALL void get_random_bytes(void* buffer, std::size_t length);
HOST_CALL std::size_t strlcpy(char* destination, const char* source, std::size_t size);

// Module parameters.
extern const param_value_ops param_ops_int;

}  // extern "C"
