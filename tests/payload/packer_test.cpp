// The payload packer run as the build runs it: good kernels give a payload and sizes the unpacker accepts,
// bad ones are refused with a line naming the problem.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload.h"
#include "tests/bzip2/stream_oracles.h"
#include "tests/payload/elf_image.h"
#include "tests/payload/image_data.h"

namespace {

using elf_image::BASE;
using elf_image::MIB2;
using elf_image::PF_R;
using elf_image::PF_W;
using elf_image::PF_X;

// A path that cannot be opened gives an empty result, because the stream iterator then starts out
// equal to the end iterator. Callers therefore see an output that was not written as zero bytes.
bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream's destructor flushes and closes it on return, so a
// process started afterwards reads the new bytes.
void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What one packer run left behind. The sizes stay zero unless the packer wrote a block of exactly
// the expected length, and a payload that was not written is empty.
struct packer_run {
    int status;
    std::string errors;
    bytes payload;
    image_size_block sizes{};
    std::string header;
};

// Runs the packer over a kernel file into a fresh directory.
packer_run run_packer(const std::string& kernel) {
    char dir_template[] = "/tmp/orvek-packer-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    std::string dir = mkdtemp(dir_template);
    // The packer takes its arguments by position: the kernel, then the payload, the binary sizes
    // and the C header to write. Its standard error goes to a file so that the wording of a
    // refusal can be checked.
    std::string command = std::string(PAYLOAD_PACKER) + " " + kernel + " " + dir + "/payload.bin " + dir +
                          "/sizes.bin " + dir + "/sizes.h 2>" + dir + "/errors";
    packer_run run;
    // system returns a wait status, not the exit code; on Linux an exit with 1 arrives as 0x100,
    // and WEXITSTATUS takes the 1 out of it.
    run.status = WEXITSTATUS(std::system(command.c_str()));
    bytes errors = read_file(dir + "/errors");
    run.errors.assign(errors.begin(), errors.end());
    run.payload = read_file(dir + "/payload.bin");
    bytes sizes = read_file(dir + "/sizes.bin");
    if (sizes.size() == sizeof run.sizes)
        std::memcpy(&run.sizes, sizes.data(), sizes.size());
    bytes header = read_file(dir + "/sizes.h");
    run.header.assign(header.begin(), header.end());
    // Has to follow the last read_file, since the outputs go away together with the directory.
    std::system(("rm -rf " + dir).c_str());
    return run;
}

// Writes the image to a temporary file and hands its path to the other overload. mkstemp only
// reserves the unique name: its descriptor is closed at once, write_file reopens the file by name,
// and the file is unlinked after the packer has finished with it.
packer_run run_packer(const bytes& elf) {
    char name[] = "/tmp/orvek-kernel-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    write_file(name, elf);
    packer_run run = run_packer(std::string(name));
    unlink(name);
    return run;
}

elf_image::segment text(std::uint64_t offset, std::uint64_t paddr, std::uint64_t size) {
    return {.flags = PF_R | PF_X, .offset = offset, .paddr = paddr, .filesz = size};
}
elf_image::segment data(std::uint64_t offset, std::uint64_t paddr, std::uint64_t size, std::uint64_t memsz = 0) {
    return {.flags = PF_R | PF_W, .offset = offset, .paddr = paddr, .filesz = size, .memsz = memsz};
}

// In the overwrite row, segment 0 moves from file offset 0x1000 to area offset 0x2800 and would
// fill 0x2800 to 0x3800 while the bytes of segment 1 still wait at 0x3000. In the writable data
// row, 0x1000 bytes of text round up to a span of 2 MiB, so data placed at 1 MiB falls inside it.
TEST(PayloadPacker, RefusesKernelsTheUnpackerCannotPlaceSafely) {
    struct row {
        const char* name;
        elf_image::spec elf;
        // Searched for as a substring, so the packer may print other text, such as the file name,
        // in front of it.
        const char* problem;
    } rows[] = {
        {"no magic", {.segments = {text(0x1000, BASE, 0x100)}, .magic = false}, "not an ELF file"},
        {"32-bit class", {.segments = {text(0x1000, BASE, 0x100)}, .elf_class = 1}, "not a 64-bit ELF file"},
        {"big-endian", {.segments = {text(0x1000, BASE, 0x100)}, .data = 2}, "not a little-endian ELF file"},
        {"shared object", {.segments = {text(0x1000, BASE, 0x100)}, .type = 3}, "not an executable ELF file"},
        {"header table past the end",
         {.segments = {text(0x1000, BASE, 0x100)}, .phnum_override = 200},
         "program headers lie outside the file"},
        {"p_align 4 KiB",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = 0x1000}}},
         "LOAD segment 0 has p_align 0x1000, not a multiple of 2 MiB"},
        {"p_align 1 MiB",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .align = MIB2 / 2}}},
         "LOAD segment 0 has p_align 0x100000, not a multiple of 2 MiB"},
        {"p_paddr below 16 MiB",
         {.entry = 0x200000, .segments = {text(0x1000, 0x200000, 0x100)}},
         "LOAD segment 0 has p_paddr 0x200000, below 16 MiB"},
        {"segment past the end",
         {.segments = {text(0x1000, BASE, 0x100)}, .file_size = 0x1080},
         "LOAD segment 0 has file bytes outside the file"},
        {"file size above memory size",
         {.segments = {text(0x1000, BASE, 0x100), data(0x2000, BASE + MIB2, 0x200, 0x100)}},
         "LOAD segment 1 has p_filesz above p_memsz"},
        {"entry beyond the kernel",
         {.entry = BASE + MIB2, .segments = {text(0x1000, BASE, 0x100)}},
         "entry point 0x1200000 lies outside the placed kernel"},
        {"entry below the link base",
         {.entry = 0x1000, .segments = {text(0x1000, BASE, 0x100)}},
         "entry point 0x1000 lies outside the placed kernel"},
        {"move overwrites a later segment's bytes",
         {.segments = {text(0x1000, BASE + 0x2800, 0x1000), data(0x3000, BASE + MIB2, 0x1000)}},
         "placing LOAD segment 0 overwrites the file bytes of LOAD segment 1"},
        {"two segments over the same memory",
         {.segments = {text(0x1000, BASE, 0x2000), text(0x3000, BASE + 0x1000, 0x1000)}},
         "LOAD segments 0 and 1 overlap in memory"},
        {"a segment over another's zero-initialised tail",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x100, .memsz = 0x3000},
                       text(0x2000, BASE + 0x2000, 0x100)}},
         "LOAD segments 0 and 1 overlap in memory"},
        {"writable data inside the text span",
         {.segments = {text(0x1000, BASE, 0x1000), data(0x2000, BASE + 0x100000, 0x1000)}},
         "writable LOAD segment 1 lies inside the text span (first 0x200000 bytes)"},
        {"no executable segment", {.segments = {data(0x1000, BASE, 0x100)}}, "no executable LOAD segment"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        packer_run run = run_packer(elf_image::build(r.elf));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(r.problem), std::string::npos) << r.name << ": " << run.errors;
        // The first newline must also be the last character. Empty output would pass this check,
        // since npos equals 0 - 1 in size_t; the search for the problem text above rules that case
        // out.
        EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << r.name << ": one line";
    }
    packer_run missing = run_packer(std::string("/nonexistent/kernel.elf"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.errors.find("/nonexistent/kernel.elf: cannot be read"), std::string::npos);
}

