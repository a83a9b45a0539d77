// The entries and the main path end to end over the fake firmware: a real packed kernel proper unpacked into
// a region the firmware's map offers, the exit services, and the jump into the kernel caught by the processor
// model.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/image_layout.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/initrd.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/stub_main.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_paging.h"
#include "efi-stub/stub_state.h"
#include "tests/bzip2/stream_oracles.h"
#include "tests/efi/support/fake_files.h"
#include "tests/efi/support/fake_memory_map.h"
#include "tests/efi/support/fake_stub_processor.h"
#include "tests/efi/support/stub_side.h"
#include "tests/payload/elf_image.h"
#include "tests/payload/image_data.h"
#include "tests/support/fake_processor.h"
#include "tests/support/halt_catcher.h"

namespace {

constexpr u64 MIB = 0x100000;
constexpr u64 KERNEL_ENTRY_OFFSET = 0x40;
constexpr u64 REGION_ROOM = 48 * MIB;
const std::string STUB_FAILED = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

elf_image::bytes kernel_elf(bool valid_elf = true) {
    return elf_image::build({.entry = elf_image::BASE + KERNEL_ENTRY_OFFSET,
                             .segments = {{.offset = 0x1000, .paddr = elf_image::BASE, .filesz = 0x1000}},
                             .magic = valid_elf});
}

// Packs a small kernel proper (one 4 KiB text segment at the link base) into the image's payload; with
// valid_elf false the decoded bytes are no ELF file.
void load_kernel_payload(bool valid_elf = true, bool corrupt_stream = false) {
    elf_image::bytes elf = kernel_elf(valid_elf);
    elf_image::bytes stream = compress_libbz2(elf, 9);
    if (corrupt_stream)
        stream[12] ^= 1;
    std::memcpy(input_data, stream.data(), stream.size());
    u32 trailer = u32(elf.size());
    std::memcpy(input_data + stream.size(), &trailer, 4);
    test_image_sizes = {0x2000, 0x1000, u32(stream.size() + 4), u32(elf.size())};
}

// How a run of the stub ended.
struct outcome {
    std::optional<kernel_entered> entered;
    bool halted = false;
};

struct page_call {
    u64 address, pages;
    u32 memory_type;
};

// One machine for one run: the firmware with its memory map, a region for the kernel and the stub's state
// reset.
struct stub_env {
    explicit stub_env(firmware_width width) : fw(width), memory(fw) {
        fake_cpu = {};
        fake_stub_cpu = {};
        boot_heap = {};
        load_kernel_payload();

        // The kernel's region: 16 MiB-aligned memory below 2 GiB that the map offers as free.
        mapping = mmap(nullptr, REGION_ROOM, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
        region = (reinterpret_cast<u64>(mapping) + 16 * MIB - 1) & ~(16 * MIB - 1);
        memory.add(EFI_BOOT_SERVICES_DATA, 0x100000, 0x100);
        memory.add(EFI_CONVENTIONAL_MEMORY, region, 32 * MIB / 4096);

        // Pages at a chosen address come from that region (the firmware has no memory anywhere else); others
        // from the firmware's own low memory, or where the test says.
        fw.set(fw.boot_services, EFI_MEMBER(allocate_pages),
               [this](u32 type, u32 memory_type, u64 pages, efi_u64* address) -> efi_status {
                   if (refuse_pages)
                       return EFI_OUT_OF_RESOURCES;
                   if (type == EFI_ALLOCATE_ADDRESS &&
                       (address->value < region || address->value + pages * 4096 > region + 32 * MIB)) {
                       refused_at = address->value;
                       return EFI_NOT_FOUND;
                   }
                   if (type != EFI_ALLOCATE_ADDRESS) {
                       address->value = next_pages_at ? next_pages_at : fw.low_alloc(pages * 4096);
                       next_pages_at = 0;
                   }
                   placed.push_back({address->value, pages, memory_type});
                   return EFI_SUCCESS;
               });
        fw.set(fw.boot_services, EFI_MEMBER(free_pages), [this](efi_u64 address, u64 pages) {
            freed.push_back({address.value, pages, 0});
            return EFI_SUCCESS;
        });
        image = fw.new_handle();
    }
    ~stub_env() { munmap(mapping, REGION_ROOM); }

    // A loader's record with a command line, both below 4 GiB.
    boot_params* loader_record(const std::string& cmdline) {
        auto* bp = reinterpret_cast<boot_params*>(fw.low_alloc(sizeof(boot_params)));
        u64 line = fw.low_string(cmdline);
        bp->hdr.cmdline_addr_lo = u32(line);
        bp->cmdline_addr_hi = u32(line >> 32);
        return bp;
    }

    // The image's loaded-image protocol with the given load options.
    void offer_loaded_image(const std::u16string& options) {
        auto loaded = fw.new_record<efi_loaded_image>();
        fw.write(loaded, EFI_MEMBER(load_options), fw.low_string16(options));
        firmware_visit(loaded, [&](auto& l) {
            l.load_options_size = u32(2 * options.size());
            return 0;
        });
        fw.install_protocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded.address);
    }

