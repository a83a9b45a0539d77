// The image builder's refusals of broken layouts, its choice of inplace_size, and how it places a real-mode
// setup, on small hand-made parts.
#include <cstring>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/image_builder/elf_file.h"
#include "tools/image_builder/image_error.h"
#include "tools/image_builder/image_format.h"
#include "tests/image/well_formed_part.h"

namespace image_builder {
namespace {

using ::testing::HasSubstr;

// Copies the bytes out with memcpy because an offset into the image need not be aligned for a
// direct load. The value comes out in the host's byte order, so the expected numbers hold on a
// little-endian host. Nothing checks that at + 4 lies inside b.
uint32_t read32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t read16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// Without a setup the real-mode part still takes 0x5000 bytes. The sector count leaves out the
// boot sector: 0x5000 / 0x200 is 40, so byte 0x1f1 holds 39 (0x27). The field at 0x224 is 0x4020,
// where setup memory would begin, plus 0x400 of stack, less 0x200, which gives 0x4220.
TEST(ImageBuilder, AssemblesAWellFormedLayoutWithoutASetup) {
    const assembled_image image = assemble_image(well_formed_part(), {});
    EXPECT_EQ(image.figures.realmode_size, 0x5000u);
    EXPECT_EQ(image.bytes.size(), 0x5000u + 0x1200u);
    EXPECT_EQ(image.bytes[0x1f1], 0x27);                  // setup sectors
    EXPECT_EQ(read32(image.bytes, 0x1f4), 0x1200u / 16);  // image_paragraphs
    EXPECT_EQ(read16(image.bytes, 0x20e), 0u);            // no version text
    EXPECT_EQ(read16(image.bytes, 0x224), 0x4020u + 0x400 - 0x200);
    // The image carries its own CRC in its last bytes, so running the CRC over the whole image,
    // trailer included, leaves 0.
    EXPECT_EQ(image_crc(image.bytes.data(), image.bytes.size()), 0u);
}

// The usual CRC-32 of these nine digits is 0xcbf43926; its complement 0x340bc6d9 is the value
// before the final inversion. Leaving that inversion out is what makes the check over data plus
// trailer come to 0 in the other tests.
TEST(ImageBuilder, CrcIsTheReflectedCrcWithoutFinalInversion) {
    EXPECT_EQ(image_crc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x340bc6d9u);
}

// One way to spoil a layout that is otherwise accepted. breaks edits the part or the setup in
// place, and message is a fragment the error text must contain, so each case pins the check that
// fires and not just the fact of a refusal.
struct broken_layout {
    const char* name;
    std::function<void(protected_mode_part&, realmode_setup&)> breaks;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// broken_layout. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const broken_layout& c, std::ostream* os) { *os << c.name; }

class RefusedLayout : public ::testing::TestWithParam<broken_layout> {};

// Each case starts from a fresh well-formed part and an empty setup, so a single change is the
// cause of the refusal. FAIL() records the failure and returns from the test without throwing, so
// the handler below does not catch it.
TEST_P(RefusedLayout, IsRefusedWithAMessageThatNamesTheRelation) {
    protected_mode_part pm = well_formed_part();
    realmode_setup setup;
    GetParam().breaks(pm, setup);
    try {
        assemble_image(pm, setup);
        FAIL() << "layout accepted";
    } catch (const image_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relations, RefusedLayout,
    ::testing::Values(
        broken_layout{"Head64Moved", [](auto& pm, auto&) { pm.head64_start = 0x1f0; }, "it must be at offset 0x200"},
        broken_layout{"HandoversTooClose", [](auto& pm, auto&) { pm.efi_handover64 = 0x7f0; },
                      "must lie 0x200 bytes after efi_handover32"},
        broken_layout{"DataOffSectionAlignment",
                      [](auto& pm, auto&) {
                          // The file grows by the same 0x100 as the start moves, so .data keeps
                          // its length of 0x200 and the start address is what breaks the rule.
                          pm.data_offset = 0x1100;
                          pm.file_bytes.resize(0x1300);
                      },
                      "not on the 0x1000 section alignment"},
        broken_layout{"DataOffFileAlignment", [](auto& pm, auto&) { pm.file_bytes.resize(0x1300); },
                      "multiple of the 0x200 file alignment"},
        broken_layout{"MemorySizeUnaligned", [](auto& pm, auto&) { pm.memory_size = 0x30800; },
                      "end on the 0x1000 section alignment"},
        broken_layout{"PayloadLengthDiffers", [](auto& pm, auto&) { pm.input_len = 0xfc; },
                      "image_size_block's input_len"},
        broken_layout{"CodeNotBehindPayload", [](auto& pm, auto&) { pm.relocated_start = 0x350; },
                      "must directly follow the payload"},
        broken_layout{"EntryInData", [](auto& pm, auto&) { pm.efi_image_entry = 0x1010; },
                      "efi_image_entry must lie in the code"},
        broken_layout{"NoInfoMagic", [](auto& pm, auto&) { pm.file_bytes[0xf00] = 'q'; }, "does not hold \"QvRz\""},
        broken_layout{"SetupOverHeader",
                      [](auto&, auto& rm) {
                          // Covers 0x200 to 0x280 and so runs over the header fields, which end at
                          // 0x26c.
                          rm.pieces.push_back({0x200, std::vector<uint8_t>(0x80, 1)});
                      },
                      "overlap the header"},
        broken_layout{"SetupOverCompat",
                      [](auto&, auto& rm) {
                          // Starts in the free space above the header but ends at 0x4010, past the
                          // .compat entry address stored at 0x4004.
                          rm.pieces.push_back({0x3ff0, std::vector<uint8_t>(0x20, 1)});
                      },
                      "overlap the header (below 0x26c) or the .compat records"},
        broken_layout{"SetupBeyondSegment",
                      [](auto&, auto& rm) {
                          // Starts at a permitted offset, but 0x4020 + 0xc000 is 0x10020, 0x20
                          // bytes past the 64 KiB a real-mode segment can address.
                          rm.pieces.push_back({0x4020, std::vector<uint8_t>(0xc000, 1)});
                      },
                      "beyond its 64 KiB segment"},
        broken_layout{"SetupMemoryBeyondSegment", [](auto&, auto& rm) { rm.memory_end = 0x10400; },
                      "beyond its 64 KiB segment"},
        // Rounded up to 2 MiB this size wraps to 0: the image would reserve no room for the kernel.
        broken_layout{"KernelSizeWrapsTheInplaceSize",
                      [](auto& pm, auto&) { pm.kernel_total_size = ~uint64_t{0} - 0x1ffffe; },
                      "kernel_total_size 0xffffffffffe00001 does not fit"},
        broken_layout{"VersionTextOutside", [](auto&, auto& rm) { rm.version_text = 0x100; },
                      "version text at 0x100 lies outside"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two pieces sit at the lowest places a setup may use: 0x26c, right behind the header, and
// 0x4020, behind the .compat records. The header fields must follow from them: 0x6000 / 0x200 - 1
// is 0x2f sectors, and the version text at 0x44a0 is stored less 0x200, as 0x42a0.
TEST(ImageBuilder, PlacesTheRealModeSetupAndDerivesItsHeaderFields) {
    realmode_setup setup;
    setup.pieces.push_back({0x26c, {0x66, 0x90}});
    std::vector<uint8_t> data(0x10e0, 0x5a);
    setup.pieces.push_back({0x4020, data});  // ends at 0x5100: the part grows to 0x6000
    // Lies above the last stored byte at 0x5100, as zero-initialised data would. The field at
    // 0x224 has to be derived from this end and not from the stored bytes: 0x59c0 + 0x400 - 0x200
    // is 0x5bc0.
    setup.memory_end = 0x59c0;
    setup.version_text = 0x44a0;
    const assembled_image image = assemble_image(well_formed_part(), setup);

    EXPECT_EQ(image.figures.realmode_size, 0x6000u);
    EXPECT_EQ(image.bytes[0x1f1], 0x2f);
    EXPECT_EQ(image.bytes[0x26c], 0x66);
    EXPECT_EQ(image.bytes[0x5000], 0x5a);
    EXPECT_EQ(read16(image.bytes, 0x20e), 0x42a0u);           // version_text_offset
    EXPECT_EQ(read16(image.bytes, 0x224), 0x5bc0u);           // setup end + stack - 0x200
    EXPECT_EQ(read32(image.bytes, 0x4004), 0x6000u + 0x410);  // .compat entry follows the part's growth
    EXPECT_EQ(image_crc(image.bytes.data(), image.bytes.size()), 0u);
}

// The three inputs that differ between the cases; the rest of the part stays well formed. expected
// is written as the distance of the move plus memory_size, so the term that decided the distance
// can be read off.
struct inplace_case {
    const char* name;
    uint32_t output_len;
    uint64_t kernel_total_size;
    uint64_t memory_size;
    uint64_t expected;
};

void PrintTo(const inplace_case& c, std::ostream* os) { *os << c.name; }

class InplaceSize : public ::testing::TestWithParam<inplace_case> {};

// The distance is the larger of two values: the decoded size rounded up to 2 MiB, and the
// zero-initialised span. In the first case 0x1c26c08 exceeds 0x1c00000 and rounds up to 0x1e00000.
// In the last, 0x800000 - 0x1200 is 0x7fee00, which becomes 0x7ff000 on a 0x1000 boundary and
// outweighs the 0x200000 the small kernel needs.
TEST_P(InplaceSize, KeepsTheMovedImageAboveTheDecodedKernel) {
    protected_mode_part pm = well_formed_part();
    pm.output_len = GetParam().output_len;
    pm.kernel_total_size = GetParam().kernel_total_size;
    pm.memory_size = GetParam().memory_size;
    EXPECT_EQ(choose_inplace_size(pm), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, InplaceSize,
    ::testing::Values(
        // The larger of the decoded length and the placed kernel, in 2 MiB units, lies below the move.
        inplace_case{"OutputLenRules", 0x1c26c08, 0x1c00000, 0x30000, 0x1e00000 + 0x30000},
        inplace_case{"KernelTotalSizeRules", 0x1234, 0x500000, 0x30000, 0x600000 + 0x30000},
        inplace_case{"Exact2mib", 0x200000, 0x200000, 0x30000, 0x200000 + 0x30000},
        // A small kernel: the zero-initialised span (memory beyond the 0x1200 file bytes) keeps the distance.
        inplace_case{"ZeroInitialisedRules", 0x1000, 0x1000, 0x800000, 0x7ff000 + 0x800000}),
    [](const auto& info) { return std::string(info.param.name); });

// A minimal ELF64 file: header, one allocated section of 16 bytes at 0x1000, the section-name table.
std::vector<uint8_t> small_elf() {
    std::vector<uint8_t> f(0x200, 0);
    // The literal is split after \x7f because a hex escape takes in all hex digits that follow,
    // and the E of ELF is one. The three bytes behind the magic mark a 64-bit, little-endian file
    // of version 1.
    std::memcpy(f.data(),
                "\x7f"
                "ELF\x02\x01\x01",
                7);
    // Stores the low width bytes of v, lowest first, whatever the host's own byte order.
    auto put = [&](size_t at, uint64_t v, unsigned width) {
        for (unsigned i = 0; i < width; ++i)
            f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Three 64-byte headers from 0x100 end at 0x1c0, inside the 0x200-byte file. Header 0 stays
    // zero, as ELF reserves it.
    put(0x28, 0x100, 8);  // e_shoff
    put(0x3a, 64, 2);     // e_shentsize
    put(0x3c, 3, 2);      // e_shnum
    put(0x3e, 2, 2);      // e_shstrndx
    // The leading NUL makes offset 0 the empty name, so .text starts at 1 and .shstrtab at 7, the
    // name offsets stored in the section headers below. sizeof counts the closing NUL too, so the
    // last name is terminated inside its table.
    const char names[] = "\0.text\0.shstrtab";
    std::memcpy(f.data() + 0x80, names, sizeof names);
    // [1] .text: PROGBITS, alloc, address 0x1000, file offset 0x40, 16 bytes
    put(0x140, 1, 4), put(0x144, 1, 4), put(0x148, 2, 8), put(0x150, 0x1000, 8), put(0x158, 0x40, 8), put(0x160, 16, 8);
    // [2] .shstrtab: STRTAB at 0x80
    put(0x180, 7, 4), put(0x184, 3, 4), put(0x198, 0x80, 8), put(0x1a0, sizeof names, 8);
    return f;
}

TEST(ElfReader, ReadsTheAllocatedSections) {
    const elf_file elf = parse_elf(small_elf(), "small");
    ASSERT_EQ(elf.allocated.size(), 1u);
    EXPECT_EQ(elf.allocated[0].name, ".text");
    EXPECT_EQ(elf.allocated[0].address, 0x1000u);
    EXPECT_EQ(elf.allocated[0].bytes.size(), 16u);
}

TEST(ElfReader, RefusesMalformedFilesWithoutReadingPastThem) {
    struct damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // Each entry damages one thing in the valid file. Byte 0x29 is the second byte of e_shoff, so
    // 0x100 becomes 0x1000; byte 0x161 turns the .text size of 0x10 into 0x1010; and cutting at
    // 0x150 leaves header 1 incomplete.
    const damage cases[] = {
        {"empty", [](auto& f) { f.clear(); }},
        {"no magic", [](auto& f) { f[1] = 'X'; }},
        {"big-endian", [](auto& f) { f[5] = 2; }},
        {"section table beyond the end", [](auto& f) { f[0x29] = 0x10; }},
        {"truncated in the section table", [](auto& f) { f.resize(0x150); }},
        {"section bytes beyond the end", [](auto& f) { f[0x161] = 0x10; }},
        {"name table index out of range", [](auto& f) { f[0x3e] = 9; }},
        {"name beyond the end", [](auto& f) { f[0x140] = 0xff, f[0x141] = 0xff; }},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        // Built anew for each case so that damage does not add up from one case to the next.
        std::vector<uint8_t> f = small_elf();
        d.apply(f);
        EXPECT_THROW(parse_elf(f, "damaged"), image_error);
    }
}

}  // namespace
}  // namespace image_builder
