/*
 * Simulates in user space the kernel services that a network module imports, and records what the
 * module does with them. Devices, frames and per-CPU blocks are entered in sets when allocated and
 * removed when freed, so double frees and leftovers can be told from the sets. Requests such as
 * new_link and transmit go the other way, through the module's callback tables. A broken rule is
 * noted as a fault and the run usually goes on, so that a test can read the faults at the end. One
 * host is live at a time, and device and link-type registration expect the rtnl lock to be held.
 */
#include "tests/host_sim/host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host_sim {
namespace {

// Set by the constructor and cleared by the destructor; current() reads it to find the host that a
// module's call belongs to.
host* live_host = nullptr;
// Room in front of the data of a new frame. take_received subtracts it again, so its recorded
// header offset does not depend on this value.
constexpr std::size_t frame_headroom = 32;

}  // namespace

host::host() {
    if (live_host != nullptr) {
        std::fprintf(stderr, "host_sim: one host at a time\n");
        std::abort();
    }
    live_host = this;
}

// Releases what is still allocated without recording a fault and without calling into the module,
// whose code may be unloaded by now. Leaks therefore have to be checked while the host is alive.
// Clearing live_host lets the next host be constructed.
host::~host() {
    for (sk_buff* skb : frames_) {
        std::free(skb->head);
        delete skb;
    }
    for (void* block : percpu_)
        std::free(block);
    for (auto& [dev, tally] : host_tallies_)
        std::free(tally);
    for (net_device* dev : devices_)
        std::free(dev);
    live_host = nullptr;
}

host& host::current() {
    if (live_host == nullptr) {
        std::fprintf(stderr, "host_sim: a module called the host with no host live\n");
        std::abort();
    }
    return *live_host;
}

void host::fault(std::string text) { faults_.push_back(std::move(text)); }

// The host's own faults come first and the machine's after them, so the order of the list is not
// the order in which they happened.
std::vector<std::string> host::faults() const {
    std::vector<std::string> all = faults_;
    const std::vector<std::string>& more = machine_.faults();
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Numbers each allocation attempt, the refused one included. With fail_at_ at 3, attempts 1 and 2
// pass, the third is refused and the fourth passes again, because the trigger is cleared when it
// fires; 0 means no failure is planned. Callers must ask here before they take memory, or the step
// numbers used by tests shift.
bool host::allocation_allowed() {
    ++allocations_;
    if (fail_at_ != 0 && allocations_ == fail_at_) {
        fail_at_ = 0;
        return false;
    }
    return true;
}

// A host knows two allocation modes: the atomic one, which never waits for memory and serves any caller, and
// the kernel one, which may sleep until memory is freed and is therefore wrong wherever the caller cannot
// sleep: inside an interrupt handler, with processor interrupts off, or under a spin lock (on these hosts a
// raised preemption count).
void host::check_allocation_mode(const char* service, unsigned mode) {
    if (mode == host_abi::gfp_atomic_rx)
        return;
    if (mode != host_abi::gfp_kernel) {
        char text[32];
        std::snprintf(text, sizeof text, "%#x", mode);
        fault(std::string(service) + ": unknown allocation mode " + text);
        return;
    }
    // The first matching condition names the place, so an interrupt handler that also holds a spin
    // lock is reported as an interrupt handler.
    const char* where = machine_.in_interrupt_handler()  ? "an interrupt handler"
                        : !machine_.interrupts_enabled() ? "a section with interrupts off"
                        : preempt_count > 0              ? "a spin lock"
                                                         : nullptr;
    if (where != nullptr)
        fault(std::string(service) + ": an allocation that may sleep inside " + where);
}

// The level argument is a default that a marker in the text overrides. Output longer than 1023
// characters is cut. The log gets the text without its level, while messages_ keeps the two
// together.
void host::print(const char* prefix, const char* format, va_list args, char level) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    const char* body = text;
    // The marker is byte 1 followed by a level character, and both are removed from the text. The
    // second test keeps a lone byte 1 from moving body past the terminator.
    if (body[0] == '\001' && body[1] != '\0') {  // level marker
        level = body[1];
        body += 2;
    }
    log_ += prefix;
    log_ += body;
    messages_.push_back({level, std::string(prefix) + body});
}

