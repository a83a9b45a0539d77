// The simulated host catches the rule breaks a module could commit; scenarios rely on this to fail.
// Each case calls the exported services the way module code does, through the host's symbol table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host_sim/host.h"

namespace {

using host_sim::host;
using ::testing::HasSubstr;

// `Service` is the function type taken from the service's declaration, and the address comes from
// the host's symbol table at run time. Nothing ties the string to the type, so both must name the
// same service. The result is null for a name this host does not export, and callers call it at
// once, so a service that only one host has must be checked with `exported_symbol` first.
template <class Service>
Service* service(const char* name) {
    return reinterpret_cast<Service*>(const_cast<void*>(host_sim::exported_symbol(name)));
}

rw_semaphore* pernet() { return &host_sim::pernet_ops_rwsem_storage(); }

// The allocation service takes a setup callback; these cases need a device but none of its
// settings, so it leaves the device untouched.
HOST_CALL void no_setup(net_device*) {}

// `run` is a plain function pointer, so the lambdas in the table cannot capture and get the host
// as a parameter. `fault` is a part of the expected text, not the whole of it.
struct misuse_case {
    const char* what;
    void (*run)(host&);
    const char* fault;
};

// Each case must break its own rule before any other, because only the first recorded fault is
// compared. Some cases end with a lock held or an object still live, which is fine as each gets
// its own host.
const misuse_case misuse_cases[] = {
    {"frame freed twice",
     [](host& h) {
         sk_buff* skb =
             service<decltype(__netdev_alloc_skb)>("__netdev_alloc_skb")(nullptr, 64, host_abi::gfp_atomic_rx);
         // Frees through the host directly, so the service label is free text. The two labels
         // differ to show that the fault names the second free, not the first.
         h.free_frame(skb, "first", host_sim::frame_end::consumed);
         h.free_frame(skb, "second", host_sim::frame_end::consumed);
     },
     "second: frame freed twice"},
    {"per-CPU block freed twice",
     [](host& h) {
         void* block = service<decltype(__alloc_percpu_gfp)>("__alloc_percpu_gfp")(16, 16, host_abi::gfp_kernel);
         service<decltype(free_percpu)>("free_percpu")(block);
         service<decltype(free_percpu)>("free_percpu")(block);
         (void)h;
     },
     "free_percpu of a block that is not live"},
    {"link-configuration lock released without being held",
     [](host&) { service<decltype(rtnl_unlock)>("rtnl_unlock")(); }, "rtnl_unlock without the lock"},
    {"namespace semaphore taken under the link-configuration lock",
     [](host&) {
         // The permitted order is semaphore first, then the link-configuration lock; this takes
         // them the other way round.
         service<decltype(rtnl_lock)>("rtnl_lock")();
         service<decltype(down_write)>("down_write")(pernet());
     },
     "taken under the link-configuration lock"},
    {"namespace semaphore released before the link-configuration lock",
     [](host&) {
         service<decltype(down_write)>("down_write")(pernet());
         service<decltype(rtnl_lock)>("rtnl_lock")();
         // Taking was in the right order here. The break is in the release, which must run in
         // reverse: `rtnl_unlock` first, then `up_write`.
         service<decltype(up_write)>("up_write")(pernet());
     },
     "released before the link-configuration lock"},
    {"device registered without the lock",
     [](host&) {
         net_device* dev = service<decltype(alloc_netdev_mqs)>("alloc_netdev_mqs")(0, "t%d", 1, no_setup, 1, 1);
         service<decltype(register_netdevice)>("register_netdevice")(dev);
     },
     "register_netdevice without the link-configuration lock"},
    {"registered device freed",
     [](host& h) {
         net_device* dev = service<decltype(alloc_netdev_mqs)>("alloc_netdev_mqs")(0, "t%d", 1, no_setup, 1, 1);
         // Registration is done under the lock so that it records no fault of its own and the free
         // stays the first one. On a fresh host the template "t%d" yields "t0", the name the
         // expected text contains.
         h.take_rtnl();
         service<decltype(register_netdevice)>("register_netdevice")(dev);
         h.drop_rtnl();
         service<decltype(free_netdev)>("free_netdev")(dev);
     },
     "free_netdev of registered device t0"},
    {"preemption count lowered below zero", [](host&) { service<decltype(preempt_count_sub)>("preempt_count_sub")(1); },
     "below zero"},
};

TEST(SimulatedHost, RecordsEveryRuleBreak) {
    for (const misuse_case& c : misuse_cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case, destroyed at the end of the pass, keeps faults apart and keeps
        // to one live host at a time.
        host h;
        c.run(h);
        // Must stop here on an empty list, since `front()` on an empty vector is undefined.
        ASSERT_FALSE(h.faults().empty());
        EXPECT_THAT(h.faults().front(), HasSubstr(c.fault));
    }
}

// Where the caller of an allocation stands when it asks.
enum class context { process, spin_lock, interrupts_off, interrupt_handler };

// Carries the allocation mode into the handler; it must be set before the interrupt is raised.
unsigned handler_mode = 0;
// The returned 1 comes back from `raise()`, which lets the test see that the handler really ran.
HOST_CALL int allocating_handler(int, void*) {
    service<decltype(__netdev_alloc_skb)>("__netdev_alloc_skb")(nullptr, 64, handler_mode);
    return 1;
}

TEST(SimulatedHost, AllocationThatMaySleepIsAFaultWhereTheCallerCannotSleep) {
    struct mode_case {
        const char* what;
        unsigned mode;
        context where;
        bool per_cpu;
        const char* fault;  // null: allowed
    };
    constexpr unsigned atomic = host_abi::gfp_atomic_rx, kernel = host_abi::gfp_kernel;
    const mode_case cases[] = {
        {"atomic in a handler", atomic, context::interrupt_handler, false, nullptr},
        {"atomic under a spin lock", atomic, context::spin_lock, false, nullptr},
        {"kernel mode in process context", kernel, context::process, false, nullptr},
        {"per-CPU block, kernel mode in process context", kernel, context::process, true, nullptr},
        {"kernel mode in a handler", kernel, context::interrupt_handler, false,
         "__netdev_alloc_skb: an allocation that may sleep inside an interrupt handler"},
        {"kernel mode with interrupts off", kernel, context::interrupts_off, false,
         "__netdev_alloc_skb: an allocation that may sleep inside a section with interrupts off"},
        {"kernel mode under a spin lock", kernel, context::spin_lock, false,
         "__netdev_alloc_skb: an allocation that may sleep inside a spin lock"},
        {"per-CPU block, kernel mode under a spin lock", kernel, context::spin_lock, true,
         "__alloc_percpu_gfp: an allocation that may sleep inside a spin lock"},
        {"a mode this host does not know", 0, context::process, false, "__netdev_alloc_skb: unknown allocation mode 0"},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.what);
        host h;
        // Must be called while the context under test is in force, since the host judges the mode
        // by the state at the moment of the call.
        auto allocate = [&] {
            if (c.per_cpu)
                service<decltype(__alloc_percpu_gfp)>("__alloc_percpu_gfp")(16, 16, c.mode);
            else
                service<decltype(__netdev_alloc_skb)>("__netdev_alloc_skb")(nullptr, 64, c.mode);
        };
        switch (c.where) {
        case context::process:
            allocate();
            break;
        case context::spin_lock:
            // No real lock is taken: a preemption count of one is what the host reports as "inside
            // a spin lock". The count is lowered again afterwards to stay balanced.
            service<decltype(preempt_count_add)>("preempt_count_add")(1);
            allocate();
            service<decltype(preempt_count_sub)>("preempt_count_sub")(1);
            break;
        case context::interrupts_off:
            h.cpu().set_interrupts_enabled(false);
            allocate();
            h.cpu().set_interrupts_enabled(true);
            break;
        case context::interrupt_handler:
            handler_mode = c.mode;
            h.cpu().irq(5).request(allocating_handler, nullptr);
            EXPECT_EQ(h.cpu().irq(5).raise(), 1);
            break;
        }
        if (c.fault == nullptr) {
            EXPECT_THAT(h.faults(), ::testing::IsEmpty());
        } else {
            // Stricter than the substring check above: exactly one fault, with exactly this text.
            EXPECT_THAT(h.faults(), ::testing::ElementsAre(c.fault));
        }
    }
}

