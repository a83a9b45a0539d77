/*
 * Checks the switch between four and five paging levels, which takes two steps.
 * efi_setup_5level_paging first allocates and patches a copy of the trampoline; switch_stub_paging
 * later runs it if the current level count is not the wanted one. The link between them is
 * stub_state.paging_trampoline_copy, where 0 means that there is nothing to run. fake_cpu supplies
 * the registers and records the trampoline calls, and fake_stub_cpu records the stub's own
 * processor steps.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

#include "arch/x86/boot/compressed/paging_trampoline.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_paging.h"
#include "efi-stub/stub_state.h"
#include "tests/efi/support/fake_stub_processor.h"
#include "tests/efi/support/stub_side.h"
#include "tests/support/fake_processor.h"

namespace {

constexpr u64 PAGE = 4096;
// Low bits expected beside the table address in the new top entry; page alignment leaves them
// free.
constexpr u64 ENTRY_FLAGS = 0x67;

// A zeroed page below 4 GiB, as firmware page tables there would be.
u64* low_page() {
    void* p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return static_cast<u64*>(p);
}

class StubPaging : public both_widths {
  protected:
    void SetUp() override {
        // The fake processors are globals and would otherwise carry calls and registers into the
        // next test.
        fake_cpu = {};
        fake_stub_cpu = {};
    }
    efi_status prepare() {
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] { status = efi_setup_5level_paging(); });
        return status;
    }
    fake_firmware fw{GetParam()};
};

TEST_P(StubPaging, NothingIsPreparedWithoutLa57OrUnder32BitFirmware) {
    EXPECT_EQ(prepare(), EFI_SUCCESS);
    EXPECT_EQ(stub_state.paging_trampoline_copy, 0u);
    EXPECT_EQ(fw.allocations_made, 0);

    fake_cpu.offer_la57();
    EXPECT_EQ(prepare(), EFI_SUCCESS);
    EXPECT_EQ(stub_state.paging_trampoline_copy != 0, GetParam() == firmware_width::x64);

    // Without a copy the switch does nothing, whatever is wanted.
    stub_state.paging_trampoline_copy = 0;
    // Not even interrupts are turned off, as the empty event list shows.
    switch_stub_paging();
    EXPECT_TRUE(fake_cpu.trampoline_calls.empty());
    EXPECT_TRUE(fake_stub_cpu.events.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(StubPaging);

// A separate fixture so that these tests can be instantiated for x64 alone; under 32-bit firmware
// no copy is made and they could not pass.
class StubPaging64 : public StubPaging {};

TEST_P(StubPaging64, CopyIsPatchedAndPaddedBelow4GiB) {
    fake_cpu.offer_la57();
    u64 limit = 0;
    fw.set(fw.boot_services, EFI_MEMBER(allocate_pages), [&](u32 type, u32, u64 pages, efi_u64* memory) {
        EXPECT_EQ(type, EFI_ALLOCATE_MAX_ADDRESS);
        EXPECT_EQ(pages, 2u);
        limit = memory->value;
        void* two = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        memory->value = reinterpret_cast<u64>(two);
        // A known filling shows afterwards which bytes the setup wrote.
        std::memset(two, 0xEE, 2 * PAGE);
        return EFI_SUCCESS;
    });
    ASSERT_EQ(prepare(), EFI_SUCCESS);
    EXPECT_EQ(limit, 0xFFFFFFFFu);
    u64 area = stub_state.paging_trampoline_copy;
    ASSERT_NE(area, 0u);
    auto* code = reinterpret_cast<const u8*>(area);
    u32 far_jump;
    std::memcpy(&far_jump, code + TRAMPOLINE_FIXUP_FIELD, 4);
    // The jump target is a 32-bit absolute address, which is why the area must lie below 4 GiB and
    // why the field is patched for each copy.
    EXPECT_EQ(far_jump, u32(area) + TRAMPOLINE_RETURN_PATH);
    EXPECT_EQ(0, std::memcmp(code, trampoline_block, TRAMPOLINE_FIXUP_FIELD));
    // The first page is filled up with 0x90 to its last byte, and the 0xEE after it shows that the
    // filling stops there.
    EXPECT_EQ(code[102], 0x90);
    EXPECT_EQ(code[4095], 0x90);
    EXPECT_EQ(code[4096], 0xEE) << "the table page is not cleared before it is used";
}

TEST_P(StubPaging64, FourToFiveLevelsPutsTheOldTopUnderANewOne) {
    fake_cpu.offer_la57();
    ASSERT_EQ(prepare(), EFI_SUCCESS);
    u64* old_top = low_page();
    // Write-through and cache-disable bits in CR3 are no part of the entry.
    fake_cpu.cr3 = reinterpret_cast<u64>(old_top) | 0x18;
    switch_stub_paging();

    ASSERT_EQ(fake_cpu.trampoline_calls.size(), 1u);
    const trampoline_call& call = fake_cpu.trampoline_calls[0];
    EXPECT_EQ(call.code_address, stub_state.paging_trampoline_copy);
    EXPECT_EQ(call.top_table, stub_state.paging_trampoline_copy + PAGE);
    // Entry 0 of a five-level table covers the whole range of the old four-level one, so existing
    // addresses keep their meaning.
    EXPECT_EQ(call.new_top[0], reinterpret_cast<u64>(old_top) | ENTRY_FLAGS);
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(call.new_top[i], 0u) << i;
    EXPECT_EQ(fake_cpu.cr4 & CR4_LA57, CR4_LA57);

    // Interrupts off first; the stub's table, with data selectors that are valid in it.
    EXPECT_EQ(fake_stub_cpu.events, (std::vector<std::string>{"cli", "lgdt", "segments"}));
    // The limit is the size minus one: 24 bytes give 0x17.
    EXPECT_EQ(fake_stub_cpu.gdt_limit, 0x17);
    const u8 expected_gdt[24] = {0, 0,    0,    0, 0,    0,    0, 0, 0xFF, 0xFF, 0,    0,
                                 0, 0x9B, 0xCF, 0, 0xFF, 0xFF, 0, 0, 0,    0x9B, 0xAF, 0};
    EXPECT_EQ(fake_stub_cpu.gdt, std::vector<u8>(expected_gdt, expected_gdt + 24));
    EXPECT_EQ(fake_stub_cpu.data_selector, 0);
}

TEST_P(StubPaging64, No5lvlKeepsFourLevels) {
    fake_cpu.offer_la57();
    ASSERT_EQ(prepare(), EFI_SUCCESS);
    // Set after the copy is made: the choice falls in the switch. CR4 is still zero, so four
    // levels are already in use and there is nothing to do.
    stub_options.refuse_5level = 1;
    switch_stub_paging();
    EXPECT_TRUE(fake_cpu.trampoline_calls.empty());
    EXPECT_TRUE(fake_stub_cpu.events.empty());
}

TEST_P(StubPaging64, FiveToFourLevelsUsesTheTableUnderEntryZero) {
    fake_cpu.offer_la57();
    ASSERT_EQ(prepare(), EFI_SUCCESS);
    stub_options.refuse_5level = 1;
    fake_cpu.cr4 = CR4_LA57;
    u64* top5 = low_page();
    fake_cpu.cr3 = reinterpret_cast<u64>(top5);

    // Below 4 GiB the table is used in place and the area's table page stays as it was.
    u64* below = low_page();
    // Bit 63 and the low flag bits must be stripped to get the table's address.
    top5[0] = reinterpret_cast<u64>(below) | 0x67 | (u64{1} << 63);
    auto* page1 = reinterpret_cast<u64*>(stub_state.paging_trampoline_copy + PAGE);
    page1[0] = 0x1234;
    switch_stub_paging();
    ASSERT_EQ(fake_cpu.trampoline_calls.size(), 1u);
    EXPECT_EQ(fake_cpu.trampoline_calls[0].top_table, reinterpret_cast<u64>(below));
    EXPECT_EQ(page1[0], 0x1234u);

    // Above 4 GiB the trampoline cannot load it: a copy in the area's table page is used.
    auto* high = static_cast<u64*>(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The case means nothing unless the mapping really lies above 4 GiB.
    ASSERT_GT(reinterpret_cast<u64>(high), 0xFFFFFFFFu);
    // Each entry differs, so a partial or shifted copy would show.
    for (int i = 0; i < 512; ++i)
        high[i] = 0x1000 * i + 3;
    top5[0] = reinterpret_cast<u64>(high) | 0x67;
    // Starts the second switch from five levels again.
    fake_cpu.cr4 = CR4_LA57;
    fake_cpu.cr3 = reinterpret_cast<u64>(top5);
    switch_stub_paging();
    ASSERT_EQ(fake_cpu.trampoline_calls.size(), 2u);
    EXPECT_EQ(fake_cpu.trampoline_calls[1].top_table, stub_state.paging_trampoline_copy + PAGE);
    EXPECT_EQ(0, std::memcmp(page1, high, PAGE));
}

INSTANTIATE_TEST_SUITE_P(Firmware, StubPaging64, ::testing::Values(firmware_width::x64), width_name);

}  // namespace
