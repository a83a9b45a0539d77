/*
 * Checks switch_paging_levels, which compares the levels wanted with those in force and changes
 * mode through a trampoline in borrowed low memory, and place_trampoline_area, which finds that
 * memory. A fake processor records each trampoline call with the table and code it was given, so
 * the tests can see low memory as it was during the call and compare it with what is left
 * afterwards. The placement half is a table of memory layouts with the expected address for each.
 * Both halves rely on active_boot_params and fake physical memory.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/bios_data_area.h"
#include "arch/x86/boot/compressed/ident_map.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/paging_trampoline.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fake_processor.h"

namespace {

std::uint64_t addr_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// A page table must start on a 4 KiB boundary, since the low 12 bits of CR3 and of an entry are
// not address bits.
struct page {
    alignas(4096) std::uint64_t entries[512] = {};
};

// Conventional memory in a fake physical memory, boot_params and page tables in host memory (allocated
// exactly, so that a read past the record is caught).
class PagingSwitch : public ::testing::Test {
  protected:
    static constexpr std::uint64_t EXPECTED_AREA = 0x9d000;  // below 0x9f000 in [0, 0x9fc00)

    void SetUp() override {
        fake_cpu = {};
        paging = {};
        low_ = memory_.back(0, 0x100000);
        bp_ = std::make_unique<boot_params>();
        add_range(0, 0x9fc00, E820_KIND_USABLE);
        add_range(0x100000, 0x7f00000, E820_KIND_USABLE);
        // Whatever lies in the borrowed pages must be there again afterwards.
        for (std::uint64_t i = 0; i < TRAMPOLINE_AREA_SIZE; ++i)
            low_[EXPECTED_AREA + i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::memcpy(saved_low_.data(), low_ + EXPECTED_AREA, TRAMPOLINE_AREA_SIZE);
    }
    void TearDown() override {
        paging = {};
        active_boot_params = nullptr;
    }

    void add_range(std::uint64_t base, std::uint64_t length, std::uint32_t kind) {
        bp_->e820_ranges[bp_->e820_count++] = {base, length, kind};
    }
    // The record stores only an address, so the text is kept in line_ and its address is taken
    // after the assignment, which may move the buffer.
    void use_line(const char* text) {
        line_ = text;
        bp_->hdr.cmdline_addr_lo = static_cast<std::uint32_t>(addr_of(line_.c_str()));
        bp_->cmdline_addr_hi = static_cast<std::uint32_t>(addr_of(line_.c_str()) >> 32);
    }
    bool low_memory_restored() const {
        return std::memcmp(low_ + EXPECTED_AREA, saved_low_.data(), TRAMPOLINE_AREA_SIZE) == 0;
    }
    // With four levels the P4D level is folded away: it has one entry per table, and the top level
    // indexes from bit 39 instead of 48.
    void expect_levels(int levels) {
        EXPECT_EQ(paging.pgtable_l5_enabled, levels == 5 ? 1u : 0u);
        EXPECT_EQ(paging.pgdir_shift, levels == 5 ? 48u : 39u);
        EXPECT_EQ(paging.ptrs_per_p4d, levels == 5 ? 512u : 1u);
    }

    fake_phys_mem memory_;
    std::uint8_t* low_ = nullptr;
    std::array<std::uint8_t, TRAMPOLINE_AREA_SIZE> saved_low_{};
    std::unique_ptr<boot_params> bp_;
    std::string line_;
    page loader_top_, spare_;
};

TEST_F(PagingSwitch, NoSwitchWhenFourLevelsAreWantedAndInForce) {
    // The processor offers five levels in both rounds, so it is the command line that keeps four:
    // by no5lvl in one and by being absent in the other.
    for (const char* line : std::initializer_list<const char*>{"quiet no5lvl", nullptr}) {
        SCOPED_TRACE(line ? line : "no command line");
        fake_cpu = {};
        fake_cpu.offer_la57();
        fake_cpu.cr3 = addr_of(&loader_top_);
        if (line != nullptr) {
            use_line(line);
        } else {
            bp_->hdr.cmdline_addr_lo = 0;
            bp_->cmdline_addr_hi = 0;
        }
        switch_paging_levels(bp_.get(), addr_of(&spare_));
        EXPECT_TRUE(fake_cpu.trampoline_calls.empty());
        EXPECT_TRUE(fake_cpu.cr3_writes.empty());
        EXPECT_EQ(paging.trampoline_32bit, 0u);
        expect_levels(4);
        EXPECT_TRUE(low_memory_restored());
    }
}

TEST_F(PagingSwitch, FourToFiveLevelsKeepsTheOldTopAsTheOnlyP4d) {
    fake_cpu.offer_la57();
    fake_cpu.cr3 = addr_of(&loader_top_) | 0x8;
    use_line("quiet");
    switch_paging_levels(bp_.get(), addr_of(&spare_));

    ASSERT_EQ(fake_cpu.trampoline_calls.size(), 1u);
    const trampoline_call& call = fake_cpu.trampoline_calls[0];
    EXPECT_EQ(call.top_table, EXPECTED_AREA);
    // The area's first page holds the new top table, the second the code.
    EXPECT_EQ(call.code_address, EXPECTED_AREA + 0x1000);
    // The old four-level top becomes the P4D table under entry 0, so addresses keep their
    // translation and the other 511 entries stay empty. The flag bit in CR3 is carried along: 0x8
    // | 0x67 = 0x6f in the low bits.
    EXPECT_EQ(call.new_top[0], (addr_of(&loader_top_) | 0x8) | 0x67);
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(call.new_top[i], 0u) << i;

    // The copy is the template with its far-jump field moved to where the copy lies.
    std::vector<std::uint8_t> expected(trampoline_block, trampoline_block + TRAMPOLINE_BLOCK_SIZE);
    // The far jump needs an absolute address, so its 32-bit operand depends on where the copy
    // lies: 0x9e000 plus the offset of the return path.
    std::uint32_t field = static_cast<std::uint32_t>(EXPECTED_AREA + 0x1000 + TRAMPOLINE_RETURN_PATH);
    std::memcpy(&expected[TRAMPOLINE_FIXUP_FIELD], &field, 4);
    EXPECT_EQ(call.code, expected);

    // The table in borrowed memory cannot stay in use once those bytes are put back, so CR3 must
    // end on the copy in the caller's page.
    EXPECT_EQ(fake_cpu.cr3, addr_of(&spare_));
    EXPECT_TRUE(fake_cpu.cr4 & CR4_LA57);
    EXPECT_EQ(spare_.entries[0], call.new_top[0]);
    EXPECT_EQ(paging.trampoline_32bit, EXPECTED_AREA);
    expect_levels(5);
    EXPECT_TRUE(low_memory_restored());
}

TEST_F(PagingSwitch, FiveToFourLevelsPromotesTheFirstP4dTable) {
    page top5, p4d;
    // Each entry gets its own value, so the page compares below also catch entries copied to the
    // wrong place.
    for (int i = 0; i < 512; ++i)
        p4d.entries[i] = 0x1000000ull * (i + 1) | 0x63;
    top5.entries[0] = addr_of(&p4d) | 0x67;
    fake_cpu.offer_la57();
    fake_cpu.cr4 = CR4_LA57 | 0x20;
    fake_cpu.cr3 = addr_of(&top5);
    use_line("no5lvl");
    switch_paging_levels(bp_.get(), addr_of(&spare_));

    ASSERT_EQ(fake_cpu.trampoline_calls.size(), 1u);
    EXPECT_EQ(std::memcmp(fake_cpu.trampoline_calls[0].new_top.data(), p4d.entries, 4096), 0);
    EXPECT_EQ(std::memcmp(spare_.entries, p4d.entries, 4096), 0);
    EXPECT_EQ(fake_cpu.cr3, addr_of(&spare_));
    // Only the LA57 bit goes; the other bit set above is kept.
    EXPECT_EQ(fake_cpu.cr4, 0x20u);
    expect_levels(4);
    EXPECT_TRUE(low_memory_restored());
}

TEST_F(PagingSwitch, FiveLevelsInForceAndWantedOnlySetsTheGlobals) {
    fake_cpu.offer_la57();
    fake_cpu.cr4 = CR4_LA57;
    use_line("");
    switch_paging_levels(bp_.get(), addr_of(&spare_));
    EXPECT_TRUE(fake_cpu.trampoline_calls.empty());
    EXPECT_TRUE(fake_cpu.cr3_writes.empty());
    EXPECT_EQ(paging.trampoline_32bit, 0u);
    expect_levels(5);
}

TEST_F(PagingSwitch, NoLa57MeansFourLevels) {
    // A query above the highest leaf that leaf 0 reports can return unrelated data, so the LA57
    // bit set below must not count.
    fake_cpu.cpuid_leaves[{0, 0}].eax = 6;  // leaf 7 not offered, whatever it would say
    fake_cpu.cpuid_leaves[{7, 0}].ecx = CPUID_LEAF7_ECX_LA57;
    use_line("");
    switch_paging_levels(bp_.get(), addr_of(&spare_));
    expect_levels(4);
    EXPECT_TRUE(fake_cpu.trampoline_calls.empty());
}

TEST_F(PagingSwitch, SanitisesARecordTheLoaderDidNotClear) {
    // A nonzero flag means the loader passed on bytes it did not clear. Fields such as
    // rsdp_address are then zeroed, while the header and the memory map must come through
    // unchanged.
    bp_->uncleared_flag = 1;
    bp_->rsdp_address = 0x1234;
    std::memset(bp_->unused_0cc, 0x5a, sizeof(bp_->unused_0cc));
    bp_->hdr.image_alignment = 0x200000;
    switch_paging_levels(bp_.get(), addr_of(&spare_));
    EXPECT_EQ(bp_->uncleared_flag, 0);
    EXPECT_EQ(bp_->rsdp_address, 0u);
    for (std::uint8_t b : bp_->unused_0cc)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(bp_->hdr.image_alignment, 0x200000u);
    EXPECT_EQ(bp_->e820_count, 2);
    EXPECT_EQ(active_boot_params, bp_.get());
}

struct placement_case {
    const char* name;
    const char* signature;  // efi_boot_block loader signature, or null
    std::uint16_t base_memory_kib;
    // A real-mode segment: the address is the value times 16, so 0x8f00 means 0x8f000.
    std::uint16_t ebda_segment;
    std::vector<e820_range> ranges;
    int e820_count;  // -1: the number of ranges
    std::uint64_t area;
};

void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }

class TrampolinePlacement : public ::testing::TestWithParam<placement_case> {};

TEST_P(TrampolinePlacement, ChoosesTheHighestRoomBelowTheLimit) {
    const placement_case& c = GetParam();
    fake_phys_mem memory;
    memory.back(0, 0x1000);  // the BIOS data area
    memory.put<std::uint16_t>(BDA_BASE_MEMORY_KIB, c.base_memory_kib);
    memory.put<std::uint16_t>(BDA_EBDA_SEGMENT, c.ebda_segment);
    auto bp = std::make_unique<boot_params>();
    if (c.signature != nullptr)
        std::memcpy(bp->efi_boot_block.loader_signature, c.signature, 4);
    for (std::size_t i = 0; i < c.ranges.size(); ++i)
        bp->e820_ranges[i] = c.ranges[i];
    bp->e820_count = static_cast<std::uint8_t>(c.e820_count < 0 ? c.ranges.size() : c.e820_count);
    // place_trampoline_area takes no argument and finds the record through this global; it is
    // cleared afterwards because bp ends with the test.
    active_boot_params = bp.get();
    EXPECT_EQ(place_trampoline_area(), c.area);
    active_boot_params = nullptr;
}

// Ends off a page boundary: 0x9fc00 rounds down to 0x9f000, and less the 0x2000 bytes of the area
// that gives 0x9d000.
const e820_range conventional = {0, 0x9fc00, E820_KIND_USABLE};

// Puts the usable range at a chosen index behind reserved ones. At index 127 it is the last of 128
// entries, and only a walk that reads it finds 0x30000 - 0x2000 = 0x2e000.
std::vector<e820_range> with_usable_at(std::size_t index, e820_range usable) {
    std::vector<e820_range> ranges(index + 1, e820_range{0xa0000, 0x1000, E820_KIND_RESERVED});
    ranges[index] = usable;
    return ranges;
}

// Base memory of 512 KiB limits the area to 0x80000, giving 0x7e000; an EBDA at 0x8f000 gives
// 0x8d000. Ranges are tried from the last entry to the first. One at 0x60800 of 0x2000 bytes ends
// at 0x62800; rounded down and less the area this is 0x60000, below the range's start, so it is
// skipped. A range ending at 0x1800 gives 0x1000 - 0x2000, which wraps: the walk stops and the
// result is the limit less the area, as with no ranges.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TrampolinePlacement,
    ::testing::Values(placement_case{"UefiIgnoresTheBiosDataArea", "EL64", 64, 0x4000, {conventional}, -1, 0x9d000},
                      placement_case{"Uefi32Too", "EL32", 64, 0x4000, {conventional}, -1, 0x9d000},
                      placement_case{"BaseMemoryAboveTheCeiling", nullptr, 640, 0x9f80, {conventional}, -1, 0x9d000},
                      placement_case{"BaseMemoryRoundedDown", nullptr, 639, 0x9fc0, {conventional}, -1, 0x9d000},
                      placement_case{"EbdaLowersTheLimit", nullptr, 639, 0x8f00, {conventional}, -1, 0x8d000},
                      placement_case{"EbdaBelowTheFloorIsIgnored", nullptr, 639, 0x1000, {conventional}, -1, 0x9d000},
                      placement_case{"TinyBaseMemoryIsIgnored", nullptr, 64, 0, {conventional}, -1, 0x9d000},
                      placement_case{"BaseMemoryLowersTheLimit", nullptr, 512, 0, {conventional}, -1, 0x7e000},
                      placement_case{"ARangeTooSmallIsSkipped",
                                     nullptr,
                                     639,
                                     0,
                                     {{0x10000, 0x40000, E820_KIND_USABLE},
                                      {0x60000, 0x1000, E820_KIND_USABLE},
                                      {0x100000, 0x1000000, E820_KIND_USABLE}},
                                     -1,
                                     0x4e000},
                      placement_case{"ARangeOfExactlyTheAreaSizeIsTaken",
                                     nullptr,
                                     639,
                                     0,
                                     {{0x10000, 0x40000, E820_KIND_USABLE}, {0x60000, 0x2000, E820_KIND_USABLE}},
                                     -1,
                                     0x60000},
                      placement_case{"ARangeOfTheAreaSizeOffItsPageIsSkipped",
                                     nullptr,
                                     639,
                                     0,
                                     {{0x10000, 0x40000, E820_KIND_USABLE}, {0x60800, 0x2000, E820_KIND_USABLE}},
                                     -1,
                                     0x4e000},
                      placement_case{"OnlyUsableRangesCount",
                                     nullptr,
                                     639,
                                     0,
                                     {{0x10000, 0x40000, E820_KIND_USABLE}, {0x60000, 0x30000, E820_KIND_ACPI}},
                                     -1,
                                     0x4e000},
                      placement_case{"AWrappedCandidateStopsTheWalk",
                                     nullptr,
                                     639,
                                     0,
                                     {{0x10000, 0x40000, E820_KIND_USABLE}, {0, 0x1800, E820_KIND_USABLE}},
                                     -1,
                                     0x9d000},
                      placement_case{"NoRangesAtAll", nullptr, 639, 0, {}, -1, 0x9d000},
                      placement_case{"ACountAbove128ReadsOnly128Entries", nullptr, 639, 0,
                                     with_usable_at(127, {0x10000, 0x20000, E820_KIND_USABLE}), 200, 0x2e000}),
    [](const auto& info) { return info.param.name; });

}  // namespace