    // A LoadFile2 initrd provider that reports a file of query_size bytes and, read, claims read_size bytes
    // without writing any: its pages may lie where the test has no memory.
    struct initrd_provider {
        u64 query_size, read_size;
        efi_status read_status = EFI_SUCCESS;
    };
    void offer_initrd(initrd_provider provider) {
        paths = std::make_unique<fake_device_paths>(fw, false);
        auto protocol = fw.new_record<efi_load_file2>();
        fw.set(protocol, EFI_MEMBER(load_file), [provider](void*, void*, u8, u64* size, void* buffer) -> efi_status {
            if (!buffer) {
                *size = provider.query_size;
                return EFI_BUFFER_TOO_SMALL;
            }
            *size = provider.read_size;
            return provider.read_status;
        });
        efi_handle handle = fw.new_handle();
        fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, protocol.address);
        const u8* node = reinterpret_cast<const u8*>(&initrd_media_device_path);
        paths->add_device({node, node + offsetof(initrd_device_path_record, end_type)}, EFI_LOAD_FILE2_PROTOCOL_GUID,
                          handle);
    }

    template <class F>
    outcome run(F f) {
        outcome result;
        on_stub_side(fw, [&] {
            try {
                f();
            } catch (const kernel_entered& k) {
                result.entered = k;
            } catch (const boot_halted&) {
                result.halted = true;
            }
        });
        return result;
    }
    outcome handover(boot_params* bp) {
        return run([&] { efi_stub_entry(image, reinterpret_cast<void*>(fw.system_table.address), bp); });
    }
    // The status the failed boot ended with: given to Exit on 64-bit firmware, handed back to the entry's
    // caller on the 32-bit road.
    std::optional<efi_status> final_status() const {
        if (fw.is_64bit())
            return memory.exit_status;
        if (fake_stub_cpu.returned32)
            return widen_status32(*fake_stub_cpu.returned32);
        return std::nullopt;
    }
    outcome pe_entry() {
        return run([&] { efi_image_entry(image, reinterpret_cast<void*>(fw.system_table.address)); });
    }

    fake_firmware fw;
    fake_memory_map memory;
    efi_handle image = nullptr;
    void* mapping = nullptr;
    u64 region = 0;
    bool refuse_pages = false;
    u64 refused_at = 0;     // the last address asked for where the firmware has no memory
    u64 next_pages_at = 0;  // where the next pages not asked for at an address go (0: low memory)
    std::unique_ptr<fake_device_paths> paths;
    std::vector<page_call> placed, freed;
};

class StubMain : public both_widths {
  protected:
    stub_env env{GetParam()};
};

