// A small host kernel for module tests: it exports the services the modules import (services.cpp), keeps
// the state a real host would (devices, link types, locks, frame buffers, per-CPU blocks), and checks the
// rules a module must keep. Rule breaks do not stop the test: each is recorded as a fault, and a scenario
// ends by asserting that there were none.
//
// One host is live at a time (the services are plain functions that reach it through `host::current`).
// The same source builds the x86-64 host (64-bit test process) and the i386 host (32-bit test process).
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/host_abi/host_abi.h"
#include "tests/host_sim/machine.h"

namespace host_sim {

using host_abi::u16;
using host_abi::u32;
using host_abi::u64;
using host_abi::u8;

// A frame the host received from a module through `netif_rx`.
struct received_frame {
    std::string device;
    u16 protocol;
    u8 pkt_type;
    std::vector<u8> bytes;  // from the network header on (the Ethernet header was pulled)
    // Bytes the module reserved in front of the Ethernet header, past the host's own headroom.
    std::ptrdiff_t reserved;
};

// How a frame left the host's books: handed up to the host (`netif_rx`), or freed by a module as used
// (consumed) or as lost (dropped, with the reason the service was given).
enum class frame_end { handed_up, consumed, dropped };
struct freed_frame {
    std::string service;
    frame_end end;
    int drop_reason;  // for a dropped frame
};

// The host's exported objects, as the host itself sees them.
rw_semaphore& pernet_ops_rwsem_storage();
volatile host_abi::word& jiffies_storage();

// Address of an exported symbol of this host, null when the host does not export it.
const void* exported_symbol(std::string_view name);

class host {
  public:
    host();
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    static host& current();

    // ---- what tests look at ----
    // Broken rules seen by the host and by the machine, in that order.
    std::vector<std::string> faults() const;
    // Lock operations in order: "down_write pernet_ops_rwsem", "rtnl_lock", "rtnl_unlock", "up_write ...".
    const std::vector<std::string>& lock_events() const { return lock_events_; }
    void clear_lock_events() { lock_events_.clear(); }
    const std::string& log() const { return log_; }
    // Each printed message with its level digit ('3' error, '4' warning, '5' notice, '6' information; 0 when
    // the text carried none).
    struct message {
        char level;
        std::string text;
    };
    const std::vector<message>& messages() const { return messages_; }
    // Frames freed through each service ("netif_rx" for frames handed to the host).
    int frees_by(const std::string& service) const {
        return static_cast<int>(
            std::count_if(freed_.begin(), freed_.end(), [&](const freed_frame& f) { return f.service == service; }));
    }
    const std::vector<freed_frame>& freed_frames() const { return freed_; }
    bool rtnl_held() const { return rtnl_held_; }
    bool pernet_held() const { return pernet_held_; }

    // Registered devices in registration order.
    std::vector<net_device*> devices() const { return registered_; }
    net_device* device(std::string_view name) const;
    bool link_kind_registered(std::string_view kind) const;
    bool carrier_ok(const net_device* dev) const;

    // Live objects the host handed out and nobody gave back.
    std::size_t live_devices() const { return devices_.size(); }
    // The private size the module asked for when it allocated the device.
    std::size_t private_size(const net_device* dev) const {
        const auto it = private_sizes_.find(dev);
        return it == private_sizes_.end() ? 0 : it->second;
    }
    std::size_t live_frames() const { return frames_.size(); }
    std::size_t live_percpu_blocks() const { return percpu_.size(); }
    std::size_t stamped_frames() const { return stamped_frames_; }
    const std::vector<received_frame>& received() const { return received_; }
    int reschedule_points() const { return cond_resched_calls_; }

    // ---- what tests steer ----
    // The nth host allocation from now (1 = the next) fails; 0 disarms. Every allocating service counts.
    void fail_allocation(int nth) { fail_at_ = nth == 0 ? 0 : allocations_ + nth; }
    int allocations() const { return allocations_; }
    // Bytes `get_random_bytes` hands out before its deterministic generator takes over.
    void script_random(std::vector<u8> bytes) {
        random_script_.insert(random_script_.end(), bytes.begin(), bytes.end());
    }
    // A link kind registered by "another module", to make a module's registration collide.
    void occupy_link_kind(const char* kind);

    // ---- host-side requests that call into a module ----
    // A new link of the given kind; `address` is the payload of the hardware-address attribute (any length).
    int new_link(std::string_view kind, std::optional<std::vector<u8>> address = std::nullopt);
    // Sends a frame of `length` bytes (pattern filled) through the device's transmit operation.
    int transmit(net_device* dev, std::size_t length, u8 tx_flags = 0);
    link_stats64 read_stats(net_device* dev);
    int change_carrier(net_device* dev, bool on);
    int open(net_device* dev);
    int close(net_device* dev);

    machine& cpu() { return machine_; }

    // ---- used by the services ----
    void fault(std::string text);
    bool allocation_allowed();
    // Faults an allocation whose mode this host does not know, or that may sleep where the caller cannot.
    void check_allocation_mode(const char* service, unsigned mode);
    void lock_event(std::string text) { lock_events_.push_back(std::move(text)); }
    void print(const char* prefix, const char* format, va_list args, char level = 0);
    void log_text(const std::string& text) { log_ += text; }

    net_device* alloc_device(int sizeof_priv, const char* name_template, u8 name_assign_type, link_setup_cb setup,
                             unsigned tx_queues, unsigned rx_queues);
    int register_device(net_device* dev);
    void unregister_device(net_device* dev);
    void free_device(net_device* dev);

    int register_link_kind(const link_type_ops* ops);
    void unregister_link_kind(const link_type_ops* ops);

    sk_buff* alloc_frame(net_device* dev, unsigned length);
    void free_frame(sk_buff* skb, const char* service, frame_end end, int drop_reason = 0);
    void take_received(sk_buff* skb);
    void note_stamp() { ++stamped_frames_; }

    void* alloc_percpu(std::size_t size, std::size_t align);
    void free_percpu_block(void* block);

    void take_rtnl();
    void drop_rtnl();
    void take_semaphore(rw_semaphore* semaphore);
    void drop_semaphore(rw_semaphore* semaphore);

    void random_bytes(void* buffer, std::size_t length);
    void count_reschedule_point() { ++cond_resched_calls_; }

    int preempt_count = 0;
    bool need_resched = false;
    int preemptions = 0;
    u64 delayed_microseconds = 0;

  private:
    bool name_taken(std::string_view name) const;
    std::string enumerate_name(std::string_view name_template) const;

    std::vector<std::string> faults_;
    std::vector<std::string> lock_events_;
    std::string log_;
    std::vector<message> messages_;
    std::vector<freed_frame> freed_;
    bool rtnl_held_ = false;
    bool pernet_held_ = false;
    int allocations_ = 0;
    int fail_at_ = 0;
    std::vector<u8> random_script_;
    u64 random_state_ = 0x2545F4914F6CDD1DULL;

    std::set<net_device*> devices_;  // allocated, not yet freed
    std::map<const net_device*, std::size_t> private_sizes_;
    std::map<net_device*, cpu_tx_tally*> host_tallies_;
    std::vector<net_device*> registered_;
    std::vector<const link_type_ops*> link_kinds_;
    std::deque<link_type_ops> occupied_kinds_;
    std::set<sk_buff*> frames_;
    std::set<void*> percpu_;
    std::size_t stamped_frames_ = 0;
    std::vector<received_frame> received_;
    int cond_resched_calls_ = 0;
    machine machine_;
};

}  // namespace host_sim
