// unpack_kernel_payload as both roads call it: a packed payload in input_data, sizes in image_sizes, an
// output area sized from them, and a returning error callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload.h"
#include "tests/bzip2/stream_oracles.h"
#include "tests/bzip2/stream_writer.h"
#include "tests/payload/elf_image.h"
#include "tests/payload/image_data.h"
#include "tests/support/fake_ports.h"
#include "tests/support/halt_catcher.h"

namespace {

using elf_image::BASE;
using elf_image::MIB2;
// The standard I/O base of the first PC serial port; the console is pointed at it so that its
// output lands in the port log.
constexpr u16 COM1 = 0x3f8;

// Kept outside the fixture because the error callback is a plain function with no context
// argument. SetUp empties it.
std::vector<std::string> messages;
// Returns to its caller, unlike boot_fatal, so a failing unpack comes back with UNPACK_FAILED and
// the test can look at what was reported.
void record(const char* message) { messages.push_back(message); }

// The area comes from aligned_alloc and has to go back through free; the default deleter of
// unique_ptr would use delete.
struct area_deleter {
    void operator()(u8* p) const { std::free(p); }
};

// A test calls load or load_kernel first, then unpack: loading fills the global input_data and
// test_image_sizes and allocates a fresh area. Tests that loop over cases call SetUp again for
// each one, because the heap record, the messages and the console are globals that would otherwise
// carry over.
class Unpack : public testing::Test {
  protected:
    void SetUp() override {
        boot_heap = {};
        messages.clear();
        console.console_serial_port = COM1;
        // The line status register reads as transmitter empty, so code that polls it before
        // sending a byte can go on.
        ports.set_value(COM1 + UART_LINE_STATUS, UART_LSR_TRANSMIT_EMPTY);
    }
    void TearDown() override { console = {}; }

    // Puts a packed payload (stream and trailer) into the image and sizes the output area from the sizes.
    void load(const bytes& stream, u64 output_len, u64 kernel_total_size) {
        ASSERT_LE(stream.size() + 4, TEST_PAYLOAD_CAPACITY);
        std::memcpy(input_data, stream.data(), stream.size());
        // The payload ends in the unpacked length as 32 bits, the same trailer the packer test
        // checks.
        u32 trailer = static_cast<u32>(output_len);
        std::memcpy(input_data + stream.size(), &trailer, 4);
        // The input length counts the four trailer bytes as well as the stream. The text span is
        // left at 0.
        test_image_sizes = {kernel_total_size, 0, static_cast<u32>(stream.size() + 4), static_cast<u32>(output_len)};
        area_size = kernel_output_area_size(test_image_sizes);
        // The extra 2 MiB lie behind the area that the sizes allow, so a write past its end hits
        // memory the test owns and can inspect.
        area.reset(static_cast<u8*>(std::aligned_alloc(MIB2, area_size + MIB2)));
        // The 0xcc paint shows later which bytes were left untouched, both in a segment's memory
        // tail and behind the area.
        std::memset(area.get(), 0xcc, area_size + MIB2);
    }
    // The total size is the caller's choice and is not derived from the image, so a test can make
    // the two disagree.
    void load_kernel(const bytes& elf, u64 kernel_total_size) {
        load(compress_libbz2(elf, 9), elf.size(), kernel_total_size);
    }
    u64 unpack() { return unpack_kernel_payload(area.get(), BASE, record); }