TEST(PayloadPacker, PacksAcceptedKernelsWithTheirSizes) {
    struct row {
        const char* name;
        elf_image::spec elf;
        // The total runs from BASE to the end of the highest segment, rounded up to 4 KiB; the
        // text span is rounded up to 2 MiB. In the last row the memory size is MIB2 + 1, which
        // gives a total of MIB2 + 0x1000 and a span of 2 * MIB2.
        std::uint64_t total, text_span;
    } rows[] = {
        {"text and data with a tail",
         {.entry = BASE + 0x10, .segments = {text(0x1000, BASE, 0x1800), data(0x3000, BASE + MIB2, 0x800, 0x5000)}},
         MIB2 + 0x5000,
         MIB2},
        {"a later segment placed over an earlier one's bytes",
         {.segments = {text(0x3000, BASE, 0x1000), data(0x4000, BASE + 3 * MIB2 + 0x3000, 0x1000)}},
         3 * MIB2 + 0x4000,
         MIB2},
        {"p_align 0 and a large text",
         {.segments = {{.offset = 0x1000, .paddr = BASE, .filesz = 0x2000, .memsz = MIB2 + 1, .align = 0}}},
         MIB2 + 0x1000,
         2 * MIB2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bytes elf = elf_image::build(r.elf);
        packer_run run = run_packer(elf);
        ASSERT_EQ(run.status, 0) << r.name << ": " << run.errors;
        EXPECT_EQ(run.sizes.kernel_total_size, r.total);
        EXPECT_EQ(run.sizes.kernel_text_span, r.text_span);
        EXPECT_EQ(run.sizes.input_len, run.payload.size());
        EXPECT_EQ(run.sizes.output_len, elf.size());
        // One level-9 stream that libbz2 reads back to the kernel, then the length trailer.
        ASSERT_GT(run.payload.size(), 8u);
        EXPECT_EQ(std::string(run.payload.begin(), run.payload.begin() + 4), "BZh9");
        std::uint32_t trailer;
        // Copied out because the trailer follows a stream of arbitrary length and need not be
        // aligned for a 32-bit read.
        std::memcpy(&trailer, run.payload.data() + run.payload.size() - 4, 4);
        EXPECT_EQ(trailer, elf.size());
        EXPECT_TRUE(decompress_libbz2(bytes(run.payload.begin(), run.payload.end() - 4)) == elf);
        char expected[256];
        // The four defines must stand together in this order and in lower-case hex without
        // padding; other text may come before or after them.
        std::snprintf(expected, sizeof expected,
                      "#define PAYLOAD_KERNEL_TOTAL_SIZE 0x%llx\n#define PAYLOAD_KERNEL_TEXT_SPAN 0x%llx\n"
                      "#define PAYLOAD_INPUT_LEN 0x%zx\n#define PAYLOAD_OUTPUT_LEN 0x%zx\n",
                      static_cast<unsigned long long>(r.total), static_cast<unsigned long long>(r.text_span),
                      run.payload.size(), elf.size());
        EXPECT_NE(run.header.find(expected), std::string::npos) << run.header;
    }
}

TEST(PayloadPacker, BuiltPayloadUnpacksToTheKernelProper) {
    // The build's own payload (kernel_payload) through unpack_kernel_payload, as the image will run it.
    bytes payload = read_file(KERNEL_PAYLOAD_DIR "/payload.bin");
    bytes sizes = read_file(KERNEL_PAYLOAD_DIR "/payload_sizes.bin");
    bytes kernel = read_file(KERNEL_PROPER);
    ASSERT_EQ(sizes.size(), sizeof(image_size_block));
    ASSERT_LE(payload.size(), TEST_PAYLOAD_CAPACITY);
    // The sizes must be in place before kernel_output_area_size and unpack_kernel_payload run, as
    // the area is computed from them.
    std::memcpy(&test_image_sizes, sizes.data(), sizes.size());
    std::memcpy(input_data, payload.data(), payload.size());
    ASSERT_EQ(test_image_sizes.input_len, payload.size());
    ASSERT_EQ(test_image_sizes.output_len, kernel.size());

    u64 area_size = kernel_output_area_size(test_image_sizes);
    auto* area = static_cast<u8*>(std::aligned_alloc(MIB2, area_size));
    // A zeroed heap record makes the unpacker set the heap up itself.
    boot_heap = {};
    u64 entry = unpack_kernel_payload(area, BASE, nullptr);
    u64 e_entry;
    // e_entry is at byte 24 of a 64-bit ELF header. It is a link address, while the unpacker
    // returns an offset into the area, so BASE is taken off before comparing.
    std::memcpy(&e_entry, kernel.data() + 24, 8);
    EXPECT_EQ(entry, e_entry - BASE);
    // Every load segment's file bytes sit at their place.
    u64 phoff, phnum = 0;
    std::memcpy(&phoff, kernel.data() + 32, 8);
    // Only two bytes are copied into the 64-bit phnum, which works because it starts at 0 and the
    // host is little-endian.
    std::memcpy(&phnum, kernel.data() + 56, 2);
    for (u64 i = 0; i < phnum; ++i) {
        // A 64-bit program header is 56 bytes long, with p_type at 0, p_offset at 8, p_paddr at 24
        // and p_filesz at 32.
        const u8* ph = kernel.data() + phoff + 56 * i;
        u32 type;
        u64 offset, paddr, filesz;
        std::memcpy(&type, ph, 4);
        std::memcpy(&offset, ph + 8, 8);
        std::memcpy(&paddr, ph + 24, 8);
        std::memcpy(&filesz, ph + 32, 8);
        if (type == elf_image::PT_LOAD) {
            // Compared with the file read from disk, because placement may already have
            // overwritten the decoded copy inside the area.
            EXPECT_EQ(0, std::memcmp(area + (paddr - BASE), kernel.data() + offset, filesz)) << "segment " << i;
        }
    }
    std::free(area);
}

}  // namespace
