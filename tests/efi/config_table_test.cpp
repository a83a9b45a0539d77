/*
 * Checks the lookup of a configuration table by GUID against a fake firmware, at both pointer
 * widths where the case applies to both. Each test installs pairs of GUID and address in the fake,
 * then searches for a GUID through a helper that runs the search on the stub side and hands back
 * the address found, or null. Together the cases pin down the entry stride, the full GUID
 * comparison, the search order and the widths of addresses and of the entry count.
 */
#include <gtest/gtest.h>

#include "efi-stub/config_table.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/kernel_tables.h"
#include "tests/efi/support/stub_side.h"

namespace {

using ConfigTable = both_widths;

void* lookup(const fake_firmware& fw, const efi_guid& guid) {
    void* result = nullptr;
    on_stub_side(fw, [&] { result = find_config_table(guid); });
    return result;
}

TEST_P(ConfigTable, NoEntriesGiveNull) {
    fake_firmware fw(GetParam());
    EXPECT_EQ(lookup(fw, DXE_SERVICES_TABLE_GUID), nullptr);
}

TEST_P(ConfigTable, FindsEachEntryAtTheFirmwaresStride) {
    fake_firmware fw(GetParam());
    fw.install_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x1000);
    fw.install_config_table(DXE_SERVICES_TABLE_GUID, 0x2000);
    fw.install_config_table(RANDOM_SEED_TABLE_GUID, 0x3000);
    EXPECT_EQ(lookup(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID), reinterpret_cast<void*>(0x1000));
    EXPECT_EQ(lookup(fw, DXE_SERVICES_TABLE_GUID), reinterpret_cast<void*>(0x2000));
    EXPECT_EQ(lookup(fw, RANDOM_SEED_TABLE_GUID), reinterpret_cast<void*>(0x3000));
    EXPECT_EQ(lookup(fw, EVENT_LOG_TABLE_GUID), nullptr);
}

TEST_P(ConfigTable, GuidDifferingOnlyInItsLastByteDoesNotMatch) {
    fake_firmware fw(GetParam());
    efi_guid near = DXE_SERVICES_TABLE_GUID;
    // Flips one bit of the sixteenth byte, so a comparison that stopped any earlier would report a
    // match.
    near.data4[7] ^= 1;
    fw.install_config_table(near, 0x2000);
    EXPECT_EQ(lookup(fw, DXE_SERVICES_TABLE_GUID), nullptr);
}

TEST_P(ConfigTable, FirstOfTwoEqualEntriesWins) {
    fake_firmware fw(GetParam());
    fw.install_config_table(RANDOM_SEED_TABLE_GUID, 0x3000);
    // The fake keeps one entry per GUID, so a duplicate is written into the array by hand.
    fw.install_config_table(EVENT_LOG_TABLE_GUID, 0x4000);
    u64 array = firmware_read(fw.system_table, EFI_MEMBER(configuration_table));
    // A 16-byte GUID plus an 8-byte or 4-byte pointer, so array + stride is the GUID of the second
    // entry.
    u64 stride = fw.is_64bit() ? 24 : 20;
    std::memcpy(reinterpret_cast<void*>(array + stride), &RANDOM_SEED_TABLE_GUID, sizeof(efi_guid));
    EXPECT_EQ(lookup(fw, RANDOM_SEED_TABLE_GUID), reinterpret_cast<void*>(0x3000));
}

// Sign extension would turn 0x80001000 into 0xFFFFFFFF80001000, which is why an address above 2
// GiB is used.
TEST(ConfigTableIa32, VendorTableWithBitThirtyOneIsZeroExtended) {
    fake_firmware fw(firmware_width::ia32);
    fw.install_config_table(DXE_SERVICES_TABLE_GUID, 0x80001000);
    EXPECT_EQ(reinterpret_cast<u64>(lookup(fw, DXE_SERVICES_TABLE_GUID)), 0x80001000u);
}

TEST(ConfigTableX64, CountIsTakenAsThirtyTwoBits) {
    // A 64-bit firmware table whose count has bits above 31 set: only the low 32 bits count.
    fake_firmware fw;
    fw.install_config_table(DXE_SERVICES_TABLE_GUID, 0x2000);
    fw.write(fw.system_table, EFI_MEMBER(number_of_table_entries), 0x1'00000000 | 1);
    EXPECT_EQ(lookup(fw, DXE_SERVICES_TABLE_GUID), reinterpret_cast<void*>(0x2000));
    // The entry is still in the array, but the low half of the count is now 0.
    fw.write(fw.system_table, EFI_MEMBER(number_of_table_entries), 0x1'00000000);
    EXPECT_EQ(lookup(fw, DXE_SERVICES_TABLE_GUID), nullptr);
}

INSTANTIATE_FOR_BOTH_WIDTHS(ConfigTable);

}  // namespace