    fake_ports ports;
    std::unique_ptr<u8, area_deleter> area;
    u64 area_size = 0;
};

// The first segment moves from 0x1000 to 0 with a length of 0x3000, so source and destination
// share 0x1000 to 0x3000. Checking against the separate elf buffer shows whether the move kept
// those bytes. The entry BASE + 0x1234 must come back as the plain offset 0x1234.
TEST_F(Unpack, PlacesEachLoadSegmentAndReturnsTheEntryOffset) {
    elf_image::spec s;
    s.entry = BASE + 0x1234;
    s.segments = {
        {.offset = 0x1000, .paddr = BASE, .filesz = 0x3000},  // moves down
        {.flags = elf_image::PF_R | elf_image::PF_W, .offset = 0x4000, .paddr = BASE + 2 * MIB2, .filesz = 0x2000},
    };
    bytes elf = elf_image::build(s);
    // The total is the end of the second segment: 2 * MIB2 for its place plus its 0x2000 bytes.
    load_kernel(elf, 2 * MIB2 + 0x2000);
    ASSERT_EQ(unpack(), 0x1234u);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(0, std::memcmp(area.get(), elf.data() + 0x1000, 0x3000));
    EXPECT_EQ(0, std::memcmp(area.get() + 2 * MIB2, elf.data() + 0x4000, 0x2000));
    EXPECT_EQ(ports.written_to(COM1), "Parsing ELF... ");
    // No allocation may be outstanding after unpacking, and the next pointer must be back at the
    // base, so the whole heap is free again.
    EXPECT_EQ(boot_heap.boot_heap_live, 0);
    EXPECT_EQ(boot_heap.boot_heap_next, boot_heap.boot_heap_base);
}

// One kernel image and the single message its placement must produce.
struct placement_case {
    const char* name;
    elf_image::spec elf;
    const char* failure;  // nullptr: placement succeeds
};

// A placement failure is reported like a decoding failure, so each road ends it the way it ends those: the
// legacy road's callback stops the boot.
TEST_F(Unpack, PlacementFailureThroughTheLegacyCallbackHalts) {
    load_kernel(elf_image::build({.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100}}, .magic = false}),
                0x1000);
    // The halt surfaces as a boot_halted exception, which lets the test go on and read what was
    // printed before it.
    EXPECT_THROW(unpack_kernel_payload(area.get(), BASE, boot_fatal), boot_halted);
    std::string text = ports.written_to(COM1);
    EXPECT_NE(text.find("Kernel is not a valid ELF file"), std::string::npos) << text;
    EXPECT_NE(text.find(" -- System halted"), std::string::npos) << text;
}

TEST_F(Unpack, PlacementTable) {
    using elf_image::segment;
    // The first two rows need opposite copy directions. Moving 0x1000 to 0x1800 with an ascending
    // copy would overwrite bytes from 0x1800 on before they were read; moving 0x1800 to 0x1000
    // would break a descending copy in the same way. The alignment MIB2 + 1 is larger than 2 MiB
    // but leaves a remainder of 1, so a mere size comparison would let it through. In the last row
    // 60000 headers of 56 bytes need 3360000 bytes.
    placement_case cases[] = {
        {"destination above an overlapping source",
         {.segments = {{.offset = 0x1000, .paddr = BASE + 0x1800, .filesz = 0x3000}}},
         nullptr},
        {"destination below an overlapping source",
         {.segments = {{.offset = 0x1800, .paddr = BASE + 0x1000, .filesz = 0x3000}}},
         nullptr},
        {"p_align 0 passes", {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = 0}}}, nullptr},
        {"p_align 4 MiB passes",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = 2 * MIB2}}},
         nullptr},
        {"p_align 4 KiB stops",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = 0x1000}}},
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"p_align 1 MiB stops",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = MIB2 / 2}}},
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"p_align 2 MiB + 1 stops",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = MIB2 + 1}}},
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"other header types are skipped",
         {.segments = {{.type = elf_image::PT_NOTE, .offset = 0x1000, .paddr = 0, .filesz = 0x10, .align = 4},
                       {.type = elf_image::PT_GNU_STACK, .offset = 0, .paddr = 0, .filesz = 0, .align = 16},
                       {.offset = 0x1000, .paddr = BASE + 0x10000, .filesz = 0x800}}},
         nullptr},
        {"no ELF magic",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100}}, .magic = false},
         "Kernel is not a valid ELF file"},
        {"segment placed below the link base",
         {.segments = {{.offset = 0x1000, .paddr = BASE - MIB2, .filesz = 0x100}}},
         "LOAD segment lies outside the kernel area"},
        {"segment placed beyond the area",
         {.segments = {{.offset = 0x1000, .paddr = BASE + 2 * MIB2 - 0x80, .filesz = 0x100}}},
         "LOAD segment lies outside the kernel area"},
        {"two segments over the same memory",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x2000},
                       {.offset = 0x3000, .paddr = BASE + 0x1000, .filesz = 0x1000}}},
         "LOAD segments overlap"},
        {"a later segment over an earlier one's zero-initialised tail",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .memsz = 0x3000},
                       {.offset = 0x2000, .paddr = BASE + 0x2000, .filesz = 0x100}}},
         "LOAD segments overlap"},
        {"a move over the file bytes of a segment still to move",
         {.segments = {{.offset = 0x1000, .paddr = BASE + 0x2800, .filesz = 0x1000},
                       {.offset = 0x3000, .paddr = BASE + 0x10000, .filesz = 0x1000}}},
         "LOAD segments overlap"},
        {"entry point just below the link base",
         {.entry = BASE - 1, .segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100}}},
         "Kernel entry point lies outside the kernel area"},
        {"entry point beyond the area",
         {.entry = BASE + 2 * MIB2, .segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100}}},
         "Kernel entry point lies outside the kernel area"},
        {"header table beyond the area",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100}}, .phnum_override = 60000},
         "Kernel is not a valid ELF file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once for the whole test, so each row needs its own call to
        // start with an unused heap and no messages.
        SetUp();
        ports.clear_log();
        bytes elf = elf_image::build(c.elf);
        // The same small total is used for each row. The row that places 0x800 bytes at 0x10000
        // must still succeed, so the limit that counts is the size of the area and not this total.
        load_kernel(elf, 0x1000);
        if (c.failure != nullptr) {
            EXPECT_EQ(unpack(), UNPACK_FAILED);
            // Comparing the whole vector also proves that the callback ran exactly once.
            EXPECT_EQ(messages, std::vector<std::string>{c.failure});
            EXPECT_EQ(boot_heap.boot_heap_live, 0);
            continue;
        }
        // The rows that succeed set no entry, and the offset expected for them is 0.
        ASSERT_EQ(unpack(), 0u);
        for (const auto& seg : c.elf.segments) {
            // Other header types are not moved, and the PT_NOTE row has paddr 0, for which paddr -
            // BASE would point far outside the area.
            if (seg.type != elf_image::PT_LOAD)
                continue;
            EXPECT_EQ(0, std::memcmp(area.get() + (seg.paddr - BASE), elf.data() + seg.offset, seg.filesz));
        }
    }
}

