/*
 * Runs the whole of extract_kernel on the host: a small ELF kernel is built in memory, compressed
 * with bzip2 and placed in input_data, and fake physical memory gives the host buffers the
 * addresses the boot code is meant to see. Tests change the boot record, the payload or the image
 * sizes after SetUp and before the call. They then check the returned entry address, the output
 * area, the record, the loaded interrupt tables and the printed text. A halt shows up as a
 * boot_halted exception.
 */
#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/boot_idt.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/extract_kernel.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/image_layout.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "tests/legacy/console_capture.h"
#include "tests/legacy/payload_stand_in.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fake_processor.h"
#include "tests/support/halt_catcher.h"

namespace {

// Chosen physical addresses for the aliases. The output address equals the address the test kernel
// is linked at, and the areas lie far enough apart not to overlap.
constexpr std::uint64_t OUTPUT_AT = 0x1000000;
constexpr std::uint64_t INPUT_DATA_AT = 0x2000000;
constexpr std::uint64_t HEAP_AT = 0x3000000;
constexpr std::uint64_t AREA = 0x200000;
constexpr std::uint64_t ENTRY_OFFSET = 0x120;

// Stores the low size bytes of value, least significant first, as the ELF header and program
// header fields need. The vector must already reach past at + size.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A kernel proper of one 4 KiB load segment at the link base, file offset 0.
std::vector<std::uint8_t> tiny_kernel() {
    std::vector<std::uint8_t> elf(0x1000);
    // A pattern without long runs of equal bytes, so that a shifted or partly copied image does
    // not compare equal. It repeats only after 256 bytes.
    for (std::size_t i = 0; i < elf.size(); ++i)
        elf[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // Clears the 64-byte ELF header and the single 56-byte program header after it; fields not set
    // below stay 0.
    std::memset(elf.data(), 0, 120);
    // The literal is in two pieces because E and F are hex digits and would otherwise be read as
    // part of the \x escape.
    std::memcpy(elf.data(),
                "\x7f"
                "ELF",
                4);
    // 64-bit, little-endian, version 1.
    elf[4] = 2;
    elf[5] = 1;
    elf[6] = 1;
    // An executable for x86-64 whose one program header of 56 bytes follows directly at offset 64.
    put(elf, 16, 2, 2);
    put(elf, 18, 62, 2);
    put(elf, 24, 0x1000000 + ENTRY_OFFSET, 8);
    put(elf, 32, 64, 8);
    put(elf, 54, 56, 2);
    put(elf, 56, 1, 2);
    put(elf, 64 + 0, 1, 4);           // PT_LOAD
    put(elf, 64 + 8, 0, 8);           // p_offset
    put(elf, 64 + 24, 0x1000000, 8);  // p_paddr
    put(elf, 64 + 32, 0x1000, 8);     // p_filesz
    // Same as the size in the file, so the segment has no zero-filled tail.
    put(elf, 64 + 40, 0x1000, 8);     // p_memsz
    put(elf, 64 + 48, 0x200000, 8);   // p_align
    return elf;
}

std::vector<std::uint8_t> bzip2(const std::vector<std::uint8_t>& data) {
    // bzip2 can make data that does not compress slightly larger. Twice the input plus 1024 bytes,
    // 9216 for the 4 KiB kernel, leaves room for that; the vector is cut to the real length
    // afterwards.
    std::vector<std::uint8_t> out(data.size() * 2 + 1024);
    unsigned length = static_cast<unsigned>(out.size());
    // The library takes a non-const source pointer but only reads from it, hence the const_cast.
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                      reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data())),
                                      static_cast<unsigned>(data.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(length);
    return out;
}

// extract_kernel over fake low memory (no RSDP, no EBDA), the test payload in input_data, a 2 MiB output area
// and the boot heap at chosen physical addresses, and the console mirrored to a recording port.
class ExtractKernel : public ::testing::Test {
  protected:
    // The boot code keeps its state in globals, so they are cleared for each test. kernel_ has to
    // be built before load_payload, which takes the unpacked size from it.
    void SetUp() override {
        fake_cpu = {};
        boot_idt = {};
        paging = {};
        boot_heap = {};
        memory_.back(0, 0x100000);
        // Aligned to 2 MiB like the physical address it stands for, so offsets within the area
        // agree on both sides.
        output_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(AREA, AREA)));
        memory_.alias(OUTPUT_AT, output_.get(), AREA);
        memory_.alias(INPUT_DATA_AT, input_data, LEGACY_TEST_PAYLOAD_CAPACITY);
        memory_.alias(HEAP_AT, boot_heap_area, BOOT_HEAP_SIZE);
        kernel_ = tiny_kernel();
        load_payload(bzip2(kernel_));
        bp_ = std::make_unique<boot_params>();
        // Bit 0x02 is set on purpose: the boot code has to clear it, which turns 0x83 into 0x81.
        bp_->hdr.loader_flags = 0x83;
    }
    void TearDown() override {
        active_boot_params = nullptr;
        console = {};
    }

    // The unpacked size follows the stream as four bytes, and the input length counts them too.
    // Stream and trailer together must fit into input_data. A test can call this again to replace
    // the payload SetUp stored.
    void load_payload(const std::vector<std::uint8_t>& stream) {
        std::memcpy(input_data, stream.data(), stream.size());
        std::uint32_t trailer = static_cast<std::uint32_t>(kernel_.size());
        std::memcpy(input_data + stream.size(), &trailer, 4);
        legacy_test_image_sizes = {0x1000, 0, static_cast<std::uint32_t>(stream.size() + 4), trailer};
    }
    void use_line(const char* text) {
        // Kept in the fixture because the record stores just the address, split into two halves. A
        // host address needs both of them.
        line_ = text;
        auto address = reinterpret_cast<std::uint64_t>(line_.c_str());
        bp_->hdr.cmdline_addr_lo = static_cast<std::uint32_t>(address);
        bp_->cmdline_addr_hi = static_cast<std::uint32_t>(address >> 32);
    }
    // A command line in conventional memory, where a loader that leaves the record uncleared must put it
    // (sanitising clears the address's upper half).
    void use_low_line(const char* text) {
        // Inside the first megabyte that SetUp backs, so the boot code reads the text through fake
        // memory and the upper half can be 0.
        constexpr std::uint64_t at = 0x90000;
        memory_.write(at, text, std::strlen(text) + 1);
        bp_->hdr.cmdline_addr_lo = at;
        bp_->cmdline_addr_hi = 0;
    }
    std::uint64_t run() { return extract_kernel(bp_.get(), output_.get()); }
    std::string printed() const { return console_.printed(); }

    static std::string hex16(std::uint64_t v) {
        char text[17];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
        return text;
    }
    // Lengths are read from the image sizes at the time of the call. needed_size is fixed, since 4
    // KiB comes out as one 2 MiB unit; a test that raises kernel_total_size cannot use this text.
    std::string debug_report(std::uint64_t output) const {
        return "input_data: 0x" + hex16(INPUT_DATA_AT) + "\ninput_len: 0x" + hex16(image_sizes.input_len) +
               "\noutput: 0x" + hex16(output) + "\noutput_len: 0x" + hex16(image_sizes.output_len) +
               "\nkernel_total_size: 0x" + hex16(image_sizes.kernel_total_size) + "\nneeded_size: 0x" +
               hex16(0x200000) + "\ntrampoline_32bit: 0x" + hex16(paging.trampoline_32bit) + "\n";
    }

    struct release {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    fake_phys_mem memory_;
    console_capture console_;
    std::unique_ptr<std::uint8_t, release> output_;
    std::vector<std::uint8_t> kernel_;
    std::unique_ptr<boot_params> bp_;
    std::string line_;
};

