/*
 * Checks the boot-time search for the ACPI root pointer (RSDP) against simulated physical memory
 * and a captured console. The expected order is the loader's own address, then the EFI
 * configuration table (a kexec node's before the firmware's), then a scan of the EBDA and the BIOS
 * area. A test first fills the boot parameters and memory through the fixture's helpers, then
 * calls the search, which finds those parameters through the global active_boot_params. The
 * address and the printed text together show which path was taken, and a fatal stop surfaces as a
 * boot_halted exception.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/bios_data_area.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/firmware_tables.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/halt_catcher.h"
#include "tests/legacy/console_capture.h"

namespace {

// These four addresses are 4 KiB apart and share the 0x4000-byte region that the fixture backs, so
// moving one means checking that range as well.
constexpr std::uint64_t SYSTEM_TABLE = 0x7f000000;
constexpr std::uint64_t CONFIG_TABLE = 0x7f001000;
constexpr std::uint64_t KEXEC_TABLE = 0x7f002000;
constexpr std::uint64_t SETUP_NODE = 0x7f003000;

// An RSDP with a correct first checksum; the extended checksum is right only when asked.
std::array<std::uint8_t, 36> make_rsdp(std::uint8_t revision, bool extended_checksum_good) {
    std::array<std::uint8_t, 36> r{};
    std::memcpy(r.data(), "RSD PTR ", 8);
    std::memcpy(r.data() + 9, "ORVEK ", 6);
    r[15] = revision;
    r[16] = 0x34;  // RSDT address
    r[20] = 36;    // length
    std::uint8_t sum = 0;
    for (int i = 0; i < 20; ++i)
        sum = static_cast<std::uint8_t>(sum + r[i]);
    // Byte 8 is still zero while the first 20 bytes are summed, so storing the negated sum makes
    // them add up to 0 modulo 256. This must come before the second sum, which covers byte 8 too.
    r[8] = static_cast<std::uint8_t>(-sum);
    sum = 0;
    for (int i = 0; i < 36; ++i)
        sum = static_cast<std::uint8_t>(sum + r[i]);
    // For a bad extended checksum the 36 bytes add up to 1 instead of 0, while the first 20 still
    // add up to 0, so the two checks can be tested apart.
    r[32] = static_cast<std::uint8_t>(-sum + (extended_checksum_good ? 0 : 1));
    return r;
}

// Low memory (BIOS data area to the end of the BIOS area and a little beyond) and a firmware region, all
// zero; the console mirrored to a recording serial port.
class RsdpSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        // The backing goes past 1 MiB because an RSDP at the last candidate, 0xffff0, has 36 bytes
        // and ends at 0x100014.
        memory_.back(0, 0x110000);
        memory_.back(SYSTEM_TABLE, 0x4000);
        bp_ = {};
        // The code under test reads its parameters through this global, which borrows the
        // fixture's member; TearDown clears it so that it does not outlive the fixture.
        active_boot_params = &bp_;
    }
    void TearDown() override { active_boot_params = nullptr; }

    std::string printed() const { return console_.printed(); }
    void place_rsdp(std::uint64_t at, std::uint8_t revision = 0, bool extended_good = true) {
        auto r = make_rsdp(revision, extended_good);
        memory_.write(at, r.data(), r.size());
    }
    // The value is a real-mode segment, so the area starts at 16 times it: 0x9fc0 means 0x9fc00.
    void set_ebda_segment(std::uint16_t segment) { memory_.put<std::uint16_t>(BDA_EBDA_SEGMENT, segment); }

    // Copies exactly four signature bytes, without a NUL, and splits the address into halves:
    // 0xffff800000000000 gives a low half of 0 and a high half of 0xffff8000.
    void uefi(const char* signature, std::uint64_t system_table = SYSTEM_TABLE) {
        std::memcpy(bp_.efi_boot_block.loader_signature, signature, 4);
        bp_.efi_boot_block.system_table_lo = static_cast<std::uint32_t>(system_table);
        bp_.efi_boot_block.system_table_hi = static_cast<std::uint32_t>(system_table >> 32);
    }
    // A 64-bit system table whose configuration table lists (guid, table) pairs.
    void config_x64(const std::vector<std::pair<efi_guid, std::uint64_t>>& entries, std::uint64_t at = CONFIG_TABLE,
                    bool point_system_table_at_it = true) {
        // When this is false the system table keeps its earlier pointer, so the new list can be
        // reached only by another route such as a kexec node. The count below is rewritten either
        // way, so two lists set up in one test share the count of the later call.
        if (point_system_table_at_it)
            memory_.put<std::uint64_t>(SYSTEM_TABLE + EFI_SYSTEM_TABLE_X64_CONFIG_TABLE, at);
        // The count's upper half must be ignored.
        memory_.put<std::uint64_t>(SYSTEM_TABLE + EFI_SYSTEM_TABLE_X64_TABLE_COUNT, 0xdead00000000 | entries.size());
        // An entry takes 24 bytes, a 16-byte GUID and a 64-bit address; the 32-bit form below
        // takes 20.
        for (std::size_t i = 0; i < entries.size(); ++i)
            memory_.put(at + i * 24, efi_config_entry_x64{entries[i].first, entries[i].second});
    }
    void config_ia32(const std::vector<std::pair<efi_guid, std::uint32_t>>& entries) {
        memory_.put<std::uint32_t>(SYSTEM_TABLE + EFI_SYSTEM_TABLE_IA32_CONFIG_TABLE, CONFIG_TABLE);
        memory_.put<std::uint32_t>(SYSTEM_TABLE + EFI_SYSTEM_TABLE_IA32_TABLE_COUNT,
                                   static_cast<std::uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i)
            memory_.put(CONFIG_TABLE + i * 20, efi_config_entry_ia32{entries[i].first, entries[i].second});
    }
    // Makes a chain of one node, its next pointer being 0. The payload follows the 16-byte header,
    // and the table address is written whatever length is claimed, so a short length alone must
    // make the search ignore it.
    void kexec_node(std::uint32_t length, std::uint64_t table) {
        bp_.hdr.setup_data_head = SETUP_NODE;
        memory_.put(SETUP_NODE, setup_data{0, SETUP_KIND_EFI_KEXEC, length});
        memory_.put<std::uint64_t>(SETUP_NODE + 16 + EFI_KEXEC_CONFIG_TABLE_OFFSET, table);
    }

    fake_phys_mem memory_;
    console_capture console_;
    boot_params bp_;
};

// A GUID that matches neither ACPI one, for entries the lookup has to step over.
const efi_guid OTHER_GUID = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(RsdpLoaderValue, IsReturnedWithoutReadingMemoryOrPrinting) {
    fake_phys_mem nothing_backed;  // any physical read would throw
    console_capture console;
    boot_params bp{};
    bp.rsdp_address = 0xf0000;
    active_boot_params = &bp;
    EXPECT_EQ(find_rsdp_address(), 0xf0000u);
    EXPECT_EQ(console.printed(), "");
    // No fixture cleans up here, so the pointer to the local parameters is cleared by hand before
    // they go out of scope.
    active_boot_params = nullptr;
}

struct bios_case {
    const char* name;
    std::uint16_t ebda_segment;
    std::vector<std::uint64_t> rsdps;          // valid revision-0 RSDPs placed here
    std::vector<std::uint64_t> extended_bad;   // revision-2 RSDPs with a wrong extended checksum
    std::vector<std::uint64_t> revision0_bad;  // revision-0 RSDPs with a wrong extended checksum
    // 0 stands for no RSDP found.
    std::uint64_t found;
};

// GoogleTest picks this up by argument-dependent lookup and shows the case's name in its output
// instead of a dump of the structure.
void PrintTo(const bios_case& c, std::ostream* os) { *os << c.name; }

class BiosScan : public RsdpSearch, public ::testing::WithParamInterface<bios_case> {};

TEST_P(BiosScan, FindsTheFirstValidRsdp) {
    const bios_case& c = GetParam();
    set_ebda_segment(c.ebda_segment);
    for (auto at : c.rsdps)
        place_rsdp(at);
    for (auto at : c.extended_bad)
        place_rsdp(at, 2, false);
    for (auto at : c.revision0_bad)
        place_rsdp(at, 0, false);
    // An RSDP placed over the BIOS data area would change the segment the case is about.
    ASSERT_EQ(memory_.get<std::uint16_t>(BDA_EBDA_SEGMENT), c.ebda_segment);
    EXPECT_EQ(find_rsdp_address(), c.found);
    // The boot parameters are all zero here, so no EFI signature matches and the message comes
    // before the scan's result.
    EXPECT_EQ(printed(), "No EFI environment detected.\n");
}

// The cases pin the edges of the scan. Segment 0x9fc0 gives a 1 KiB window from 0x9fc00 to
// 0xa0000, whose last 16-byte step is 0x9fff0; with 0x9f00 the window ends at 0x9f400, so an RSDP
// there is passed over. Segment 0x40 is refused although 0x410 would lie in its window, while 0x41
// starts exactly at 0x410. The misaligned case sits 8 bytes off a 16-byte step.
INSTANTIATE_TEST_SUITE_P(
    Places, BiosScan,
    ::testing::Values(bios_case{"EbdaWinsOverTheBiosArea", 0x9fc0, {0xe0000, 0x9fc40}, {}, {}, 0x9fc40},
                      bios_case{"EbdaLastCandidate", 0x9fc0, {0x9fff0, 0xe0000}, {}, {}, 0x9fff0},
                      bios_case{"JustBeyondTheEbdaIsNotSearched", 0x9f00, {0x9f400, 0xf0000}, {}, {}, 0xf0000},
                      bios_case{"LowEbdaSegmentIsNotSearched", 0x40, {0x410, 0xf0000}, {}, {}, 0xf0000},
                      bios_case{"EbdaSegmentJustAboveTheLowOneIsSearched", 0x41, {0x410, 0xf0000}, {}, {}, 0x410},
                      bios_case{"BiosAreaStart", 0, {0xe0000}, {}, {}, 0xe0000},
                      bios_case{"BiosAreaLastCandidate", 0, {0xffff0}, {}, {}, 0xffff0},
                      bios_case{"Revision0IgnoresTheExtendedChecksum", 0, {}, {}, {0xf6a20}, 0xf6a20},
                      bios_case{"Revision2NeedsTheExtendedChecksum", 0, {0xf7000}, {0xf6a20}, {}, 0xf7000},
                      bios_case{"MisalignedSignatureIsNeverFound", 0, {0xf6a28}, {}, {}, 0},
                      bios_case{"NothingAnywhere", 0x9fc0, {}, {}, {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RsdpSearch, AWrongFirstChecksumIsRejected) {
    place_rsdp(0xe0000);
    // Changing 'O' to 'X' after the checksums were computed leaves the first sum at 9 instead of
    // 0.
    memory_.put<std::uint8_t>(0xe0000 + 9, 'X');
    EXPECT_EQ(find_rsdp_address(), 0u);
}

// The ACPI 2.0 entry stands last, so it must win by preference and not by position. The RSDP at
// 0xe0000 would be the answer if the BIOS scan ran. Memory at 0x2020 is zero, so the entry's
// address must be returned without asking for a signature there.
TEST_F(RsdpSearch, Uefi64PrefersAcpi20OverAcpi10) {
    uefi("EL64");
    config_x64({{OTHER_GUID, 0x111}, {ACPI_TABLE_GUID, 0x1010}, {EFI_ACPI_20_TABLE_GUID, 0x2020}});
    place_rsdp(0xe0000);
    EXPECT_EQ(find_rsdp_address(), 0x2020u);
    EXPECT_EQ(printed(), "");
}

// The third entry starts at byte 40; stepping by the 64-bit size of 24 would look at byte 48 and
// not match it.
TEST_F(RsdpSearch, Uefi32FindsAcpi10InTheThirdEntry) {
    uefi("EL32");
    config_ia32({{OTHER_GUID, 0x111}, {OTHER_GUID, 0x222}, {ACPI_TABLE_GUID, 0x1010}});
    EXPECT_EQ(find_rsdp_address(), 0x1010u);
}

TEST_F(RsdpSearch, Uefi32PrefersAcpi20WhereverItStands) {
    uefi("EL32");
    config_ia32({{ACPI_TABLE_GUID, 0x1010}, {OTHER_GUID, 0x222}, {EFI_ACPI_20_TABLE_GUID, 0x2020}});
    EXPECT_EQ(find_rsdp_address(), 0x2020u);
}

// The first entry with the ACPI 2.0 GUID settles that lookup even though its address is 0; the
// later 0x2020 is not considered.
TEST_F(RsdpSearch, AnAcpi20EntryWithoutATableFallsBackToAcpi10) {
    uefi("EL64");
    config_x64({{EFI_ACPI_20_TABLE_GUID, 0}, {EFI_ACPI_20_TABLE_GUID, 0x2020}, {ACPI_TABLE_GUID, 0x1010}});
    EXPECT_EQ(find_rsdp_address(), 0x1010u);
}

TEST_F(RsdpSearch, UefiWithoutAcpiEntriesFallsBackToTheBiosScan) {
    uefi("EL64");
    config_x64({{OTHER_GUID, 0x111}});
    place_rsdp(0xf0010);
    EXPECT_EQ(find_rsdp_address(), 0xf0010u);
    EXPECT_EQ(printed(), "Error getting RSDP address.\n");
}

TEST_F(RsdpSearch, AKexecNodeReplacesTheConfigurationTable) {
    uefi("EL64");
    config_x64({{ACPI_TABLE_GUID, 0x1010}});
    // The firmware's pointer still names the other table, so 0x3030 can be reached only through
    // the node.
    config_x64({{EFI_ACPI_20_TABLE_GUID, 0x3030}}, KEXEC_TABLE, false);
    kexec_node(0x18, KEXEC_TABLE);
    EXPECT_EQ(find_rsdp_address(), 0x3030u);
}

TEST_F(RsdpSearch, AKexecNodeWithoutATableFallsBackToTheFirmwareOne) {
    uefi("EL64");
    config_x64({{ACPI_TABLE_GUID, 0x1010}});
    kexec_node(0x18, 0);
    EXPECT_EQ(find_rsdp_address(), 0x1010u);
    EXPECT_EQ(printed(), "kexec EFI environment missing valid configuration table.\n");
}

TEST_F(RsdpSearch, AKexecNodeTooShortForItsTableIsIgnored) {
    uefi("EL64");
    config_x64({{ACPI_TABLE_GUID, 0x1010}});
    config_x64({{EFI_ACPI_20_TABLE_GUID, 0x3030}}, KEXEC_TABLE, false);
    // One byte less than the 0x18 accepted above, so the payload no longer covers the whole table
    // address, though a usable one is in memory.
    kexec_node(0x17, KEXEC_TABLE);
    EXPECT_EQ(find_rsdp_address(), 0x1010u);
    EXPECT_EQ(printed(), "");
}

// The two nodes point at each other and neither is a kexec node, so a walk that did not notice the
// loop would hang the test.
TEST_F(RsdpSearch, AChainThatLoopsBackEndsTheKexecSearch) {
    uefi("EL64");
    config_x64({{ACPI_TABLE_GUID, 0x1010}});
    bp_.hdr.setup_data_head = SETUP_NODE;
    memory_.put(SETUP_NODE, setup_data{SETUP_NODE + 0x100, 7, 0});
    memory_.put(SETUP_NODE + 0x100, setup_data{SETUP_NODE, 3, 0});
    EXPECT_EQ(find_rsdp_address(), 0x1010u);
}

TEST_F(RsdpSearch, UefiWithoutASystemTableIsFatal) {
    uefi("EL64", 0);
    EXPECT_THROW(find_rsdp_address(), boot_halted);
    EXPECT_EQ(printed(),
              "EFI system table not found.\n\nEFI support advertised, but unable to locate system table.\n\n"
              " -- System halted");
}

// The last address is below the upper half, but only 32 bytes short of 0x800000000000, so the
// table's fields would cross the boundary. This shows that the whole table must fit, not just its
// start.
TEST_F(RsdpSearch, ASystemTableBeyondTheIdentityMapsReachIsNone) {
    // Read, it would fault (not canonical) or be read through a wrong page (beyond the frame bits).
    for (std::uint64_t table : {0x0000800000000000ull, 0xffff800000000000ull, 0x00007fffffffffe0ull}) {
        SCOPED_TRACE(table);
        // Output accumulates between passes, and the check below wants the message at the very
        // start.
        console_.clear();
        uefi("EL64", table);
        EXPECT_THROW(find_rsdp_address(), boot_halted);
        EXPECT_EQ(printed().rfind("EFI system table not found.", 0), 0u);
    }
}

TEST_F(RsdpSearch, ConfigurationEntriesBeyondTheIdentityMapsReachAreNotRead) {
    uefi("EL64");
    config_x64({}, 0x00007fffffffffd0);  // the third entry would lie in the upper half
    // Must follow config_x64, which has just written a count of 0 for the empty list. Two 24-byte
    // entries from 0x7fffffffffd0 end exactly at 0x800000000000, where the third would begin; the
    // first two are backed and zero, so nothing matches and the BIOS scan decides.
    memory_.put<std::uint64_t>(SYSTEM_TABLE + EFI_SYSTEM_TABLE_X64_TABLE_COUNT, 3);
    memory_.back(0x00007fffffffffd0, 0x30);
    place_rsdp(0xf0010);
    bool read_beyond = false;
    memory_.on_access = [&](std::uint64_t a) { read_beyond |= a >= 0x0000800000000000ull; };
    EXPECT_EQ(find_rsdp_address(), 0xf0010u);
    EXPECT_FALSE(read_beyond);
}

TEST_F(RsdpSearch, UefiWithoutAConfigurationTableIsFatal) {
    uefi("EL32");
    config_ia32({});
    // Overwrites the pointer config_ia32 has just set. An absent table stops the boot, unlike a
    // table without ACPI entries, which falls back to the scan.
    memory_.put<std::uint32_t>(SYSTEM_TABLE + EFI_SYSTEM_TABLE_IA32_CONFIG_TABLE, 0);
    EXPECT_THROW(find_rsdp_address(), boot_halted);
    EXPECT_EQ(printed(), "\n\nEFI config table not found.\n\n -- System halted");
}

TEST_F(RsdpSearch, ConfigTableLocationRefusesBadArguments) {
    std::uint64_t table;
    std::uint32_t count;
    uefi("EL64");
    EXPECT_EQ(efi_config_table_location(&bp_, nullptr, &count), ERR_INVALID);
    EXPECT_EQ(efi_config_table_location(&bp_, &table, nullptr), ERR_INVALID);
    uefi("EFI!");
    EXPECT_EQ(efi_config_table_location(&bp_, &table, &count), ERR_INVALID);
    // Only the unknown signature prints; the two null-pointer calls before it are refused
    // silently.
    EXPECT_EQ(printed(), "No EFI environment detected.\n");
    EXPECT_EQ(efi_lookup_vendor_table(&bp_, CONFIG_TABLE, 0, ACPI_TABLE_GUID), 0u);
}

// Compares raw memory, so byte order counts: the integer fields are stored low byte first, as
// 0x12345678 becomes 78 56 34 12, and the final eight bytes keep their written order.
TEST(AcpiGuids, HaveTheirPublishedBytes) {
    const std::uint8_t acpi20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                     0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    const std::uint8_t acpi10[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                     0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
    EXPECT_EQ(std::memcmp(&EFI_ACPI_20_TABLE_GUID, acpi20, 16), 0);
    EXPECT_EQ(std::memcmp(&ACPI_TABLE_GUID, acpi10, 16), 0);
}

}  // namespace
