/*
 * Checks a wait that ends on a key press or a timeout, whichever the firmware reports first. The
 * stub creates and arms a timer event, waits on the console's key event and the timer together,
 * then reads the key or returns EFI_TIMEOUT. One test runs both outcomes and inspects the event
 * list and the timer; the other breaks one step at a time and checks that the timer is still
 * closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-stub/key_wait.h"
#include "tests/efi/support/stub_side.h"

namespace {

using KeyWait = both_widths;

TEST_P(KeyWait, TimerOfTenTimesTheMicrosecondsRacesTheKey) {
    for (bool key_pressed : {false, true}) {
        SCOPED_TRACE(key_pressed ? "key" : "timeout");
        fake_firmware fw(GetParam());
        std::vector<u64> listed;
        u64 key_event = fw.low_alloc(16);
        fw.write(fw.con_in, EFI_MEMBER(wait_for_key), key_event);
        fw.set(fw.boot_services, EFI_MEMBER(wait_for_event), [&](u64 count, void* list, u64* index) -> efi_status {
            for (u64 i = 0; i < count; ++i) {
                u64 e = 0;
                // List entries are as wide as the firmware's word. Under 32-bit firmware just four
                // bytes are copied, and the upper half of e stays 0 from its initialisation.
                std::memcpy(&e, static_cast<u8*>(list) + i * fw.word_size(), fw.word_size());
                listed.push_back(e);
            }
            *index = key_pressed ? 0 : 1;
            return EFI_SUCCESS;
        });
        fw.set(fw.con_in, EFI_MEMBER(read_key_stroke), [](void*, efi_input_key* key) -> efi_status {
            *key = {0, u'y'};
            return EFI_SUCCESS;
        });
        efi_input_key key{};
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] {
            // The key lies on the stub's stack during the call and is copied out before the lambda
            // ends.
            efi_input_key on_stack{};
            status = wait_key_or_timeout(10000000, &on_stack);
            key = on_stack;
        });
        EXPECT_EQ(status, key_pressed ? EFI_SUCCESS : EFI_TIMEOUT);
        // After a timeout the key must still be zero: the fake would have supplied y if it had
        // been read.
        EXPECT_EQ(key.unicode_char, key_pressed ? u'y' : 0);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0], key_event);
        const auto& timer = fw.events.at(listed[1]);
        EXPECT_EQ(timer.type, 0x80000000u);
        EXPECT_EQ(timer.timer_type, 2u);
        // Timer periods count units of 100 ns, so 10,000,000 microseconds, or 10 s, become
        // 100,000,000.
        EXPECT_EQ(timer.trigger_time, 100000000u);
        EXPECT_TRUE(timer.closed);
    }
}

TEST_P(KeyWait, FailuresReturnTheirStatusAndCloseTheTimer) {
    struct {
        const char* what;
        void (*arrange)(fake_firmware&);
        efi_status status;
    } cases[] = {
        {"no console input", [](fake_firmware& fw) { fw.write(fw.system_table, EFI_MEMBER(con_in), 0); },
         EFI_UNSUPPORTED},
        {"no timer event",
         [](fake_firmware& fw) {
             fw.set(fw.boot_services, EFI_MEMBER(create_event),
                    [](u32, u64, void*, void*, efi_event*) -> efi_status { return EFI_OUT_OF_RESOURCES; });
         },
         EFI_OUT_OF_RESOURCES},
        {"timer not armed",
         [](fake_firmware& fw) {
             fw.set(fw.boot_services, EFI_MEMBER(set_timer),
                    [](efi_event, u32, efi_u64) -> efi_status { return EFI_DEVICE_ERROR; });
         },
         EFI_DEVICE_ERROR},
        {"wait fails",
         [](fake_firmware& fw) {
             fw.set(fw.boot_services, EFI_MEMBER(wait_for_event),
                    [](u64, void*, u64*) -> efi_status { return EFI_INVALID_PARAMETER; });
         },
         EFI_INVALID_PARAMETER},
        {"key read fails",
         [](fake_firmware& fw) {
             // Index 0 reports a key, but read_key_stroke is not replaced in this case, so
             // EFI_NOT_READY is the fake's own answer.
             fw.set(fw.boot_services, EFI_MEMBER(wait_for_event), [](u64, void*, u64* index) -> efi_status {
                 *index = 0;
                 return EFI_SUCCESS;
             });
         },
         EFI_NOT_READY},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        c.arrange(fw);
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] {
            efi_input_key key{};
            status = wait_key_or_timeout(1000, &key);
        });
        EXPECT_EQ(status, c.status);
        // The type test picks out the timer, whose type is not 0. Where create_event was refused
        // there is no timer to check.
        for (auto& [address, e] : fw.events)
            if (e.type != 0) {
                EXPECT_TRUE(e.closed);
            }
        EXPECT_TRUE(fw.ledger_faults.empty());
    }
}

INSTANTIATE_FOR_BOTH_WIDTHS(KeyWait);

}  // namespace