TEST(SimulatedHost, FreedFramesAreBookedAsConsumedOrDroppedByServiceAndReason) {
    using host_sim::frame_end;
    using free_service = void (*)(sk_buff*, int);
    // `reason` is what the service is given and `drop_reason` what the host should book. The
    // latter is compared for dropped frames only, so the 0 in consumed rows is a filler.
    struct free_case {
        const char* service;
        free_service free;
        int reason;
        frame_end end;
        int drop_reason;
        const char* fault;
    };
    constexpr int not_specified = host_abi::drop_reason_not_specified;
    // These adapters give four services with different parameters one signature. The symbol is
    // looked up when an adapter is called, not when the table is built, so the table may list
    // services this host lacks.
    const free_service any_reason = [](sk_buff* skb, int reason) {
        service<decltype(dev_kfree_skb_any_reason)>("dev_kfree_skb_any_reason")(skb, reason);
    };
    const free_service drop = [](sk_buff* skb, int reason) {
        service<decltype(sk_skb_reason_drop)>("sk_skb_reason_drop")(nullptr, skb, reason);
    };
    // The second argument here is a kind of free, not a reason, so a dropped frame is expected
    // under the unspecified reason. The unknown kind 2 is a fault, yet the frame is still freed
    // and booked as dropped.
    const free_service of_kind = [](sk_buff* skb, int kind) {
        service<decltype(__dev_kfree_skb_any)>("__dev_kfree_skb_any")(skb, kind);
    };
    const free_service drop_path = [](sk_buff* skb, int reason) {
        service<decltype(kfree_skb_reason)>("kfree_skb_reason")(skb, reason);
    };
    const free_case cases[] = {
        // x86-64 host: one list of reasons for both services.
        {"dev_kfree_skb_any_reason", any_reason, host_abi::drop_reason_consumed, frame_end::consumed, 0, nullptr},
        {"dev_kfree_skb_any_reason", any_reason, not_specified, frame_end::dropped, not_specified, nullptr},
        {"sk_skb_reason_drop", drop, not_specified, frame_end::dropped, not_specified, nullptr},
        {"sk_skb_reason_drop", drop, host_abi::drop_reason_consumed, frame_end::consumed, 0, nullptr},
        // i386 host: a kind of free, or the drop path.
        {"__dev_kfree_skb_any", of_kind, host_abi::free_kind_consumed, frame_end::consumed, 0, nullptr},
        {"__dev_kfree_skb_any", of_kind, host_abi::free_kind_dropped, frame_end::dropped, not_specified, nullptr},
        {"__dev_kfree_skb_any", of_kind, 2, frame_end::dropped, not_specified,
         "__dev_kfree_skb_any: unknown kind of free 2"},
        {"kfree_skb_reason", drop_path, not_specified, frame_end::dropped, not_specified, nullptr},
    };
    // Counts the cases that were not skipped; without the check at the end, a host that exported
    // none of these services would pass with nothing tested.
    int run = 0;
    for (const free_case& c : cases) {
        if (host_sim::exported_symbol(c.service) == nullptr)
            continue;
        SCOPED_TRACE(testing::Message() << c.service << " " << c.reason);
        ++run;
        host h;
        c.free(service<decltype(__netdev_alloc_skb)>("__netdev_alloc_skb")(nullptr, 64, host_abi::gfp_atomic_rx),
               c.reason);
        ASSERT_EQ(h.freed_frames().size(), 1u);
        EXPECT_EQ(h.freed_frames()[0].service, c.service);
        EXPECT_EQ(h.freed_frames()[0].end, c.end);
        if (c.end == frame_end::dropped) {
            EXPECT_EQ(h.freed_frames()[0].drop_reason, c.drop_reason);
        }
        EXPECT_EQ(h.live_frames(), 0u);
        if (c.fault == nullptr) {
            EXPECT_THAT(h.faults(), ::testing::IsEmpty());
        } else {
            EXPECT_THAT(h.faults(), ::testing::ElementsAre(c.fault));
        }
    }
    EXPECT_EQ(run, 4) << "four cases for each host";
}