TEST_P(StubMain, HandoverRecordGoesToTheKernelWithEverythingFilledIn) {
    boot_params* bp = env.loader_record("mem_encrypt=on quiet=no");
    bp->secure_boot_state = SECURE_BOOT_ENABLED;
    bp->hdr.loader_id = 0x72;
    outcome o = env.handover(bp);
    ASSERT_TRUE(o.entered) << env.fw.console_ascii();

    EXPECT_EQ(o.entered->address, env.region + KERNEL_ENTRY_OFFSET);
    EXPECT_EQ(o.entered->bp, bp);
    EXPECT_EQ(std::memcmp(reinterpret_cast<u8*>(env.region), kernel_elf().data() + 0x1000, 0x1000), 0);
    EXPECT_EQ(env.placed[0].memory_type, EFI_LOADER_CODE);
    EXPECT_EQ(bp->hdr.image_flags & IMAGE_FLAG_MEM_ENCRYPT, IMAGE_FLAG_MEM_ENCRYPT);
    EXPECT_EQ(bp->secure_boot_state, SECURE_BOOT_ENABLED);
    EXPECT_EQ(bp->hdr.loader_id, 0x72) << "the loader's own fields pass through";
    EXPECT_EQ(std::string(bp->efi_boot_block.loader_signature, 4), env.fw.is_64bit() ? "EL64" : "EL32");
    EXPECT_EQ(bp->mem_above_1m_kib, 0x8000u);
    EXPECT_EQ(bp->e820_count, 2);
    EXPECT_EQ(bp->e820_ranges[1].range_base, env.region);
    EXPECT_EQ(env.memory.exit_keys.size(), 1u);
    EXPECT_TRUE(env.fw.console_text.empty());
    EXPECT_EQ(stub_state.loaded_image.address, 0u);
}

TEST_P(StubMain, HandoverWithoutACommandLineIsAccepted) {
    auto* bp = reinterpret_cast<boot_params*>(env.fw.low_alloc(sizeof(boot_params)));
    EXPECT_TRUE(env.handover(bp).entered) << env.fw.console_ascii();
    EXPECT_NE(bp->secure_boot_state, SECURE_BOOT_UNSET) << "a record without a state gets the firmware's";
}

// The bytes of a record that sanitising clears: everything outside the kept ranges, ends inclusive.
struct byte_range {
    unsigned first, last;
};
const byte_range SANITISED[] = {{0x054, 0x057}, {0x070, 0x07f}, {0x0c0, 0x13b}, {0x140, 0x1bf}, {0x1eb, 0x1eb},
                                {0x1ed, 0x1f0}, {0x26c, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff}};

// The boot image file's first sectors, as a loader that reads the file's head into its record leaves them.
std::vector<u8> image_first_sectors() {
    std::vector<u8> bytes(sizeof(boot_params));
    std::ifstream file(ORVEK_BOOT_IMAGE_FILE, std::ios::binary);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_EQ(file.gcount(), std::streamsize(bytes.size())) << ORVEK_BOOT_IMAGE_FILE;
    return bytes;
}

// A cleared record with garbage in every byte sanitising clears and in the Secure Boot state.
std::vector<u8> garbage_where_sanitising_clears() {
    std::vector<u8> bytes(sizeof(boot_params));
    for (const byte_range& r : SANITISED)
        std::memset(&bytes[r.first], 0xa5, r.last - r.first + 1);
    bytes[offsetof(boot_params, secure_boot_state)] = 0xa5;
    return bytes;
}

// A page below 4 GiB for a loader's command line, which then needs the low half of the address only.
struct low_text {
    explicit low_text(const char* text)
        : page(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0)) {
        std::strcpy(static_cast<char*>(page), text);
    }
    ~low_text() { munmap(page, PAGE); }
    u32 address() const { return u32(reinterpret_cast<u64>(page)); }
    static constexpr size_t PAGE = 4096;
    void* page;
};

// A handover loader's record that starts as bytes the loader did not clear; the loader then sets its own
// command line, initrd and name.
boot_params* uncleared_record(stub_env& e, const std::vector<u8>& bytes, const low_text& line) {
    auto* bp = reinterpret_cast<boot_params*>(e.fw.low_alloc(sizeof(boot_params)));
    std::memcpy(bp, bytes.data(), sizeof(boot_params));
    bp->hdr.cmdline_addr_lo = line.address();
    bp->hdr.initrd_addr_lo = 0x7000000;
    bp->hdr.initrd_size_lo = 3000;
    bp->hdr.loader_id = 0xe1;
    return bp;
}

