// The simulated host catches the rule breaks a module could commit; scenarios rely on this to fail.
// Each case calls the exported services the way module code does, through the host's symbol table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host_sim/host.h"

namespace {

using host_sim::host;
using ::testing::HasSubstr;

template <class Service>
Service* service(const char* name) {
    return reinterpret_cast<Service*>(const_cast<void*>(host_sim::exported_symbol(name)));
}

rw_semaphore* pernet() { return &host_sim::pernet_ops_rwsem_storage(); }

HOST_CALL void no_setup(net_device*) {}

struct misuse_case {
    const char* what;
    void (*run)(host&);
    const char* fault;
};

const misuse_case misuse_cases[] = {
    {"frame freed twice",
     [](host& h) {
         sk_buff* skb = service<decltype(__netdev_alloc_skb)>("__netdev_alloc_skb")(nullptr, 64, 0);
         h.free_frame(skb, "first");
         h.free_frame(skb, "second");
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
         service<decltype(rtnl_lock)>("rtnl_lock")();
         service<decltype(down_write)>("down_write")(pernet());
     },
     "taken under the link-configuration lock"},
    {"namespace semaphore released before the link-configuration lock",
     [](host&) {
         service<decltype(down_write)>("down_write")(pernet());
         service<decltype(rtnl_lock)>("rtnl_lock")();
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
        host h;
        c.run(h);
        ASSERT_FALSE(h.faults().empty());
        EXPECT_THAT(h.faults().front(), HasSubstr(c.fault));
    }
}

TEST(SimulatedHost, ExportsOnlyWhatThisHostHas) {
    struct export_case {
        const char* name;
        bool on_x86_64;
        bool on_i386;
    };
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
    const unsigned char text[] = "123456789";
    // CRC-32 of "123456789" is 0xCBF43926 with the initial and final inversions the caller adds.
    EXPECT_EQ(~service<decltype(crc32_le)>("crc32_le")(~0u, text, 9), 0xCBF43926u);
    const auto* rev = static_cast<const host_abi::u8*>(host_sim::exported_symbol("byte_rev_table"));
    EXPECT_EQ(rev[0x01], 0x80);
    EXPECT_EQ(rev[0x0F], 0xF0);
    EXPECT_EQ(rev[0xA0], 0x05);
}

}  // namespace
