/*
 * Checks the stub's way out of boot services, from the last memory map to the e820 table for the
 * kernel. A snapshot of the map is taken and described in the boot record, its key is handed to
 * ExitBootServices, and the map is then converted to e820 ranges, with an extension node for those
 * the record cannot hold. Failures before the exit attempt come back as a status, while later ones
 * must halt the processor without calling the firmware. Tests therefore hook individual map reads,
 * record the exit keys and catch the halt.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-stub/e820_conversion.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/leave_boot_services.h"
#include "tests/efi/support/fake_memory_map.h"
#include "tests/efi/support/stub_side.h"
#include "tests/support/halt_catcher.h"

// Found by argument-dependent lookup from the comparisons of range lists below.
bool operator==(const e820_range& a, const e820_range& b) {
    return a.range_base == b.range_base && a.range_length == b.range_length && a.range_kind == b.range_kind;
}

namespace {

constexpr u64 MIB = 0x100000;

// Runs stub code that may stop the processor; true when it did. The halt is caught on the stub's own stack.
template <class F>
bool halts(const fake_firmware& fw, F f) {
    bool halted = false;
    on_stub_side(fw, [&] {
        try {
            f();
        } catch (const boot_halted&) {
            halted = true;
        }
    });
    return halted;
}

// n descriptors, 1 MiB each and touching, alternating between two types of different e820 kinds, so that
// none merges.
void add_unmergeable(fake_memory_map& memory, int n, u64 start = 0x100000) {
    // Even positions are usable memory and odd ones ACPI memory, so n descriptors become exactly n
    // e820 ranges.
    for (int i = 0; i < n; ++i)
        memory.add(i % 2 ? EFI_ACPI_RECLAIM_MEMORY : EFI_CONVENTIONAL_MEMORY, start + i * MIB, MIB / 4096);
}

// A zeroed record below 4 GiB under either firmware.
boot_params* new_record(fake_firmware& fw) { return reinterpret_cast<boot_params*>(fw.low_alloc(sizeof(boot_params))); }

using SnapshotMemoryMap = both_widths;

// The spare room lets the map be read again into the same buffer after it has grown, without an
// allocation. Five descriptors of 48 bytes fill 240 bytes of a capacity of 37 * 48 = 1776, and the
// header of 0x28 bytes makes the allocation 1816. An installed snapshot uses ACPI reclaim memory
// instead of loader data, so the kernel finds it intact.
TEST_P(SnapshotMemoryMap, HoldsTheMapWithRoomForThirtyTwoMore) {
    for (bool install : {false, true}) {
        SCOPED_TRACE(install);
        fake_firmware fw(GetParam());
        fake_memory_map memory(fw);
        add_unmergeable(memory, 5);
        memory_map_snapshot* map = nullptr;
        // A failed ASSERT leaves just the lambda, so the null check below is still needed before
        // map is read.
        on_stub_side(fw, [&] { ASSERT_EQ(snapshot_memory_map(&map, install), EFI_SUCCESS); });
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->filled_bytes, 5 * 48u);
        EXPECT_EQ(map->capacity_bytes, (5 + 32) * 48u);
        EXPECT_EQ(map->entry_size, 48u);
        EXPECT_EQ(map->snapshot_key, memory.map_key);
        EXPECT_EQ(0, std::memcmp(map->entries, memory_map_bytes(memory.descriptors, 48).data(), 5 * 48));
        auto& a = fw.live.at(reinterpret_cast<u64>(map));
        EXPECT_EQ(a.size, 0x28 + (5 + 32) * 48u);
        EXPECT_EQ(a.memory_type, install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA);
        EXPECT_EQ(fw.config_table(BOOT_MEMMAP_TABLE_GUID), install ? reinterpret_cast<u64>(map) : 0u);
    }
}

// Each case asks for installation, so a leftover table entry would point at freed memory. An
// unexpected answer to the size query becomes EFI_LOAD_ERROR, while a failure of the read itself
// keeps the firmware's status. The caller's pointer must stay null in both.
TEST_P(SnapshotMemoryMap, FailuresLeaveNothingAllocatedOrInstalled) {
    struct {
        const char* name;
        std::function<void(fake_firmware&, fake_memory_map&)> arrange;
        efi_status expected;
    } cases[] = {
        {"size query answers otherwise",
         [](fake_firmware& fw, fake_memory_map&) {
             fw.set(fw.boot_services, EFI_MEMBER(get_memory_map),
                    [](u64*, void*, u64*, u64*, u32*) { return EFI_DEVICE_ERROR; });
         },
         EFI_LOAD_ERROR},
        {"no pool", [](fake_firmware& fw, fake_memory_map&) { fw.fail_allocations_from(0); }, EFI_OUT_OF_RESOURCES},
        {"table refused",
         [](fake_firmware& fw, fake_memory_map&) {
             fw.set(fw.boot_services, EFI_MEMBER(install_configuration_table),
                    [](const efi_guid*, void*) { return EFI_OUT_OF_RESOURCES; });
         },
         EFI_OUT_OF_RESOURCES},
        {"read fails", [](fake_firmware&, fake_memory_map& m) { m.read_failure = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR},
        {"stride one byte shorter than a descriptor",
         [](fake_firmware&, fake_memory_map& m) { m.descriptor_size = 39; }, EFI_LOAD_ERROR},
        {"stride 0", [](fake_firmware&, fake_memory_map& m) { m.descriptor_size = 0; }, EFI_LOAD_ERROR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(GetParam());
        fake_memory_map memory(fw);
        add_unmergeable(memory, 3);
        c.arrange(fw, memory);
        memory_map_snapshot* map = nullptr;
        on_stub_side(fw, [&] { EXPECT_EQ(snapshot_memory_map(&map, true), c.expected); });
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(fw.live.empty());
        EXPECT_TRUE(fw.ledger_faults.empty());
        EXPECT_EQ(fw.config_table(BOOT_MEMMAP_TABLE_GUID), 0u);
    }
}

INSTANTIATE_FOR_BOTH_WIDTHS(SnapshotMemoryMap);

// Runs leave_boot_services with the real callback, which fills the boot block inside a fresh
// record. If the processor halts, status keeps EFI_ABORTED, since the call does not return.
class LeaveBootServices : public both_widths {
  protected:
    void boot(bool expect_halt) {
        bp = new_record(fw);
        exit_boot_context context{bp, &bp->efi_boot_block};
        EXPECT_EQ(halts(fw, [&] { status = leave_boot_services(image, &context, fill_efi_boot_block); }), expect_halt);
    }
    fake_firmware fw{GetParam()};
    fake_memory_map memory{fw};
    efi_handle image = fw.new_handle();
    boot_params* bp = nullptr;
    efi_status status = EFI_ABORTED;
};

TEST_P(LeaveBootServices, BootBlockDescribesTheInstalledFinalMap) {
    add_unmergeable(memory, 4);
    boot(false);
    EXPECT_EQ(status, EFI_SUCCESS);
    const efi_boot_block& b = bp->efi_boot_block;
    // The signature is four characters without a terminator, hence the explicit length.
    EXPECT_EQ(std::string(b.loader_signature, 4), GetParam() == firmware_width::x64 ? "EL64" : "EL32");
    EXPECT_EQ((u64{b.system_table_hi} << 32) | b.system_table_lo, fw.system_table.address);
    u64 map = (u64{b.memory_map_hi} << 32) | b.memory_map_lo;
    // The boot block points past the 0x28-byte header, straight at the descriptors inside the
    // installed snapshot, so both name the same memory.
    EXPECT_EQ(map, fw.config_table(BOOT_MEMMAP_TABLE_GUID) + 0x28);
    EXPECT_EQ(b.memory_map_size, 4 * 48u);
    EXPECT_EQ(b.descriptor_bytes, 48u);
    EXPECT_EQ(b.descriptor_rev, 1u);
    EXPECT_EQ(memory.exit_keys, std::vector<u64>{memory.map_key});
}

TEST_P(LeaveBootServices, ChangedMapIsReadAgainOnceAndTheSecondKeyUsed) {
    add_unmergeable(memory, 4);
    // Just the first attempt has a scripted answer; the second then succeeds.
    memory.exit_answers = {EFI_INVALID_PARAMETER};
    int allocations = 0;
    // Reads are numbered from 0 and include the size query: 0 asks for the size, 1 fills the
    // snapshot, and 2 is the read after the refused exit. The descriptor added at that point
    // changes the map, so the first key is stale and the block must report five entries.
    memory.before_read = [&](int read) {
        if (read == 2) {
            memory.add(EFI_LOADER_DATA, 0x40000000, 1);
            allocations = fw.allocations_made;
        }
    };
    boot(false);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(memory.reads, 3);
    ASSERT_EQ(memory.exit_keys.size(), 2u);
    EXPECT_EQ(memory.exit_keys[1], memory.map_key);
    EXPECT_EQ(fw.allocations_made, allocations) << "nothing allocated between the two attempts";
    EXPECT_EQ(bp->efi_boot_block.memory_map_size, 5 * 48u);
}

// Once ExitBootServices has been tried, the firmware may be partly shut down even if it refused,
// so there is nobody to return to and no console to print on. A stale key allows one more attempt;
// another error allows none. A failed or unusable second read halts before the second attempt,
// which is why it counts one.
TEST_P(LeaveBootServices, AnyFailureAfterExitBootServicesHaltsWithoutTheFirmware) {
    struct {
        const char* name;
        std::vector<efi_status> answers;
        bool reread_fails;
        size_t attempts;
        u64 reread_stride = 48;
    } cases[] = {
        {"refused twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, false, 2},
        {"other error at once", {EFI_DEVICE_ERROR}, false, 1},
        {"re-read fails", {EFI_INVALID_PARAMETER}, true, 1},
        {"re-read with a stride shorter than a descriptor", {EFI_INVALID_PARAMETER}, false, 1, 32},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(GetParam());
        fake_memory_map memory(fw);
        add_unmergeable(memory, 4);
        memory.exit_answers = c.answers;
        memory.before_read = [&](int read) {
            if (read == 2) {
                if (c.reread_fails)
                    memory.read_failure = EFI_DEVICE_ERROR;
                memory.descriptor_size = c.reread_stride;
            }
        };
        boot_params* bp = new_record(fw);
        exit_boot_context context{bp, &bp->efi_boot_block};
        EXPECT_TRUE(halts(fw, [&] { leave_boot_services(fw.new_handle(), &context, fill_efi_boot_block); }));
        EXPECT_EQ(memory.exit_keys.size(), c.attempts);
        EXPECT_TRUE(memory.calls_after_exit.empty());
        EXPECT_TRUE(fw.console_text.empty());
    }
}

TEST_P(LeaveBootServices, FailuresBeforeTheExitAreReturned) {
    memory.read_failure = EFI_DEVICE_ERROR;
    boot(false);
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_FALSE(memory.exit_called());

    // The second half makes the callback fail instead of the map read. It needs a new firmware
    // because read_failure is still set on the first. The callback runs before the exit, so its
    // status must come back unchanged.
    fake_firmware fw2(GetParam());
    fake_memory_map memory2(fw2);
    add_unmergeable(memory2, 2);
    efi_status result = EFI_SUCCESS;
    on_stub_side(fw2, [&] {
        result =
            leave_boot_services(fw2.new_handle(), nullptr, [](memory_map_snapshot*, void*) { return EFI_ABORTED; });
    });
    EXPECT_EQ(result, EFI_ABORTED);
    EXPECT_FALSE(memory2.exit_called());
}

INSTANTIATE_FOR_BOTH_WIDTHS(LeaveBootServices);

class ExitBoot : public both_widths {
  protected:
    bool run() {
        bp = new_record(fw);
        return halts(fw, [&] { status = exit_boot(fw.new_handle(), bp); });
    }
    fake_firmware fw{GetParam()};
    fake_memory_map memory{fw};
    boot_params* bp = nullptr;
    efi_status status = EFI_ABORTED;
};

// The record holds 128 ranges, and room is planned for 32 more descriptors than were counted. 96 +
// 32 = 128 needs no extension; 97 + 32 = 129 needs one range of 20 bytes after a 16-byte header,
// hence the 36.
TEST_P(ExitBoot, ExtensionIsReservedFromNinetySevenDescriptorsOn) {
    for (int n : {96, 97}) {
        SCOPED_TRACE(n);
        fake_firmware fw(GetParam());
        fake_memory_map memory(fw);
        add_unmergeable(memory, n);
        boot_params* bp = new_record(fw);
        efi_status result = EFI_ABORTED;
        EXPECT_FALSE(halts(fw, [&] { result = exit_boot(fw.new_handle(), bp); }));
        EXPECT_EQ(result, EFI_SUCCESS);
        std::vector<u64> loader_pool;
        // Looks at pool memory of the loader data type, which the installed snapshot does not use.
        // An empty list for 96 also proves that the counting snapshot was freed.
        for (auto& [address, a] : fw.live)
            if (!a.pages && a.memory_type == EFI_LOADER_DATA)
                loader_pool.push_back(a.size);
        EXPECT_EQ(loader_pool, n == 96 ? std::vector<u64>{} : std::vector<u64>{36});
        EXPECT_EQ(bp->e820_count, n);
        // For 97 descriptors the extension is allocated but stays out of the chain, because the
        // ranges fit in the record after all.
        EXPECT_EQ(bp->hdr.setup_data_head, 0u);
        EXPECT_EQ(bp->mem_above_1m_kib, 0x8000u);
    }
}

// The loader's node must stay first and have the extension linked behind it, or its data would be
// lost to the kernel. Room is reserved for 140 + 32 - 128 = 44 ranges, but item_len covers just
// the 12 in use.
TEST_P(ExitBoot, RangesBeyondOneHundredTwentyEightGoLastInTheChain) {
    add_unmergeable(memory, 140);
    bp = new_record(fw);
    // A loader's node already in the chain.
    auto* loader_node = reinterpret_cast<setup_data*>(fw.low_alloc(sizeof(setup_data)));
    loader_node->item_kind = 9;
    bp->hdr.setup_data_head = reinterpret_cast<u64>(loader_node);
    EXPECT_FALSE(halts(fw, [&] { status = exit_boot(fw.new_handle(), bp); }));
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(bp->e820_count, 128);
    auto* extension = reinterpret_cast<const setup_data*>(loader_node->chain_next);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->chain_next, 0u);
    EXPECT_EQ(extension->item_kind, SETUP_KIND_E820_MORE);
    EXPECT_EQ(extension->item_len, 12 * 20u);
    auto* more = reinterpret_cast<const e820_range*>(extension->item_bytes);
    // Range 128 + i of the map is entry i here, so the extension carries on exactly where the
    // record's table stops.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(more[i].range_base, 0x100000 + (128 + i) * MIB);
        EXPECT_EQ(more[i].range_length, MIB);
        EXPECT_EQ(more[i].range_kind, (128 + i) % 2 ? E820_KIND_ACPI : E820_KIND_USABLE);
    }
    EXPECT_EQ(bp->e820_ranges[127].range_base, 0x100000 + 127 * MIB);
}

TEST_P(ExitBoot, MapGrowingBeyondTheReservedRoomHaltsAfterTheExit) {
    add_unmergeable(memory, 100);
    // After the counting snapshot 33 more unmergeable ranges appear: 133 ranges, room for 132.
    memory.before_read = [&](int read) {
        // Reads 0 and 1 belong to the counting snapshot, so the growth appears at the size query
        // of the final one. That snapshot holds all the descriptors, and what runs out is the
        // extension, sized earlier from 100.
        if (read == 2)
            add_unmergeable(memory, 33, 0x100000000);
    };
    EXPECT_TRUE(run());
    EXPECT_TRUE(memory.exit_called());
    EXPECT_TRUE(memory.calls_after_exit.empty());
    EXPECT_TRUE(fw.console_text.empty());
}

// 100 + 32 = 132 ranges use up the reserved room exactly: 128 in the record and the other 4 in the
// extension.
TEST_P(ExitBoot, MapGrowingWithinTheRoomConverts) {
    add_unmergeable(memory, 100);
    memory.before_read = [&](int read) {
        if (read == 2)
            add_unmergeable(memory, 32, 0x100000000);
    };
    EXPECT_FALSE(run());
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const setup_data*>(bp->hdr.setup_data_head)->item_len, 4 * 20u);
}

// With 100 descriptors an extension is needed. With 96 or fewer the second allocation would be a
// different one, and this test would no longer cover the extension.
TEST_P(ExitBoot, FailuresBeforeLeavingAreReturned) {
    add_unmergeable(memory, 100);
    // The counting snapshot is the first allocation, the extension the second.
    fw.fail_allocations_from(1);
    EXPECT_FALSE(run());
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(memory.exit_called());
    EXPECT_TRUE(fw.live.empty()) << "the counting snapshot is freed";
}

INSTANTIATE_FOR_BOTH_WIDTHS(ExitBoot);

// The conversion alone, over a map the test lays out in a record's efi_boot_block.
class E820Conversion : public testing::Test {
  protected:
    // The map lies in a buffer of exactly its size.
    efi_status convert(const std::vector<efi_memory_descriptor>& map, u64 room = 0, u32 stride = 48) {
        // Kept in a member so that the map outlives this call. The buffer has no slack, which lets
        // a memory checker notice a read past the last descriptor.
        bytes = memory_map_bytes(map, stride);
        u64 address = reinterpret_cast<u64>(bytes.data());
        bp.efi_boot_block.memory_map_lo = u32(address);
        bp.efi_boot_block.memory_map_hi = u32(address >> 32);
        bp.efi_boot_block.descriptor_bytes = stride;
        bp.efi_boot_block.memory_map_size = u32(bytes.size());
        // A room of 0 passes a null node, and the single byte is just a placeholder. The buffer is
        // a member because a successful conversion may link it into the record's chain, where a
        // test can still follow it.
        extension.assign(room ? room : 1, 0);
        return convert_memory_map_to_e820(bp, room ? reinterpret_cast<setup_data*>(extension.data()) : nullptr, room);
    }
    std::vector<e820_range> ranges() const { return {bp.e820_ranges, bp.e820_ranges + bp.e820_count}; }
    static efi_memory_descriptor d(u32 type, u64 start, u64 pages) {
        efi_memory_descriptor x{};
        x.type = type;
        x.physical_start = start;
        x.number_of_pages = pages;
        return x;
    }
    boot_params bp{};
    std::vector<u8> bytes;
    std::vector<u8> extension;
};

TEST_F(E820Conversion, MergesOnlyTouchingRangesOfOneKindWithTheRangeBefore) {
    // Page counts are in 4 KiB units, so 16 pages are 0x10000 bytes. In the dropped-type case the
    // range ends at 0x110000, exactly where the third descriptor starts, so they join across the
    // one between. In the last case types 13 and 6 both become kind 2 and touch, so six
    // descriptors give five ranges.
    struct {
        const char* name;
        std::vector<efi_memory_descriptor> map;
        std::vector<e820_range> expected;
    } cases[] = {
        {"loader data then conventional memory merge",
         {d(2, 0x100000, 16), d(7, 0x110000, 16)},
         {{0x100000, 0x20000, E820_KIND_USABLE}}},
        {"a gap keeps two ranges",
         {d(7, 0x100000, 16), d(7, 0x111000, 16)},
         {{0x100000, 0x10000, 1}, {0x111000, 0x10000, 1}}},
        {"a dropped type does not end the range",
         {d(7, 0x100000, 16), d(15, 0x200000, 1), d(3, 0x110000, 16)},
         {{0x100000, 0x20000, 1}}},
        {"merging never looks further back",
         {d(7, 0x100000, 16), d(9, 0x110000, 1), d(7, 0x111000, 1)},
         {{0x100000, 0x10000, 1}, {0x110000, 0x1000, 3}, {0x111000, 0x1000, 1}}},
        {"every kind",
         {d(0, 0, 1), d(8, 0x1000, 1), d(10, 0x2000, 1), d(14, 0x3000, 1), d(13, 0x4000, 1), d(6, 0x5000, 1)},
         {{0, 0x1000, 2}, {0x1000, 0x1000, 5}, {0x2000, 0x1000, 4}, {0x3000, 0x1000, 7}, {0x4000, 0x2000, 2}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // convert does not clear the record, so ranges or a chain head from the previous case
        // would remain.
        bp = {};
        ASSERT_EQ(convert(c.map), EFI_SUCCESS);
        EXPECT_EQ(ranges(), c.expected);
    }
}

// Descriptors lie at the firmware's stride, at any alignment; a stride shorter than a descriptor would have
// the last one read past the map and is refused.
TEST_F(E820Conversion, DescriptorsAreReadAtAnyStrideFromADescriptorsLengthOn) {
    std::vector<efi_memory_descriptor> map = {d(7, 0x100000, 16), d(9, 0x110000, 1), d(7, 0x111000, 1)};
    std::vector<e820_range> expected = {{0x100000, 0x10000, 1}, {0x110000, 0x1000, 3}, {0x111000, 0x1000, 1}};
    // Stride 40 packs the descriptors with no padding, and the odd strides 41 and 63 put the
    // second one at an odd offset.
    for (u32 stride : {40, 41, 44, 48, 63}) {
        SCOPED_TRACE(stride);
        bp = {};
        ASSERT_EQ(convert(map, 0, stride), EFI_SUCCESS);
        EXPECT_EQ(ranges(), expected);
    }
    // Stride 0 would never move on to the next descriptor. The count must stay 0, so the refusal
    // comes before a range is written.
    for (u32 stride : {0, 8, 39}) {
        SCOPED_TRACE(stride);
        bp = {};
        EXPECT_EQ(convert(map, 0, stride), EFI_LOAD_ERROR);
        EXPECT_EQ(bp.e820_count, 0);
    }
}

// The table being full must not by itself send a descriptor to the extension: merging has to be
// tried first. The last descriptor starts at 128 MiB, where range 127 ends, and has the same type,
// so that range grows to 2 MiB. The 200 bytes offered go unused.
TEST_F(E820Conversion, ExactlyOneHundredTwentyEightRangesNeedNoNode) {
    std::vector<efi_memory_descriptor> map;
    for (int i = 0; i < 128; ++i)
        map.push_back(d(i % 2 ? 9 : 7, i * MIB, 256));
    // A last descriptor that continues the 128th range merges into it inside the record.
    map.push_back(d(9, 128 * MIB, 256));
    ASSERT_EQ(convert(map, 200), EFI_SUCCESS);
    EXPECT_EQ(bp.e820_count, 128);
    EXPECT_EQ(bp.e820_ranges[127].range_length, 2 * MIB);
    EXPECT_EQ(bp.hdr.setup_data_head, 0u);
}

// 130 ranges leave two for the extension, which needs 16 + 2 * 20 = 56 bytes. No node at all and
// 55 bytes are both too small.
TEST_F(E820Conversion, NoRoomOrALoopingChainFails) {
    std::vector<efi_memory_descriptor> map;
    for (int i = 0; i < 130; ++i)
        map.push_back(d(i % 2 ? 9 : 7, i * MIB, 256));
    EXPECT_EQ(convert(map), EFI_BUFFER_TOO_SMALL);
    bp = {};
    EXPECT_EQ(convert(map, 2 * 20 + 15), EFI_BUFFER_TOO_SMALL);

    bp = {};
    // Two nodes that point at each other have no end to append to, so the search for one must give
    // up. The room is exactly sufficient here, which leaves the chain as the one cause of the
    // error.
    setup_data loop[2] = {};
    loop[0].chain_next = reinterpret_cast<u64>(&loop[1]);
    loop[1].chain_next = reinterpret_cast<u64>(&loop[0]);
    bp.hdr.setup_data_head = reinterpret_cast<u64>(&loop[0]);
    EXPECT_EQ(convert(map, 2 * 20 + 16), EFI_LOAD_ERROR);
}

}  // namespace