TEST_F(ExtractKernel, UnpacksTheKernelAndReportsEveryStep) {
    // A value other than 0, so the report line shows that the field is really printed. SetUp
    // clears it for the next test.
    paging.trampoline_32bit = 0x9d000;
    std::uint64_t entry = run();

    EXPECT_EQ(entry, OUTPUT_AT + ENTRY_OFFSET);
    // The segment starts at file offset 0, so the ELF headers land in the output along with the
    // rest and the whole file can be compared.
    EXPECT_EQ(std::memcmp(output_.get(), kernel_.data(), kernel_.size()), 0);
    EXPECT_EQ(printed(),
              "No EFI environment detected.\n"
              "early console in extract_kernel\n" +
                  debug_report(OUTPUT_AT) +
                  "\nDecompressing Orvek... Parsing ELF... done.\n"
                  "Booting the kernel (entry_offset: 0x0000000000000120).\n");
    EXPECT_EQ(bp_->hdr.loader_flags, 0x81);
    EXPECT_EQ(bp_->rsdp_address, 0u);
    EXPECT_EQ(active_boot_params, bp_.get());
    EXPECT_EQ(boot_heap.boot_heap_base, reinterpret_cast<uintptr_t>(boot_heap_area));
    EXPECT_EQ(boot_heap.boot_heap_limit, boot_heap.boot_heap_base + BOOT_HEAP_SIZE);
    // Several tables may be loaded on the way; what matters is that the last one is the null
    // table.
    ASSERT_FALSE(fake_cpu.loaded_idts.empty());
    EXPECT_EQ(fake_cpu.loaded_idts.back().limit, 0);
    EXPECT_EQ(fake_cpu.loaded_idts.back().base, 0u);
}

