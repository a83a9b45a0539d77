/*
 * Checks how the stub derives the Secure Boot state from firmware variables, when it keeps a state
 * that was handed to it, and when it asks the firmware to overwrite memory on reset. Each case
 * gets a fresh fake firmware, sets up variables or replaces the read service, and runs one
 * function on the stub side. It then compares the state returned, the console text or the
 * variables left in the fake.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/firmware_variables.h"
#include "tests/efi/support/stub_side.h"

namespace {

using FirmwareVariables = both_widths;

// Lies outside the values a variable's byte can have, so 0 remains usable as real content.
constexpr int ABSENT = -1;

// State 1 is unreadable, 2 disabled and 3 enabled. SecureBoot has to be one byte and not 0, then
// SetupMode must not be 1, and last MokSBStateRT can still turn the state to disabled. It does so
// only when it is volatile: attributes 6 lack the non-volatile bit 0, while 7 has it, and that
// value is ignored.
TEST_P(FirmwareVariables, SecureBootStateFromTheThreeVariables) {
    const char* enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    struct {
        const char* what;
        std::vector<u8> secure;  // empty: absent
        int setup, mok;
        u32 mok_attributes;
        u8 state;
        const char* message;
        int reads;  // of SecureBoot, SetupMode and MokSBStateRT, in this order
    } cases[] = {
        {"no SecureBoot", {}, 1, 1, 0, 2, "", 1},
        {"SecureBoot of two bytes",
         {1, 0},
         ABSENT,
         ABSENT,
         0,
         1,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n",
         1},
        {"SecureBoot 0", {0}, ABSENT, ABSENT, 0, 2, "", 2},
        {"setup mode", {1}, 1, ABSENT, 0, 2, "", 2},
        {"enforced, nothing else", {1}, ABSENT, ABSENT, 0, 3, enabled, 3},
        {"user mode, shim off (volatile)", {1}, 0, 1, 6, 2, "", 3},
        {"user mode, shim value non-volatile", {1}, 0, 1, 7, 3, enabled, 3},
        {"user mode, shim on", {1}, 0, 0, 6, 3, enabled, 3},
    };
    const std::vector<std::u16string> order = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        if (!c.secure.empty())
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, c.secure);
        if (c.setup != ABSENT)
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {u8(c.setup)});
        if (c.mok != ABSENT)
            fw.set_variable(u"MokSBStateRT", SHIM_VENDOR_GUID, c.mok_attributes, {u8(c.mok)});
        u8 state = 0;
        on_stub_side(fw, [&] { state = query_secure_boot(); });
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(fw.console_ascii(), c.message);
        // Comparing a prefix of the order checks that the query stops as soon as the answer is
        // settled. In setup mode, for example, two variables are read and MokSBStateRT is not.
        EXPECT_EQ(fw.variable_reads, std::vector<std::u16string>(order.begin(), order.begin() + c.reads));
    }
}

TEST_P(FirmwareVariables, UnreadableSecureBootOtherThanMissingIsReported) {
    fake_firmware fw(GetParam());
    // Replaces the read service so that it fails with something other than EFI_NOT_FOUND, which
    // would count as disabled and print nothing.
    fw.set(fw.runtime_services, EFI_MEMBER(get_variable),
           [](const efi_char16*, const efi_guid*, u32*, u64*, void*) -> efi_status { return EFI_DEVICE_ERROR; });
    u8 state = 0;
    on_stub_side(fw, [&] { state = query_secure_boot(); });
    EXPECT_EQ(state, SECURE_BOOT_UNREADABLE);
    EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
}

// The firmware here enforces Secure Boot, so a state it is asked for is SECURE_BOOT_ENABLED, announced.
TEST_P(FirmwareVariables, OnlyTheDefinedStatesOfTheRecordAreKept) {
    const char* asked = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    struct {
        u8 arrived, state;
        const char* message;
    } cases[] = {
        {SECURE_BOOT_UNSET, SECURE_BOOT_ENABLED, asked},
        {SECURE_BOOT_UNREADABLE, SECURE_BOOT_UNREADABLE, ""},
        {SECURE_BOOT_DISABLED, SECURE_BOOT_DISABLED, ""},
        {SECURE_BOOT_ENABLED, SECURE_BOOT_ENABLED, ""},
        {SECURE_BOOT_ENABLED + 1, SECURE_BOOT_ENABLED, asked},
        {0x80, SECURE_BOOT_ENABLED, asked},
        {0xff, SECURE_BOOT_ENABLED, asked},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.arrived));
        fake_firmware fw(GetParam());
        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
        u8 state = 0;
        on_stub_side(fw, [&] { state = settle_secure_boot_state(c.arrived); });
        EXPECT_EQ(state, c.state);
        // For SECURE_BOOT_ENABLED a kept state and a fresh query give the same value, and only the
        // empty console shows that no query was made.
        EXPECT_EQ(fw.console_ascii(), c.message);
    }
}

// A write shows in two ways, as the data changes from 0 to 1 and the attributes from 3 to 7. If
// the probe fails for whatever reason, an existing variable must stay as it was and a missing one
// must not be created.
TEST_P(FirmwareVariables, MemoryOverwriteIsRequestedOnlyWhereTheVariableWasFound) {
    struct {
        const char* what;
        efi_status probe;  // 0: the fake's own answer
        bool exists;
        bool written;
    } cases[] = {
        {"no variable", 0, false, false},
        {"variable present", 0, true, true},
        {"probe fails", EFI_DEVICE_ERROR, true, false},
        {"probe refused", EFI_SECURITY_VIOLATION, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        if (c.exists)
            fw.set_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 3, {0});
        // Only reading is replaced. Writing still goes to the fake, so a request made in spite of
        // the failed probe would show up in its variables.
        if (c.probe)
            fw.set(fw.runtime_services, EFI_MEMBER(get_variable),
                   [&](const efi_char16*, const efi_guid*, u32*, u64*, void*) -> efi_status { return c.probe; });
        on_stub_side(fw, [&] { request_memory_overwrite(); });
        // Variables are keyed by name and GUID together, so a write under another GUID would not
        // be found here.
        auto it = fw.variables.find({u"MemoryOverwriteRequestControl", guid_key(MEMORY_ONLY_RESET_CONTROL_GUID)});
        if (c.written) {
            ASSERT_NE(it, fw.variables.end());
            EXPECT_EQ(it->second.attributes, 7u);
            EXPECT_EQ(it->second.data, std::vector<u8>{1});
        } else if (c.exists) {
            EXPECT_EQ(it->second.data, std::vector<u8>{0}) << "left as it was";
        } else {
            EXPECT_EQ(it, fw.variables.end());
        }
    }
}

INSTANTIATE_FOR_BOTH_WIDTHS(FirmwareVariables);

}  // namespace