TEST(SimulatedHost, ExportsOnlyWhatThisHostHas) {
    struct export_case {
        const char* name;
        bool on_x86_64;
        bool on_i386;
    };
    // The last two names are absent from both hosts, so the lookup has to return null rather than
    // something for every name.
    const export_case cases[] = {
        {"alloc_netdev_mqs", true, true},
        {"sk_skb_reason_drop", true, false},
        {"dev_kfree_skb_any_reason", true, false},
        {"dev_addr_mod", true, false},
        {"kfree_skb_reason", false, true},
        {"__dev_kfree_skb_any", false, true},
        {"strlcpy", false, true},
        {"memcpy", false, false},
        {"module_layout", false, false},
    };
    for (const export_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host_sim::exported_symbol(c.name) != nullptr, host_abi::host_is_x86_64 ? c.on_x86_64 : c.on_i386);
    }
}

TEST(SimulatedHost, PreemptionPointSchedulesOnlyAtCountZeroWithAPendingReschedule) {
    host h;
    auto add = service<decltype(preempt_count_add)>("preempt_count_add");
    auto sub = service<decltype(preempt_count_sub)>("preempt_count_sub");
    auto point = service<decltype(__SCT__preempt_schedule)>("__SCT__preempt_schedule");
    // Trace: the count goes 1, 2, 1, and the first point does nothing as it is not zero. At 0 the
    // second point preempts once and uses up the pending request, so the third leaves the total at
    // 1.
    h.need_resched = true;
    add(1);
    add(1);
    sub(1);
    point();
    EXPECT_EQ(h.preemptions, 0) << "still inside the outer section";
    sub(1);
    point();
    EXPECT_EQ(h.preemptions, 1);
    point();
    EXPECT_EQ(h.preemptions, 1) << "nothing pending any more";
    EXPECT_THAT(h.faults(), ::testing::IsEmpty());
}

TEST(SimulatedHost, CrcAndBitReversalAreTheReflectedForms) {
    host h;
    // The array holds ten bytes with its terminating null; the length 9 passed below leaves that
    // out of the checksum.
    const unsigned char text[] = "123456789";
    // CRC-32 of "123456789" is 0xCBF43926 with the initial and final inversions the caller adds.
    EXPECT_EQ(~service<decltype(crc32_le)>("crc32_le")(~0u, text, 9), 0xCBF43926u);
    // This export is a data table, not a function, so it is cast here instead of going through
    // `service`.
    const auto* rev = static_cast<const host_abi::u8*>(host_sim::exported_symbol("byte_rev_table"));
    EXPECT_EQ(rev[0x01], 0x80);
    EXPECT_EQ(rev[0x0F], 0xF0);
    // 0xA0 is 1010 0000 in binary; read backwards that is 0000 0101, or 0x05.
    EXPECT_EQ(rev[0xA0], 0x05);
}

}  // namespace