// ---- devices ---------------------------------------------------------------------------------------------

net_device* host::device(std::string_view name) const {
    // Searches registered devices, so one that is allocated but not yet registered is not found.
    for (net_device* dev : registered_) {
        if (name == dev->name)
            return dev;
    }
    return nullptr;
}

// The state bit means that there is no carrier, so a freshly zeroed device counts as having one.
bool host::carrier_ok(const net_device* dev) const {
    return (dev->state & (host_abi::word{1} << host_abi::state_no_carrier)) == 0;
}

// The result is allocated but not registered, and its name may still hold the "%d" template.
// Exactly one transmit and one receive queue are accepted.
net_device* host::alloc_device(int sizeof_priv, const char* name_template, u8 name_assign_type, link_setup_cb setup,
                               unsigned tx_queues, unsigned rx_queues) {
    if (sizeof_priv < 0 || tx_queues != 1 || rx_queues != 1 || name_template == nullptr ||
        std::strlen(name_template) >= host_abi::interface_name_size) {
        fault("alloc_netdev_mqs: bad request");
        return nullptr;
    }
    if (!allocation_allowed())
        return nullptr;
    const std::size_t size = host_abi::netdev_priv_offset + static_cast<std::size_t>(sizeof_priv);
    // aligned_alloc is given a size that is a multiple of the alignment. Adding align - 1 and
    // masking rounds up, which needs a power of two: with an alignment of 32, 100 bytes would
    // become 128.
    void* memory =
        std::aligned_alloc(host_abi::netdev_align, (size + host_abi::netdev_align - 1) & ~(host_abi::netdev_align - 1));
    std::memset(memory, 0, size);
    auto* dev = static_cast<net_device*>(memory);
    devices_.insert(dev);
    private_sizes_[dev] = static_cast<std::size_t>(sizeof_priv);
    std::strcpy(dev->name, name_template);
    dev->name_assign_type = name_assign_type;
    dev->num_tx_queues = tx_queues;
    dev->num_rx_queues = rx_queues;
    dev->tx_queue.dev = dev;
    // The callback runs last, on zeroed memory with name and queues filled in, so it can rely on
    // those fields or replace them.
    if (setup != nullptr)
        setup(dev);
    return dev;
}

bool host::name_taken(std::string_view name) const {
    return std::any_of(registered_.begin(), registered_.end(), [&](net_device* d) { return name == d->name; });
}

// Returns the lowest free number: with dummy0 and dummy2 registered, "dummy%d" gives dummy1. The
// template must contain "%d", which register_device checks before it calls.
std::string host::enumerate_name(std::string_view name_template) const {
    const std::size_t mark = name_template.find("%d");
    for (int n = 0;; ++n) {
        std::string name(name_template.substr(0, mark));
        name += std::to_string(n);
        name += name_template.substr(mark + 2);
        if (!name_taken(name))
            return name;
    }
}