// The high address halves and the Secure Boot state such records carry reach neither the stub nor the kernel
// proper: the record is sanitised before the stub reads it, and a state that is none of the defined ones is
// asked of the firmware (which has no SecureBoot variable here).
TEST_P(StubMain, UnclearedHandoverRecordIsSanitisedBeforeUse) {
    struct {
        const char* name;
        std::vector<u8> record;
    } cases[] = {
        {"the image's first sectors", image_first_sectors()},
        {"garbage where sanitising clears", garbage_where_sanitising_clears()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const boot_params& arrived = *reinterpret_cast<const boot_params*>(c.record.data());
        ASSERT_NE(arrived.uncleared_flag, 0);
        ASSERT_GT(arrived.secure_boot_state, SECURE_BOOT_ENABLED);
        ASSERT_NE(arrived.initrd_addr_hi | arrived.initrd_size_hi | arrived.cmdline_addr_hi, 0u) << "the fault to show";
        stub_env e(GetParam());
        low_text line("mem_encrypt=on");
        boot_params* bp = uncleared_record(e, c.record, line);

        outcome o = e.handover(bp);
        ASSERT_TRUE(o.entered) << e.fw.console_ascii();
        const auto* bytes = reinterpret_cast<const u8*>(bp);
        for (const byte_range& r : SANITISED)
            for (unsigned i = r.first; i <= r.last; ++i)
                ASSERT_EQ(bytes[i], 0) << "byte 0x" << std::hex << i;
        EXPECT_EQ(bp->secure_boot_state, SECURE_BOOT_DISABLED);
        EXPECT_EQ(bp->hdr.image_flags & IMAGE_FLAG_MEM_ENCRYPT, IMAGE_FLAG_MEM_ENCRYPT)
            << "the command line was read where the loader put it";
        EXPECT_EQ(bp->hdr.cmdline_addr_lo, line.address());
        EXPECT_EQ(bp->hdr.initrd_addr_lo, 0x7000000u);
        EXPECT_EQ(bp->hdr.initrd_size_lo, 3000u);
        EXPECT_EQ(bp->hdr.loader_id, 0xe1);
        EXPECT_EQ(bp->hdr.header_magic, arrived.hdr.header_magic);
    }
}

// An initrd the firmware offers replaces the loader's, in all four halves: the stub writes them after the
// sanitising, which would clear the high ones (on 64-bit firmware the fake places the initrd above 4 GiB).
TEST_P(StubMain, FirmwaresInitrdSurvivesTheSanitising) {
    fake_device_paths paths(env.fw);
    fake_load_file2 provider(env.fw, paths, std::vector<u8>(5000, 0x3c));
    low_text line("");
    boot_params* bp = uncleared_record(env, image_first_sectors(), line);

    ASSERT_TRUE(env.handover(bp).entered) << env.fw.console_ascii();
    auto* offered = reinterpret_cast<const initrd_location*>(env.fw.config_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ((u64{bp->initrd_addr_hi} << 32) | bp->hdr.initrd_addr_lo, offered->base);
    EXPECT_EQ((u64{bp->initrd_size_hi} << 32) | bp->hdr.initrd_size_lo, 5000u);
    if (env.fw.is_64bit()) {
        EXPECT_NE(bp->initrd_addr_hi, 0u) << "the fixture shows a high half";
    }
}

// A table without its signature is not used at all, not even for Exit: the handover road halts at once.
TEST_P(StubMain, WrongSystemTableSignatureHaltsTheHandoverSilently) {
    firmware_visit(env.fw.system_table, [](auto& st) {
        st.hdr.signature ^= 1;
        return 0;
    });
    outcome o = env.handover(env.loader_record(""));
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(env.memory.exit_status, std::nullopt);
    EXPECT_EQ(fake_stub_cpu.returned32, std::nullopt);
    EXPECT_TRUE(env.fw.console_text.empty());
    EXPECT_EQ(env.fw.allocations_made, 0);
}

// Each failing step: its messages in order and the status Exit gets.
TEST_P(StubMain, FailingStepsReportAndExitWithTheirStatus) {
    struct {
        const char* name;
        std::function<void(stub_env&)> arrange;
        std::string messages;
        efi_status status;
        bool x64_only;
    } cases[] = {
        {"no pages for the trampoline",
         [](stub_env& e) {
             fake_cpu.offer_la57();
             e.refuse_pages = true;
         },
         "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n" + STUB_FAILED, EFI_OUT_OF_RESOURCES, true},
        {"no pool for the options", [](stub_env& e) { e.fw.fail_allocations_from(0); },
         "EFI stub: ERROR: Failed to parse options\r\n" + STUB_FAILED, EFI_OUT_OF_RESOURCES, false},
        {"no region for the kernel", [](stub_env& e) { e.refuse_pages = true; },
         "EFI stub: ERROR: Failed to decompress kernel\r\n" + STUB_FAILED, EFI_OUT_OF_RESOURCES, false},
        {"payload fails its check", [](stub_env&) { load_kernel_payload(true, true); },
         "EFI stub: WARNING: Decompression failed: Data integrity error when decompressing.\r\n"
         "EFI stub: ERROR: Failed to decompress kernel\r\n" +
             STUB_FAILED,
         EFI_LOAD_ERROR, false},
        {"decoded kernel is no ELF file", [](stub_env&) { load_kernel_payload(false); },
         "EFI stub: WARNING: Decompression failed: Kernel is not a valid ELF file\r\n"
         "EFI stub: ERROR: Failed to decompress kernel\r\n" +
             STUB_FAILED,
         EFI_LOAD_ERROR, false},
        {"initrd unreadable",
         [](stub_env& e) {
             e.offer_initrd({0x1000, 0x1000, EFI_DEVICE_ERROR});
         },
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n" + STUB_FAILED, EFI_LOAD_ERROR, false},
        {"no memory map at the exit",
         [](stub_env& e) {
             // The placement reads the map twice (size, then contents); the exit's count fails.
             e.memory.before_read = [&e](int read) {
                 if (read == 2)
                     e.memory.read_failure = EFI_DEVICE_ERROR;
             };
         },
         "EFI stub: ERROR: exit_boot() failed!\r\n" + STUB_FAILED, EFI_DEVICE_ERROR, false},
        {"descriptor stride shorter than a descriptor", [](stub_env& e) { e.memory.descriptor_size = 32; },
         "EFI stub: ERROR: Failed to decompress kernel\r\n" + STUB_FAILED, EFI_LOAD_ERROR, false},
        {"descriptor stride cut short at the exit",
         [](stub_env& e) {
             e.memory.before_read = [&e](int read) {
                 if (read == 2)
                     e.memory.descriptor_size = 39;
             };
         },
         "EFI stub: ERROR: exit_boot() failed!\r\n" + STUB_FAILED, EFI_LOAD_ERROR, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.x64_only && GetParam() != firmware_width::x64)
            continue;
        stub_env e(GetParam());
        c.arrange(e);
        outcome o = e.handover(e.loader_record(""));
        EXPECT_TRUE(o.halted);
        EXPECT_EQ(e.fw.console_ascii(), c.messages);
        EXPECT_EQ(e.final_status(), c.status);
        EXPECT_FALSE(e.memory.exit_called());
    }
}

TEST_P(StubMain, FailedUnpackingGivesTheRegionBack) {
    load_kernel_payload(false);
    EXPECT_TRUE(env.handover(env.loader_record("")).halted);
    ASSERT_EQ(env.placed.size(), 1u);
    ASSERT_EQ(env.freed.size(), 1u);
    EXPECT_EQ(env.freed[0].address, env.placed[0].address);
    EXPECT_EQ(env.freed[0].pages, env.placed[0].pages);
}

TEST_P(StubMain, RefusedTextProtectionFailsTheBoot) {
    auto protocol = env.fw.new_record<efi_memory_attribute>();
    env.fw.set(protocol, EFI_MEMBER(set_memory_attributes),
               [](void*, efi_u64, efi_u64, efi_u64) { return EFI_ACCESS_DENIED; });
    env.fw.install_protocol(env.fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, protocol.address);
    EXPECT_TRUE(env.handover(env.loader_record("")).halted);
    EXPECT_EQ(env.fw.console_ascii(),
              "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
              "EFI stub: ERROR: Failed to decompress kernel\r\n" +
                  STUB_FAILED);
    EXPECT_EQ(env.final_status(), EFI_ACCESS_DENIED);
    EXPECT_TRUE(env.freed.empty()) << "the region stays after a refused protection";
}

TEST_P(StubMain, DxeServicesWithAWrongSignatureAreWarnedAboutAndIgnored) {
    auto dxe = env.fw.new_record<efi_dxe_services>();
    int reads = 0;
    env.fw.set(dxe, EFI_MEMBER(get_memory_space_descriptor), [&](efi_u64, void*) {
        ++reads;
        return EFI_UNSUPPORTED;
    });
    env.fw.install_config_table(DXE_SERVICES_TABLE_GUID, dxe.address);
    EXPECT_TRUE(env.handover(env.loader_record("")).entered);
    EXPECT_EQ(env.fw.console_ascii(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
    EXPECT_EQ(reads, 0);
}

// The initrd's place and size reach the record as four 32-bit halves, over whatever the loader left there;
// an empty initrd leaves the loader's values alone.
TEST_P(StubMain, InitrdPlaceAndSizeGoToTheRecordInHalves) {
    constexpr u32 LOADER = 0xAAAAAAAA;
    struct {
        const char* name;
        u64 base, query_size, read_size;
        u32 addr_lo, addr_hi, size_lo, size_hi;
        bool x64_only;
    } cases[] = {
        {"above 4 GiB and larger than 4 GiB", 0x123456000, 0x100000800, 0x100000800, 0x23456000, 1, 0x800, 1, true},
        {"below 4 GiB", 0x76543000, 0x1234567, 0x1234567, 0x76543000, 0, 0x1234567, 0, false},
        {"empty", 0x76543000, 0x1000, 0, LOADER, LOADER, LOADER, LOADER, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.x64_only && GetParam() != firmware_width::x64)
            continue;
        stub_env e(GetParam());
        e.offer_initrd({c.query_size, c.read_size});
        e.next_pages_at = c.base;
        boot_params* bp = e.loader_record("");
        bp->hdr.initrd_addr_lo = bp->initrd_addr_hi = bp->hdr.initrd_size_lo = bp->initrd_size_hi = LOADER;
        ASSERT_TRUE(e.handover(bp).entered) << e.fw.console_ascii();
        EXPECT_EQ(bp->hdr.initrd_addr_lo, c.addr_lo);
        EXPECT_EQ(bp->initrd_addr_hi, c.addr_hi);
        EXPECT_EQ(bp->hdr.initrd_size_lo, c.size_lo);
        EXPECT_EQ(bp->initrd_size_hi, c.size_hi);
        auto* published = reinterpret_cast<const initrd_location*>(e.fw.config_table(ORVEK_EFI_INITRD_MEDIA_GUID));
        ASSERT_NE(published, nullptr);
        EXPECT_EQ(published->base, c.base);
    }
}

// The first slot of the firmware's map lies above 4 GiB. 64-bit firmware is given the kernel proper there
// (this fake has no memory there and refuses); 32-bit firmware could not address it, and the kernel proper
// goes to the first slot below.
TEST_P(StubMain, UnderThirtyTwoBitFirmwareTheKernelStaysBelowFourGiB) {
    constexpr u64 HIGH_SLOT = 0x140000000;
    efi_memory_descriptor high{};
    high.type = EFI_CONVENTIONAL_MEMORY;
    high.physical_start = HIGH_SLOT;
    high.number_of_pages = 64 * MIB / 4096;
    env.memory.descriptors.insert(env.memory.descriptors.begin(), high);
    outcome o = env.handover(env.loader_record(""));
    if (GetParam() == firmware_width::x64) {
        EXPECT_TRUE(o.halted);
        EXPECT_EQ(env.refused_at, HIGH_SLOT);
        EXPECT_EQ(env.final_status(), EFI_NOT_FOUND);
    } else {
        ASSERT_TRUE(o.entered) << env.fw.console_ascii();
        EXPECT_EQ(env.refused_at, 0u);
        EXPECT_EQ(env.placed[0].address, env.region);
        EXPECT_EQ(o.entered->address, env.region + KERNEL_ENTRY_OFFSET);
    }
}

using PeEntry = StubMain;

TEST_P(PeEntry, BuildsItsOwnRecordAndCommandLine) {
    env.offer_loaded_image(u"root=/dev/x quiet");
    outcome o = env.pe_entry();
    ASSERT_TRUE(o.entered) << env.fw.console_ascii();
    boot_params* bp = o.entered->bp;
    EXPECT_EQ(reinterpret_cast<u64>(bp) % 4096, 0u);
    u64 line = (u64{bp->cmdline_addr_hi} << 32) | bp->hdr.cmdline_addr_lo;
    EXPECT_STREQ(reinterpret_cast<const char*>(line), "root=/dev/x quiet");
    EXPECT_NE(stub_state.loaded_image.address, 0u);

    // Outside what the main path fills in (screen, EFI block, memory sizes, Secure Boot state, e820), exactly the
    // entry's fields.
    boot_params expected{};
    expected.hdr.root_readonly = 1;
    expected.hdr.video_mode_request = 0xffff;
    expected.hdr.loader_id = 0x21;
    expected.hdr.initrd_limit = 0x7fffffff;
    expected.hdr.cmdline_addr_lo = bp->hdr.cmdline_addr_lo;
    expected.cmdline_addr_hi = bp->cmdline_addr_hi;
    boot_params seen = *bp;
    for (boot_params* r : {&expected, &seen}) {
        std::memset(&r->screen_info, 0, sizeof r->screen_info);
        std::memset(&r->efi_boot_block, 0, sizeof r->efi_boot_block);
        r->mem_above_1m_kib = 0;
        r->secure_boot_state = 0;
        r->e820_count = 0;
        std::memset(r->e820_ranges, 0, sizeof r->e820_ranges);
    }
    EXPECT_EQ(std::memcmp(&seen, &expected, sizeof(boot_params)), 0);
}

TEST_P(PeEntry, FailuresExitWithTheirStatus) {
    struct {
        const char* name;
        std::function<void(stub_env&)> arrange;
        const char* messages;
        efi_status status;
    } cases[] = {
        {"no loaded-image protocol", [](stub_env&) {},
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", EFI_UNSUPPORTED},
        {"no page for the record",
         [](stub_env& e) {
             e.offer_loaded_image(u"");
             e.refuse_pages = true;
         },
         "", EFI_OUT_OF_RESOURCES},
        {"no pool for the command line",
         [](stub_env& e) {
             e.offer_loaded_image(u"");
             e.fw.fail_allocations_from(0);
         },
         "", EFI_OUT_OF_RESOURCES},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_env e(GetParam());
        c.arrange(e);
        EXPECT_TRUE(e.pe_entry().halted);
        EXPECT_EQ(e.fw.console_ascii(), c.messages);
        EXPECT_EQ(e.final_status(), c.status);
        EXPECT_EQ(e.placed.size(), e.freed.size()) << "the record's page is given back";
    }
}

// The PE entry hands EFI_INVALID_PARAMETER back to its caller without calling Exit through such a table.
TEST_P(PeEntry, WrongSystemTableSignatureIsReturnedToTheCaller) {
    env.offer_loaded_image(u"");
    firmware_visit(env.fw.system_table, [](auto& st) {
        st.hdr.signature = 0;
        return 0;
    });
    efi_status returned = EFI_SUCCESS;
    outcome o =
        env.run([&] { returned = efi_image_entry(env.image, reinterpret_cast<void*>(env.fw.system_table.address)); });
    EXPECT_EQ(env.memory.exit_status, std::nullopt);
    EXPECT_TRUE(env.fw.console_text.empty());
    if (GetParam() == firmware_width::x64) {
        EXPECT_FALSE(o.halted);
        EXPECT_EQ(returned, EFI_INVALID_PARAMETER);
    } else {
        EXPECT_EQ(fake_stub_cpu.returned32, narrow_status64(EFI_INVALID_PARAMETER));
    }
}

INSTANTIATE_FOR_BOTH_WIDTHS(StubMain);
INSTANTIATE_FOR_BOTH_WIDTHS(PeEntry);

}  // namespace