TEST_F(ExtractKernel, StoresTheRsdpTheSearchFinds) {
    std::uint8_t rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    std::uint8_t sum = 0;
    for (std::uint8_t b : rsdp)
        sum = static_cast<std::uint8_t>(sum + b);
    // Byte 8 is the checksum and was 0 while summing, so its negation brings the 20 bytes to 0
    // modulo 256. The signature adds up to 543, or 31 modulo 256, which makes the checksum 225.
    rsdp[8] = static_cast<std::uint8_t>(-sum);
    // On a 16-byte boundary in the BIOS area below 1 MiB, where an RSDP may be found.
    memory_.write(0xf6a20, rsdp, sizeof(rsdp));
    run();
    EXPECT_EQ(bp_->rsdp_address, 0xf6a20u);
}

TEST_F(ExtractKernel, LeavesAClearedRecordAsItWas) {
    use_line("quiet");
    // Marks bytes that sanitising would clear. With uncleared_flag at 0 they have to survive.
    for (std::size_t i = 0; i < sizeof(bp_->unused_0cc); ++i)
        bp_->unused_0cc[i] = static_cast<std::uint8_t>(i + 1);
    boot_params before = *bp_;
    run();
    // The one change allowed in the whole record is the cleared 0x02 bit in loader_flags.
    before.hdr.loader_flags &= ~0x02;
    EXPECT_EQ(std::memcmp(&before, bp_.get(), sizeof(boot_params)), 0);
}

// Garbage goes into several fields and the flag says the loader did not clear the record. Bytes
// 0xc0 to 0x1bf must end up 0, while opaque_080 keeps its filling. The encryption flag at the end
// shows that the command line can still be read after its upper address half was cleared.
TEST_F(ExtractKernel, SanitisesARecordTheLoaderDidNotClear) {
    use_low_line("mem_encrypt=on");
    bp_->uncleared_flag = 1;
    std::memset(bp_->unused_0cc, 0xa5, sizeof(bp_->unused_0cc));
    std::memset(&bp_->edid_info, 0xa5, sizeof(bp_->edid_info));
    bp_->initrd_addr_hi = 0x12345678;
    std::memset(bp_->opaque_080, 0x3c, sizeof(bp_->opaque_080));
    run();
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bp_.get());
    for (std::size_t i = 0xc0; i < 0x1c0; ++i)
        ASSERT_EQ(raw[i], 0) << std::hex << i;
    EXPECT_EQ(bp_->uncleared_flag, 0);
    EXPECT_EQ(bp_->opaque_080[63], 0x3c);
    EXPECT_EQ(bp_->hdr.image_flags & IMAGE_FLAG_MEM_ENCRYPT, IMAGE_FLAG_MEM_ENCRYPT);
}