// Unpacking copies the 0x100 file bytes but must not clear the rest of the 0x3000 bytes of memory.
// The segment goes to 2 MiB, far from its file bytes at 0x1000, and the remainder is expected to
// hold the paint from load.
TEST_F(Unpack, MemoryTailBeyondTheFileBytesIsLeftAlone) {
    elf_image::spec s;
    s.segments = {{.offset = 0x1000, .paddr = BASE + MIB2, .filesz = 0x100, .memsz = 0x3000}};
    bytes elf = elf_image::build(s);
    load_kernel(elf, MIB2 + 0x3000);
    ASSERT_EQ(unpack(), 0u);
    EXPECT_EQ(0, std::memcmp(area.get() + MIB2, elf.data() + 0x1000, 0x100));
    for (u64 i = MIB2 + 0x100; i < MIB2 + 0x3000; ++i)
        ASSERT_EQ(area.get()[i], 0xcc) << "byte " << i;
}

TEST_F(Unpack, DecodingFailures) {
    bytes elf = elf_image::build({.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x1000}}});
    bytes good = compress_libbz2(elf, 9);
    // Each call works on a fresh copy of the good stream, so the defects do not add up.
    auto with_byte = [&](std::size_t at, u8 value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    bytes corrupt_crc = good;
    // The header takes 4 bytes and the block marker 6, so the block CRC fills bytes 10 to 13 and
    // byte 12 is its third.
    corrupt_crc[12] ^= 0x01;  // inside the first block's CRC
    bytes corrupt_stream_crc = good;
    std::size_t stream_crc = stream_crc_bit(good);
    // The stream CRC need not start on a byte boundary, and bzip2 numbers bits from the top of
    // each byte: bit 83 would be byte 10 with mask 0x10.
    corrupt_stream_crc[stream_crc / 8] ^= static_cast<u8>(0x80 >> (stream_crc % 8));
    // The end marker, the stream CRC and the padding take at most 11 bytes (48 + 32 + 7 bits), so
    // cutting 12 also removes the end of the block data.
    bytes cut = bytes(good.begin(), good.end() - 12);
    struct row {
        const char* name;
        bytes stream;
        const char* message;  // nullptr: no callback call
    } rows[] = {
        {"level digit 0", with_byte(3, '0'), nullptr},
        {"lower-case b", with_byte(0, 'b'), nullptr},
        {"h replaced", with_byte(2, 'H'), nullptr},
        {"block CRC mismatch", corrupt_crc, "Data integrity error when decompressing."},
        {"stream CRC mismatch", corrupt_stream_crc, "Data integrity error when decompressing."},
        {"stream cut short", cut, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        load(r.stream, elf.size(), 0x1000);
        EXPECT_EQ(unpack(), UNPACK_FAILED);
        // For a row without a message both outcomes pass: silence, or the integrity message alone.
        // The return value and the heap check still apply.
        if (r.message == nullptr)
            EXPECT_TRUE(messages.empty() ||
                        messages == std::vector<std::string>{"Data integrity error when decompressing."});
        else
            EXPECT_EQ(messages, std::vector<std::string>{r.message});
        EXPECT_EQ(boot_heap.boot_heap_live, 0);
    }
}

TEST_F(Unpack, NullOutputIsReported) {
    // The stream itself is valid and holds one byte, which leaves the null area as the only reason
    // to fail.
    load(compress_libbz2({'x'}, 9), 1, 0x1000);
    EXPECT_EQ(unpack_kernel_payload(nullptr, BASE, record), UNPACK_FAILED);
    EXPECT_EQ(messages, std::vector<std::string>{"Could not allocate output buffer"});
}

// A flip must end in one of two ways: failure, with at most the integrity message, or success with
// the original segment bytes in place. The image is far smaller than a level-9 block, so the
// stream has a single block CRC, which starts at bit 80, behind 32 header bits and 48 marker bits.
TEST_F(Unpack, EveryFlippedBitFailsOrDecodesTheSameBytes) {
    bytes elf = elf_image::build({.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x2000}}});
    bytes good = compress_libbz2(elf, 9);
    // Every eleventh bit, and every bit of the CRC fields (the one block's, behind its marker, and the
    // stream's), where a flip always fails.
    constexpr std::size_t BLOCK_CRC_BIT = 32 + 48;
    const std::size_t stream_crc = stream_crc_bit(good);
    auto in_a_crc = [&](std::size_t bit) {
        return (bit >= BLOCK_CRC_BIT && bit < BLOCK_CRC_BIT + 32) || (bit >= stream_crc && bit < stream_crc + 32);
    };
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        // Eleven shares no factor with 8, so the samples move through all eight positions within a
        // byte: bit 11 is position 3 of byte 1, bit 22 position 6 of byte 2.
        if (bit % 11 != 0 && !in_a_crc(bit))
            continue;
        bytes b = good;
        b[bit / 8] ^= static_cast<u8>(0x80 >> (bit % 8));
        SetUp();
        // Loading again for each flip also repaints the area, so bytes placed by an earlier
        // success cannot make a later comparison pass.
        load(b, elf.size(), 0x1000);
        u64 result = 0;
        // The recording callback does not halt, so a boot_halted exception here means some other
        // path stopped the boot. Catching it names the bit and lets the loop go on.
        try {
            result = unpack();
        } catch (const boot_halted&) {
            ADD_FAILURE() << "placement reached with a corrupt image, bit " << bit;
            continue;
        }
        if (result == UNPACK_FAILED) {
            EXPECT_TRUE(messages.empty() ||
                        messages == std::vector<std::string>{"Data integrity error when decompressing."})
                << "bit " << bit;
        } else {
            EXPECT_FALSE(in_a_crc(bit)) << "a flipped CRC bit accepted, bit " << bit;
            // Some bits carry nothing (a group no selector names, padding); every CRC held, so the bytes are
            // the original ones.
            EXPECT_EQ(result, 0u) << "bit " << bit;
            EXPECT_EQ(0, std::memcmp(area.get(), elf.data() + 0x1000, 0x2000)) << "bit " << bit;
        }
        EXPECT_EQ(boot_heap.boot_heap_live, 0);
    }
}