// Settles the name, runs the module's op_prepare, adds host tallies if the device asks for them,
// and lists the device last, so a failed registration is never visible. On failure the device
// stays allocated and the caller has to free it, as new_link does.
int host::register_device(net_device* dev) {
    if (!rtnl_held_)
        fault("register_netdevice without the link-configuration lock");
    if (devices_.count(dev) == 0) {
        fault("register_netdevice of a device the host did not allocate");
        return -host_abi::error_invalid;
    }
    // Works on a copy, so a refused name leaves the template in the device untouched.
    std::string name = dev->name;
    if (name.find("%d") != std::string::npos)
        name = enumerate_name(name);
    if (name.empty() || name.size() >= host_abi::interface_name_size)
        return -host_abi::error_invalid;
    if (name_taken(name))
        return -host_abi::error_exists;
    std::memcpy(dev->name, name.c_str(), name.size() + 1);
    if (dev->netdev_ops != nullptr && dev->netdev_ops->op_prepare != nullptr) {
        const int err = dev->netdev_ops->op_prepare(dev);
        if (err != 0)
            return err;
    }
    if (dev->pcpu_stat_type == host_abi::pcpu_stats_host_tallies) {
        if (!allocation_allowed()) {
            // op_prepare has already succeeded at this point, so its work is undone through
            // op_release before the failure is returned.
            if (dev->netdev_ops->op_release != nullptr)
                dev->netdev_ops->op_release(dev);
            return -host_abi::error_no_memory;
        }
        auto* tally = static_cast<cpu_tx_tally*>(std::aligned_alloc(alignof(cpu_tx_tally), sizeof(cpu_tx_tally)));
        std::memset(tally, 0, sizeof(*tally));
        host_tallies_[dev] = tally;
        dev->lstats = tally;
    }
    dev->state |= host_abi::word{1} << host_abi::state_present;
    dev->reg_state = 1;
    registered_.push_back(dev);
    return 0;
}

// A running device is closed first, then delisted, and only then released. free_device refuses a
// device that is still listed, so the delisting must come before it.
void host::unregister_device(net_device* dev) {
    if (!rtnl_held_)
        fault("device unregistered without the link-configuration lock");
    if ((dev->state & (host_abi::word{1} << host_abi::state_running)) != 0)
        close(dev);
    registered_.erase(std::find(registered_.begin(), registered_.end(), dev));
    if (dev->netdev_ops != nullptr && dev->netdev_ops->op_release != nullptr)
        dev->netdev_ops->op_release(dev);
    dev->state &= ~(host_abi::word{1} << host_abi::state_present);
    dev->reg_state = 2;
    // After this the pointer is dead for devices that ask the host to free them; for others the
    // caller still owns the memory.
    if (dev->needs_free_netdev)
        free_device(dev);
}

void host::free_device(net_device* dev) {
    // Looks up the pointer's value without reading through it, so a device that was already freed
    // can be reported.
    if (devices_.count(dev) == 0) {
        fault("free_netdev of a device that is not allocated (double free?)");
        return;
    }
    if (std::find(registered_.begin(), registered_.end(), dev) != registered_.end()) {
        fault(std::string("free_netdev of registered device ") + dev->name);
        return;
    }
    // Host tallies go with the device and not at unregistration, so they can still be read until
    // the device itself is freed.
    if (const auto it = host_tallies_.find(dev); it != host_tallies_.end()) {
        std::free(it->second);
        host_tallies_.erase(it);
    }
    devices_.erase(dev);
    std::free(dev);
}

// ---- link kinds ------------------------------------------------------------------------------------------

bool host::link_kind_registered(std::string_view kind) const {
    return std::any_of(link_kinds_.begin(), link_kinds_.end(),
                       [&](const link_type_ops* o) { return kind == o->type_name; });
}

// Makes a later registration of the same name fail. The entry has no setup callback, so new_link
// answers such a kind with "not supported". link_kinds_ points into occupied_kinds_, whose entries
// must therefore stay where they are.
void host::occupy_link_kind(const char* kind) {
    occupied_kinds_.push_back(link_type_ops{kind, 0, nullptr, nullptr});
    link_kinds_.push_back(&occupied_kinds_.back());
}

int host::register_link_kind(const link_type_ops* ops) {
    if (!rtnl_held_)
        fault("__rtnl_link_register without the link-configuration lock");
    if (ops == nullptr || ops->type_name == nullptr)
        return -host_abi::error_invalid;
    if (link_kind_registered(ops->type_name))
        return -host_abi::error_exists;
    // The pointer is stored, not a copy, so the module's table must stay in place until it is
    // unregistered.
    link_kinds_.push_back(ops);
    return 0;
}

