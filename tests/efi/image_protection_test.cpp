/*
 * Checks which changes of memory attributes remap_image_protection asks the firmware for, in which
 * order, and what it prints when one is refused. The fake protocol writes each request into a list
 * of strings and answers with statuses that a test sets beforehand; comparing the whole list
 * catches extra, missing or reordered requests. Without the protocol in the firmware, the call has
 * to stay silent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/image_protection.h"
#include "efi-stub/stub_console.h"
#include "tests/efi/support/stub_side.h"

namespace {

// A memory-attribute protocol that logs each operation as "get|set|clear base length attributes". Setting
// EFI_MEMORY_XP answers set_xp, setting anything else set.
struct attribute_protocol {
    std::vector<std::string> calls;
    u64 current = 0;
    efi_status get = EFI_SUCCESS, set = EFI_SUCCESS, clear = EFI_SUCCESS, set_xp = EFI_SUCCESS;

    // The handlers keep a pointer to this object, so it must stay in place while the firmware may
    // call them; log is captured by copy because the local ends with the constructor.
    explicit attribute_protocol(fake_firmware& fw) {
        auto p = fw.new_record<efi_memory_attribute>();
        auto log = [this](const char* op, efi_u64 base, efi_u64 length, u64 attributes) {
            char line[96];
            snprintf(line, sizeof line, "%s %lx %lx %lx", op, base.value, length.value, attributes);
            calls.push_back(line);
        };
        fw.set(p, EFI_MEMBER(get_memory_attributes), [=, this](void*, efi_u64 b, efi_u64 l, efi_u64* a) {
            log("get", b, l, 0);
            a->value = current;
            return get;
        });
        fw.set(p, EFI_MEMBER(set_memory_attributes), [=, this](void*, efi_u64 b, efi_u64 l, efi_u64 a) {
            log("set", b, l, a.value);
            // Separate answers let the read-only step succeed while making the data non-executable
            // fails, though both go through the same service.
            return a.value == EFI_MEMORY_XP ? set_xp : set;
        });
        fw.set(p, EFI_MEMBER(clear_memory_attributes), [=, this](void*, efi_u64 b, efi_u64 l, efi_u64 a) {
            log("clear", b, l, a.value);
            return clear;
        });
        fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, p.address);
    }
};

using ImageProtection = both_widths;

// 0x20000 is read-only and 0x4000 non-executable. With 0x3000 bytes of code in a 0x5000 allocation
// at 0x200000, the data is the 0x2000 bytes from 0x203000. The attributes read decide the step
// after read-only: if non-executable is already set, it is cleared on the code; if not, it is set
// on the data. Code of 0x9000 is cut to 0x5000, so no data is left and that step is dropped. A
// refusal ends the sequence with one warning.
TEST_P(ImageProtection, CodeReadOnlyAndExecutableTheRestNot) {
    const efi_status E = EFI_DEVICE_ERROR;
    struct {
        const char* what;
        u64 current;
        u64 code;
        efi_status get, set, clear;
        std::vector<std::string> calls;
        const char* message;
        // Placed last and given a default so that only the row that needs it has to name it.
        efi_status set_xp = EFI_SUCCESS;
    } cases[] = {
        {"not executable yet: code made executable",
         0x4000,
         0x3000,
         0,
         0,
         0,
         {"get 200000 5000 0", "set 200000 3000 20000", "clear 200000 3000 4000"},
         ""},
        {"executable: data made non-executable",
         0,
         0x3000,
         0,
         0,
         0,
         {"get 200000 5000 0", "set 200000 3000 20000", "set 203000 2000 4000"},
         ""},
        {"code larger than the allocation: no wrapped length",
         0,
         0x9000,
         0,
         0,
         0,
         {"get 200000 5000 0", "set 200000 5000 20000"},
         ""},
        {"attributes unreadable",
         0,
         0x3000,
         E,
         0,
         0,
         {"get 200000 5000 0"},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000007\r\n"},
        {"read-only refused",
         0,
         0x3000,
         0,
         E,
         0,
         {"get 200000 5000 0", "set 200000 3000 20000"},
         "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {"clearing refused",
         0x4000,
         0x3000,
         0,
         0,
         E,
         {"get 200000 5000 0", "set 200000 3000 20000", "clear 200000 3000 4000"},
         "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        {"data refused non-executable",
         0,
         0x3000,
         0,
         0,
         0,
         {"get 200000 5000 0", "set 200000 3000 20000", "set 203000 2000 4000"},
         "EFI stub: WARNING: Failed to remap data region non-executable\r\n",
         E},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        attribute_protocol p(fw);
        p.current = c.current;
        p.get = c.get;
        p.set = c.set;
        p.clear = c.clear;
        p.set_xp = c.set_xp;
        on_stub_side(fw, [&] { remap_image_protection(0x200000, 0x5000, c.code); });
        EXPECT_EQ(p.calls, c.calls);
        EXPECT_EQ(fw.console_ascii(), c.message);
    }
}

TEST_P(ImageProtection, NothingWithoutTheProtocol) {
    fake_firmware fw(GetParam());
    on_stub_side(fw, [&] { remap_image_protection(0x200000, 0x5000, 0x3000); });
    EXPECT_EQ(fw.console_ascii(), "");
}

INSTANTIATE_FOR_BOTH_WIDTHS(ImageProtection);

}  // namespace