// Checks the limit from both sides: a stream longer than the area must fail without touching the
// guard behind it, and an image of exactly the area's size must decode.
TEST_F(Unpack, OutputIsBoundedByTheArea) {
    // The sizes promise 1 MiB; the stream holds 3 MiB: the area (2 MiB) overflows.
    bytes big = system_binary(3 << 20);
    // The trailer and the sizes both say 1 MiB, so only the decoder's own output limit can stop
    // the 3 MiB stream.
    load(compress_libbz2(big, 9), 1 << 20, 1 << 20);
    EXPECT_EQ(unpack(), UNPACK_FAILED);
    EXPECT_EQ(messages, std::vector<std::string>{"Data integrity error when decompressing."});
    for (u64 i = 0; i < MIB2; ++i)
        ASSERT_EQ(area.get()[MIB2 + i], 0xcc) << "written past the area at " << i;

    // An image that fills the area to its last byte decodes.
    SetUp();
    elf_image::spec s;
    // The segment ends at 0x100000 + 0x1000, which is the total of 0x101000 passed below. The file
    // size of MIB2 is what brings the decoded image up to the last byte of the area.
    s.segments = {{.offset = 0x1000, .paddr = BASE + 0x100000, .filesz = 0x1000}};
    s.file_size = MIB2;
    bytes exact = elf_image::build(s);
    load_kernel(exact, 0x101000);
    ASSERT_EQ(area_size, MIB2);
    EXPECT_EQ(unpack(), 0u);
    EXPECT_TRUE(messages.empty());
}