void host::unregister_link_kind(const link_type_ops* ops) {
    if (!rtnl_held_)
        fault("__rtnl_link_unregister without the link-configuration lock");
    const auto it = std::find(link_kinds_.begin(), link_kinds_.end(), ops);
    if (it == link_kinds_.end()) {
        fault("__rtnl_link_unregister of a link type that is not registered");
        return;
    }
    // The devices of this kind are gathered first, because unregister_device erases from
    // registered_ and would upset a loop running over it.
    std::vector<net_device*> own;
    for (net_device* dev : registered_) {
        if (dev->rtnl_link_ops == ops)
            own.push_back(dev);
    }
    for (net_device* dev : own)
        unregister_device(dev);
    link_kinds_.erase(it);
}

// Plays a user's request for a new link, under the rtnl lock from start to end. The steps are
// lookup, validation by the module, allocation with setup, address and registration; the first
// error skips the rest, and the single exit drops the lock.
int host::new_link(std::string_view kind, std::optional<std::vector<u8>> address) {
    take_rtnl();
    const auto it = std::find_if(link_kinds_.begin(), link_kinds_.end(),
                                 [&](const link_type_ops* o) { return kind == o->type_name; });
    constexpr int not_supported = 95;
    int err = 0;
    if (it == link_kinds_.end() || (*it)->setup_cb == nullptr) {
        err = -not_supported;
    } else {
        const link_type_ops* ops = *it;
        std::vector<u8> attribute;
        // Indexed by attribute number; a null entry means that the request did not carry that
        // attribute.
        netlink_attr* attrs[host_abi::link_attr_count] = {};
        netlink_attr* data[host_abi::link_attr_count] = {};
        if (address) {
            // The length covers header and payload, so a 5-byte address yields
            // sizeof(netlink_attr) + 5 and the module's validation can see that it is too short.
            // attrs points into this buffer, which has to live through the callback.
            attribute.resize(sizeof(netlink_attr) + address->size());
            const netlink_attr header{static_cast<u16>(attribute.size()), host_abi::link_attr_address};
            std::memcpy(attribute.data(), &header, sizeof(header));
            std::memcpy(attribute.data() + sizeof(header), address->data(), address->size());
            attrs[host_abi::link_attr_address] = reinterpret_cast<netlink_attr*>(attribute.data());
        }
        netlink_ext_ack ack{};
        if (ops->validate_cb != nullptr)
            err = ops->validate_cb(attrs, data, &ack);
        if (err == 0) {
            const std::string name_template = std::string(ops->type_name) + "%d";
            net_device* dev = alloc_device(static_cast<int>(ops->priv_size), name_template.c_str(),
                                           host_abi::name_enumerated, ops->setup_cb, 1, 1);
            if (dev == nullptr) {
                err = -host_abi::error_no_memory;
            } else {
                dev->rtnl_link_ops = ops;
                // Done after setup, so that the requested address replaces the one setup chose. An
                // address of another length is not copied.
                if (address && address->size() == dev->addr_len) {
                    std::memcpy(dev->dev_addr, address->data(), address->size());
                    dev->addr_assign_type = host_abi::address_set;
                }
                err = register_device(dev);
                if (err < 0)
                    free_device(dev);
            }
        }
    }
    drop_rtnl();
    return err;
}

// ---- requests into the module ----------------------------------------------------------------------------

int host::transmit(net_device* dev, std::size_t length, u8 tx_flags) {
    sk_buff* skb = alloc_frame(dev, static_cast<unsigned>(length));
    if (skb == nullptr)
        return -host_abi::error_no_memory;
    // Fills the payload with a counting pattern that wraps at 256: byte 255 holds 255 and byte 256
    // holds 0.
    for (std::size_t i = 0; i < length; ++i)
        skb->data[i] = static_cast<u8>(i);
    skb->tail = skb->data + length;
    skb->len = static_cast<u32>(length);
    skb->tx_flags = tx_flags;
    // The module owns the frame from here on, so skb must not be touched after the call.
    return dev->netdev_ops->op_transmit(skb, dev);
}