struct encrypt_case {
    const char* line;  // null: no command line
    bool requested;
};

void PrintTo(const encrypt_case& c, std::ostream* os) { *os << (c.line ? c.line : "(none)"); }

class MemoryEncryption : public ExtractKernel, public ::testing::WithParamInterface<encrypt_case> {};

// Whichever of on and off comes later decides, and a value that merely begins with "on", such as
// onx, does not count. The flag starts at 0 because the record is created zeroed.
TEST_P(MemoryEncryption, FollowsTheLaterWord) {
    if (GetParam().line != nullptr)
        use_line(GetParam().line);
    run();
    EXPECT_EQ((bp_->hdr.image_flags & IMAGE_FLAG_MEM_ENCRYPT) != 0, GetParam().requested);
}

INSTANTIATE_TEST_SUITE_P(Lines, MemoryEncryption,
                         ::testing::Values(encrypt_case{"mem_encrypt=on", true},
                                           encrypt_case{"mem_encrypt=off mem_encrypt=on", true},
                                           encrypt_case{"mem_encrypt=on mem_encrypt=off", false},
                                           encrypt_case{"mem_encrypt=off", false},
                                           encrypt_case{"mem_encrypt=onx", false}, encrypt_case{"quiet", false},
                                           encrypt_case{nullptr, false}));

TEST_F(ExtractKernel, TakesTheScreenFromTheLoadersMode) {
    // Mode 7 is the monochrome text mode, with its buffer at 0xb0000 and its CRT controller at
    // port 0x3b4.
    bp_->screen_info.video_mode = 7;
    bp_->screen_info.text_rows = 25;  // no columns: screen output stays off
    run();
    EXPECT_EQ(console.console_text_buffer, reinterpret_cast<volatile std::uint8_t*>(0xb0000));
    EXPECT_EQ(console.console_crtc_port, 0x3b4u);
    EXPECT_EQ(console.console_rows, 25);
    EXPECT_EQ(console.console_cols, 0);
}

TEST_F(ExtractKernel, SetsUpTheSerialConsoleFromTheCommandLine) {
    // Undoes the port that console_capture set, so that only the command line can choose one.
    console.console_serial_port = 0;
    use_line("earlyprintk=ttyS1,115200");
    run();
    EXPECT_EQ(console.console_serial_port, 0x2f8);
    // Read from the log of 0x2f8 directly, because printed() looks at 0x3f8 alone. For the same
    // reason the carriage return is still in the text.
    EXPECT_NE(console_.ports().written_to(0x2f8).find("early console in extract_kernel\r\n"), std::string::npos);
}

TEST_F(ExtractKernel, ReportsSpuriousNmisAfterTheNullTable) {
    // Set after SetUp has cleared the state, as if three NMIs had come in already. The count must
    // be printed last, after the boot message.
    boot_idt.early_nmi_count = 3;
    run();
    std::string text = printed();
    std::string ending = "(entry_offset: 0x0000000000000120).\nSpurious early NMIs ignored: 3\n";
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
}

// One way for the checks before unpacking to fail. name becomes the test's suffix, so it may hold
// only letters, digits and underscores; message is the text expected before the halt.
struct placement_failure {
    const char* name;
    std::uint64_t output_at;
    std::uint64_t heap_at;
    std::uint64_t kernel_total_size;
    const char* message;
};

void PrintTo(const placement_failure& c, std::ostream* os) { *os << c.name; }

class PlacementCheck : public ExtractKernel, public ::testing::WithParamInterface<placement_failure> {};