// A stream without blocks decodes successfully to nothing, so the ELF stage works on whatever the
// area held before. The two halves differ only in that content: zeros fail the magic check, a
// ready image is accepted.
TEST_F(Unpack, EmptyStreamLeavesTheAreaToTheElfStage) {
    stream_writer w;
    w.put_header(9);
    w.put_end(0x5a5a5a5a);  // not compared: nothing was produced
    bytes empty = w.finish();

    load(empty, 0, 0x1000);
    std::memset(area.get(), 0, area_size);
    EXPECT_EQ(unpack(), UNPACK_FAILED);
    EXPECT_EQ(messages, std::vector<std::string>{"Kernel is not a valid ELF file"});

    // The area already holds a placed-in-place ELF image: it is taken as decoded.
    SetUp();
    bytes elf = elf_image::build({.entry = BASE + 0x40, .segments = {{.offset = 0, .paddr = BASE, .filesz = 0x1000}}});
    load(empty, 0, 0x1000);
    // Has to follow load, which allocates a new area and paints it. The segment has file offset 0
    // and address BASE, so its bytes are already at their destination.
    std::memcpy(area.get(), elf.data(), elf.size());
    EXPECT_EQ(unpack(), 0x40u);
}

TEST_F(Unpack, HeapIsSetUpOnlyWhenNobodyDidIt) {
    bytes elf = elf_image::build({.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100}}});
    load_kernel(elf, 0x1000);
    ASSERT_EQ(unpack(), 0u);
    EXPECT_EQ(boot_heap.boot_heap_base, reinterpret_cast<uintptr_t>(boot_heap_area));
    EXPECT_EQ(boot_heap.boot_heap_limit, boot_heap.boot_heap_base + 0x400000);

    // A heap set up elsewhere keeps its values (here a region inside the same area, with room enough).
    boot_heap.boot_heap_base = reinterpret_cast<uintptr_t>(boot_heap_area) + 64;
    boot_heap.boot_heap_limit = boot_heap.boot_heap_base + 0x3fff00;
    boot_heap.boot_heap_next = 0;
    // No new load is needed: unpacking writes to the area, and input_data and the sizes still hold
    // the same payload.
    ASSERT_EQ(unpack(), 0u);
    EXPECT_EQ(boot_heap.boot_heap_base, reinterpret_cast<uintptr_t>(boot_heap_area) + 64);
    EXPECT_EQ(boot_heap.boot_heap_limit, boot_heap.boot_heap_base + 0x3fff00);
}

TEST_F(Unpack, PeakHeapUseAtLevel9StaysInsideTheArea) {
    // Paint the heap, decode several full level-9 blocks, and find the highest byte that changed.
    std::memset(boot_heap_area, 0xa5, sizeof boot_heap_area);
    elf_image::spec s;
    s.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x1000}};
    // 3 MiB is more than three level-9 blocks of 900000 bytes, so the figure includes going from
    // one full block to the next.
    s.file_size = 3 << 20;
    bytes elf = elf_image::build(s);
    bytes varied = system_binary(3 << 20);
    // The varied bytes start at 0x2000, where the only segment's file bytes end, so the headers
    // and the segment stay as built.
    std::memcpy(elf.data() + 0x2000, varied.data(), elf.size() - 0x2000);
    load_kernel(elf, 0x1000);
    ASSERT_EQ(unpack(), 0u);
    // Scans down from the top for the first byte that lost its paint. A written byte that happens
    // to be 0xa5 counts as untouched, so the result is a lower bound.
    std::size_t peak = sizeof boot_heap_area;
    while (peak > 0 && boot_heap_area[peak - 1] == 0xa5)
        --peak;
    std::printf("peak boot heap use at level 9: %zu bytes of %llu\n", peak,
                static_cast<unsigned long long>(BOOT_HEAP_SIZE));
    // The lower limit shows that the scan saw real use; a heap that was not touched would give 0
    // and pass the upper limit alone.
    EXPECT_GT(peak, 3600000u);
    EXPECT_LT(peak, BOOT_HEAP_SIZE);
}

}  // namespace