link_stats64 host::read_stats(net_device* dev) {
    link_stats64 stats{};
    // The 64-bit routine takes precedence over the older counters; with neither, the result is all
    // zeros.
    if (dev->netdev_ops->op_read_stats64 != nullptr) {
        dev->netdev_ops->op_read_stats64(dev, &stats);
    } else if (dev->netdev_ops->op_read_stats != nullptr) {
        const netdev_counters* c = dev->netdev_ops->op_read_stats(dev);
        // The values are placed by position, so their order must match the order of fields in
        // link_stats64.
        stats = {c->rx_packets, c->tx_packets, c->rx_bytes,   c->tx_bytes,  c->rx_errors,
                 c->tx_errors,  c->rx_dropped, c->tx_dropped, c->multicast, c->collisions};
    }
    return stats;
}

int host::change_carrier(net_device* dev, bool on) {
    if (dev->netdev_ops->op_carrier == nullptr)
        return -host_abi::error_not_supported;
    return dev->netdev_ops->op_carrier(dev, on);
}

int host::open(net_device* dev) {
    take_rtnl();
    int err = 0;
    if (dev->netdev_ops->op_open != nullptr)
        err = dev->netdev_ops->op_open(dev);
    if (err == 0) {
        // The device is marked running and up only if op_open succeeded or is absent.
        dev->state |= host_abi::word{1} << host_abi::state_running;
        dev->flags |= host_abi::iff_up;
    }
    drop_rtnl();
    return err;
}

// Takes no lock itself, since unregister_device calls it with the rtnl lock already held. The
// flags are cleared even when op_close returns an error.
int host::close(net_device* dev) {
    int err = 0;
    if (dev->netdev_ops->op_close != nullptr)
        err = dev->netdev_ops->op_close(dev);
    dev->state &= ~(host_abi::word{1} << host_abi::state_running);
    dev->flags &= ~host_abi::iff_up;
    return err;
}

// ---- frames ----------------------------------------------------------------------------------------------

sk_buff* host::alloc_frame(net_device* dev, unsigned length) {
    if (!allocation_allowed())
        return nullptr;
    auto* skb = new sk_buff{};
    // For a 60-byte frame this is 32 + 60 = 92 bytes, with data and tail at 32 and end at 92. The
    // frame starts empty, with len 0, and whoever fills it moves tail and len.
    const std::size_t size = frame_headroom + length;
    skb->head = static_cast<u8*>(std::calloc(size, 1));
    skb->data = skb->head + frame_headroom;
    skb->tail = skb->data;
    skb->end = skb->head + size;
    skb->dev = dev;
    frames_.insert(skb);
    return skb;
}

void host::free_frame(sk_buff* skb, const char* service, frame_end end, int drop_reason) {
    if (skb == nullptr)
        return;
    // Erasing from the set doubles as the check: a second free finds nothing to erase and is
    // reported before the memory is touched.
    if (frames_.erase(skb) == 0) {
        fault(std::string(service) + ": frame freed twice or never allocated");
        return;
    }
    freed_.push_back({service, end, drop_reason});
    std::free(skb->head);
    delete skb;
}

void host::take_received(sk_buff* skb) {
    if (frames_.count(skb) == 0) {
        fault("netif_rx of a frame that is not live");
        return;
    }
    // The data pointer is expected just past the Ethernet header. If a driver reserved 2 bytes and
    // then pulled the 14-byte header, data is at 32 + 2 + 14 = 48, and the recorded offset is 48 -
    // 14 - 32 = 2.
    const std::ptrdiff_t ethernet_header = skb->data - host_abi::ethernet_header_length - skb->head;
    received_.push_back({skb->dev != nullptr ? skb->dev->name : "", skb->protocol, skb->pkt_type,
                         std::vector<u8>(skb->data, skb->data + skb->len),
                         ethernet_header - static_cast<std::ptrdiff_t>(frame_headroom)});
    free_frame(skb, "netif_rx", frame_end::handed_up);
}