TEST_P(PlacementCheck, StopsBeforeDecompressing) {
    const placement_failure& c = GetParam();
    // For 0x5100000 this is 0x100000, so the output pointer moves 1 MiB into the area and 1 MiB is
    // left to alias. For the other cases it is 0 and the whole area is used.
    std::uint64_t misalignment = c.output_at & (AREA - 1);
    std::uint8_t* output = output_.get() + misalignment;
    memory_.alias(c.output_at, output, AREA - misalignment);
    memory_.alias(c.heap_at, boot_heap_area, BOOT_HEAP_SIZE);
    legacy_test_image_sizes.kernel_total_size = c.kernel_total_size;
    // A cleared area lets the last check see that nothing was unpacked into it.
    std::memset(output_.get(), 0, AREA);

    EXPECT_THROW(extract_kernel(bp_.get(), output), boot_halted);
    std::string text = printed();
    std::string ending = std::string("\n\n") + c.message + "\n\n -- System halted";
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    // The report comes before the checks, so the rejected address is still printed.
    EXPECT_NE(text.find("output: 0x" + hex16(c.output_at) + "\n"), std::string::npos);
    EXPECT_EQ(text.find("Decompressing"), std::string::npos);
    EXPECT_EQ(output_.get()[0], 0);
}

// 0x400000000000 is 2 to the power 46, or 64 TiB. In the last case the link base 0x1000000 plus
// 0x1f000001 is one byte more than the 512 MiB mapping area. Each case breaks one rule and keeps
// the other values acceptable, so that its own message is the one printed.
INSTANTIATE_TEST_SUITE_P(
    Failures, PlacementCheck,
    ::testing::Values(placement_failure{"OutputNotTwoMegabyteAligned", 0x5100000, 0x7000000, 0x1000,
                                        "Destination physical address inappropriately aligned"},
                      placement_failure{"HeapAt64TiB", 0x5000000, 0x400000000000, 0x1000,
                                        "Destination address too large"},
                      placement_failure{"KernelPastTheMappingArea", 0x5000000, 0x7000000, 0x1f000001,
                                        "Destination virtual address is beyond the kernel mapping area"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExtractKernel, ANeededSizeJustInsideTheMappingAreaPasses) {
    legacy_test_image_sizes.kernel_total_size = 0x1f000000;  // the area ends exactly at 512 MiB
    run();
    // 0x1f000000 is already a multiple of 2 MiB, so rounding leaves it unchanged.
    EXPECT_NE(printed().find("needed_size: 0x000000001f000000\n"), std::string::npos);
}

TEST_F(ExtractKernel, AnUnpackFailureWithoutMessageStopsTheBoot) {
    std::vector<std::uint8_t> stream = bzip2(kernel_);
    stream[3] = '0';  // level digit 0: not a stream the decoder takes, and nothing is reported
    load_payload(stream);
    EXPECT_THROW(run(), boot_halted);
    std::string text = printed();
    // The decoder gives no reason of its own here, so the general message follows the progress
    // text directly.
    EXPECT_NE(text.find("\nDecompressing Orvek... \n\nFailed to decompress kernel\n\n -- System halted"),
              std::string::npos);
    EXPECT_EQ(text.find("done."), std::string::npos);
}

TEST_F(ExtractKernel, ACorruptPayloadStopsWithTheDecodersMessage) {
    std::vector<std::uint8_t> stream = bzip2(kernel_);
    // Counted from the end because the stream closes with a 32-bit CRC and at most 7 padding bits,
    // so the third-last byte lies within the CRC for every padding. The data itself still decodes;
    // only the final comparison fails.
    stream[stream.size() - 3] ^= 0x01;  // inside the stream's CRC
    load_payload(stream);
    EXPECT_THROW(run(), boot_halted);
    std::string text = printed();
    EXPECT_NE(text.find("\n\nData integrity error when decompressing.\n\n -- System halted"), std::string::npos);
    // The error must stop the boot before the success text, although the data was already
    // unpacked.
    EXPECT_EQ(text.find("done."), std::string::npos);
}

}  // namespace