// ---- per-CPU blocks --------------------------------------------------------------------------------------

void* host::alloc_percpu(std::size_t size, std::size_t align) {
    // A power of two shares no bits with the number below it: 8 & 7 is 0, while 12 & 11 is 8 and
    // is refused.
    if (size == 0 || align == 0 || (align & (align - 1)) != 0) {
        fault("__alloc_percpu_gfp: bad size or alignment");
        return nullptr;
    }
    if (!allocation_allowed())
        return nullptr;
    // One block stands for the whole per-CPU area. The size is rounded up to the alignment, so 20
    // bytes aligned to 8 take 24.
    void* block = std::aligned_alloc(align, (size + align - 1) & ~(align - 1));
    std::memset(block, 0, size);
    percpu_.insert(block);
    return block;
}

void host::free_percpu_block(void* block) {
    if (block == nullptr)
        return;
    if (percpu_.erase(block) == 0) {
        fault("free_percpu of a block that is not live");
        return;
    }
    std::free(block);
}

// ---- locks -----------------------------------------------------------------------------------------------

void host::take_rtnl() {
    // Taking the lock twice is recorded as a fault instead of blocking, and the event is logged
    // either way.
    if (rtnl_held_)
        fault("rtnl_lock taken while held");
    rtnl_held_ = true;
    lock_event("rtnl_lock");
}

void host::drop_rtnl() {
    if (!rtnl_held_)
        fault("rtnl_unlock without the lock");
    rtnl_held_ = false;
    lock_event("rtnl_unlock");
}

// The semaphore must be taken before the rtnl lock. An unknown semaphore is reported and changes
// neither the held state nor the event list.
void host::take_semaphore(rw_semaphore* semaphore) {
    if (semaphore != &pernet_ops_rwsem_storage()) {
        fault("down_write of an unknown semaphore");
        return;
    }
    if (pernet_held_)
        fault("pernet_ops_rwsem taken while held");
    if (rtnl_held_)
        fault("pernet_ops_rwsem taken under the link-configuration lock (order)");
    pernet_held_ = true;
    lock_event("down_write pernet_ops_rwsem");
}

void host::drop_semaphore(rw_semaphore* semaphore) {
    if (semaphore != &pernet_ops_rwsem_storage()) {
        fault("up_write of an unknown semaphore");
        return;
    }
    if (!pernet_held_)
        fault("up_write without the semaphore");
    // Release runs in reverse: the rtnl lock has to be dropped before the semaphore.
    if (rtnl_held_)
        fault("pernet_ops_rwsem released before the link-configuration lock (order)");
    pernet_held_ = false;
    lock_event("up_write pernet_ops_rwsem");
}

// ---- random bytes ----------------------------------------------------------------------------------------

void host::random_bytes(void* buffer, std::size_t length) {
    auto* out = static_cast<u8*>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        // Scripted bytes are used up first, one per output byte, and the generator supplies the
        // rest, so a script shorter than the request is allowed.
        if (!random_script_.empty()) {
            out[i] = random_script_.front();
            random_script_.erase(random_script_.begin());
            continue;
        }
        // A xorshift step gives the same sequence for the same starting state. The state must not
        // be zero, since shifts and exclusive-ors would then keep it at zero.
        random_state_ ^= random_state_ << 13;
        random_state_ ^= random_state_ >> 7;
        random_state_ ^= random_state_ << 17;
        out[i] = static_cast<u8>(random_state_ >> 24);
    }
}

}  // namespace host_sim
