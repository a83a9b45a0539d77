/*
 * Drives load_option_files against fake firmware and checks what it hands back, what it says and
 * what it leaves behind. A test builds a machine, puts files on its volumes, stores the option
 * text and only then makes the call, since the options are read from the image record during it.
 * Results come back through the stored address and size, while the fakes record opened names, read
 * requests, allocations and console text for the checks afterwards. Three outcomes are kept apart:
 * files loaded, nothing to load (EFI_NOT_READY with zeros stored), and a failure, which stores
 * nothing. The parameter of the tests is the firmware width.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/option_files.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/fake_files.h"
#include "tests/efi/support/stub_side.h"

namespace {

constexpr u64 MiB = 0x100000;

// Bytes that depend on seed and position, so misplaced or mixed-up data shows in a comparison.
// Since 7 * 256 is 0 modulo 256, i * 7 alone would repeat every 256 bytes; adding i >> 8 shifts
// each such block by one, and the sequence repeats only after 65536 bytes. With seed 1, byte 0 is
// 1 and byte 256 is 2.
std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = u8(seed + i * 7 + (i >> 8));
    return v;
}

// A machine booted from an ESP whose options name files after "initrd=".
struct machine {
    // Declaration order is construction order: paths, esp and image are built from fw, and esp
    // also from paths, so fw has to stay first and paths ahead of esp.
    fake_firmware fw;
    fake_device_paths paths;
    fake_volume esp;
    fw_ref<efi_loaded_image> image;

    machine(firmware_width width, bool from_text = true)
        : fw(width), paths(fw, from_text), esp(fw, paths), image(fw.new_record<efi_loaded_image>()) {
        // Ties the image to the ESP: the loader finds the boot volume through this handle, and a
        // test that replaces it takes the boot volume away.
        fw.write(image, EFI_MEMBER(device_handle), reinterpret_cast<u64>(esp.handle));
    }

    // Stores the option text as a byte count and an address. The count is two bytes per UTF-16
    // unit and takes in no terminator, so the loader has to stop by size; a NUL inside the text is
    // passed on as it stands. Empty text gives size 0 and a null address.
    void options(const std::u16string& text) {
        fw.write(image, EFI_MEMBER(load_options_size), 2 * text.size());
        fw.write(image, EFI_MEMBER(load_options), text.empty() ? 0 : fw.low_copy(text.data(), 2 * text.size()));
    }

    // The starting address and size are markers that no expected result equals, so a stored 0 can
    // be told from nothing stored.
    struct result {
        efi_status status;
        u64 address = 0xAAAA, size = 0xBBBB;
        std::vector<u8> bytes;
    };
    // Runs one load for "initrd=", whose length is passed in bytes: 7 units, 14 bytes. By default
    // both limits are the highest address, which leaves the placement open. The loaded bytes are
    // copied out through the returned address only on success, because otherwise it may hold 0 or
    // the marker.
    result load(u64 soft = ~u64{0}, u64 hard = ~u64{0}) {
        result r{EFI_ABORTED, 0xAAAA, 0xBBBB, {}};
        on_stub_side(fw, [&] { r.status = load_option_files(image, u"initrd=", 14, soft, hard, &r.address, &r.size); });
        if (r.status == EFI_SUCCESS)
            r.bytes.assign(reinterpret_cast<u8*>(r.address), reinterpret_cast<u8*>(r.address) + r.size);
        return r;
    }
};

using OptionFiles = both_widths;

TEST_P(OptionFiles, FilesAreConcatenatedInOptionOrderInOneAllocation) {
    machine m(GetParam());
    // Different seeds make files joined in the wrong order fail the comparison.
    auto a = pattern(5000, 1), b = pattern(3000, 2);
    m.esp.files[u"a.img"] = {a};
    m.esp.files[u"b.img"] = {b};
    m.options(u"quiet initrd=\\a.img initrd=/b.img");
    auto r = m.load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<u8> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(r.bytes, both);
    ASSERT_EQ(m.fw.live.size(), 1u) << "the first allocation was replaced and released";
    // 5000 + 3000 = 8000 bytes, rounded up to two pages of 4096.
    EXPECT_EQ(m.fw.live.begin()->second.size, 8192u);
    EXPECT_TRUE(m.fw.live.begin()->second.pages);
    EXPECT_EQ(m.esp.open_now, 0);
    EXPECT_TRUE(m.fw.ledger_faults.empty());
    EXPECT_EQ(m.fw.console_ascii(), "");
}

TEST_P(OptionFiles, NamesAreFoundCutAndTurnedIntoVolumePaths) {
    // 250 + 5 + 7 + 38 = 300 units without a space. The cut at 255 falls just before the inner
    // "initrd=", so the second name is found only if scanning resumes at the cut and not at the
    // end of the word.
    std::u16string long_name = std::u16string(250, u'n') + u"xxxxx" + u"initrd=" + std::u16string(38, u'z');
    // Each case gives the option text and the exact names the volume must be asked for, in order.
    // The text with a NUL is built with its length, 9 + 9 + 8 = 26 units, as it would otherwise
    // end at the NUL and lose the third name.
    struct {
        const char* what;
        std::u16string options;
        std::vector<std::u16string> opened;
        efi_status status;
    } cases[] = {
        {"prefix at the very end", u"quiet initrd=", {}, EFI_NOT_READY},
        {"no options", u"", {}, EFI_NOT_READY},
        {"no prefix", u"root=/dev/sda", {}, EFI_NOT_READY},
        {"prefix inside a word", u"xinitrd=a", {u"a"}, EFI_SUCCESS},
        {"leading slashes dropped, the rest turned", u"initrd=//EFI/boot/x", {u"EFI\\boot\\x"}, EFI_SUCCESS},
        {"tab and carriage return belong to the name", u"initrd=a\tb initrd=c\rd", {u"a\tb", u"c\rd"}, EFI_SUCCESS},
        {"line feed and NUL end a name",
         std::u16string(u"initrd=a\ninitrd=b\0initrd=c", 26),
         {u"a", u"b", u"c"},
         EFI_SUCCESS},
        {"a long name is cut at 255 units and the rest scanned",
         u"initrd=" + long_name,
         {long_name.substr(0, 255), std::u16string(38, u'z')},
         EFI_SUCCESS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m(GetParam());
        // Files are stored under the converted name, without leading slashes and with backslashes.
        for (auto& name : c.opened)
            m.esp.files[name] = {pattern(10, 3)};
        m.options(c.options);
        auto r = m.load();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(m.esp.opened_names, c.opened);
        if (c.status == EFI_NOT_READY) {
            // Finding no name is not a failure: zeros replace the markers, so a caller sees an
            // empty result.
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(r.size, 0u);
        } else {
            // Every file holds 10 bytes, so three names give 30.
            EXPECT_EQ(r.size, 10 * c.opened.size());
        }
        EXPECT_EQ(m.esp.open_now, 0);
    }
}

// Names that are found but add up to zero bytes end just like options without any name:
// EFI_NOT_READY, zeros stored and no page requested.
TEST_P(OptionFiles, EmptyFilesAllocateNothing) {
    machine m(GetParam());
    m.esp.files[u"e1"] = {};
    m.esp.files[u"e2"] = {};
    m.options(u"initrd=e1 initrd=e2");
    auto r = m.load();
    EXPECT_EQ(r.status, EFI_NOT_READY);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(m.fw.allocations_made, 0);
}

TEST_P(OptionFiles, ReadsGoInMebibyteChunksUnlessNochunk) {
    for (u8 whole : {0, 1}) {
        SCOPED_TRACE(whole ? "nochunk" : "chunks");
        machine m(GetParam());
        stub_options.read_files_whole = whole;
        auto big = pattern(3 * MiB, 5);
        m.esp.files[u"big"] = {big};
        m.options(u"initrd=big");
        auto r = m.load();
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.bytes, big);
        // The list is compared whole, so 3 MiB must take exactly three requests in chunks, with no
        // further read to detect the end, or a single request of 0x300000 bytes.
        std::vector<u64> expected = whole ? std::vector<u64>{3 * MiB} : std::vector<u64>{MiB, MiB, MiB};
        EXPECT_EQ(m.esp.read_requests, expected);
    }
}

TEST_P(OptionFiles, SoftLimitIsTriedFirstAndOnlyOutOfResourcesFallsBack) {
    struct {
        const char* what;
        u64 soft, hard;
        efi_status below_soft;
        std::vector<u64> limits_tried;
        efi_status status;
    } cases[] = {
        {"room below the soft limit", 0x3FFFFFFF, 0x7FFFFFFF, EFI_SUCCESS, {0x3FFFFFFF}, EFI_SUCCESS},
        {"no room below the soft limit",
         0x3FFFFFFF,
         0x7FFFFFFF,
         EFI_OUT_OF_RESOURCES,
         {0x3FFFFFFF, 0x7FFFFFFF},
         EFI_SUCCESS},
        {"another failure ends the load", 0x3FFFFFFF, 0x7FFFFFFF, EFI_NOT_FOUND, {0x3FFFFFFF}, EFI_NOT_FOUND},
        {"soft limit not below the hard one", 0x7FFFFFFF, 0x7FFFFFFF, EFI_SUCCESS, {0x7FFFFFFF}, EFI_SUCCESS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m(GetParam());
        std::vector<u64> tried;
        // Replaces AllocatePages to record the limit of each attempt. The memory argument works
        // both ways: it carries the highest acceptable address in and the allocated address out.
        m.fw.set(m.fw.boot_services, EFI_MEMBER(allocate_pages),
                 [&](u32, u32, u64 pages, efi_u64* memory) -> efi_status {
                     tried.push_back(memory->value);
                     // Refuses the soft limit alone, so a second attempt at the hard limit
                     // succeeds. With equal limits nothing is refused, and that case expects one
                     // attempt, not the same one twice.
                     if (memory->value == c.soft && c.soft < c.hard && c.below_soft != EFI_SUCCESS)
                         return c.below_soft;
                     memory->value = m.fw.low_alloc(pages * 4096);
                     return EFI_SUCCESS;
                 });
        m.esp.files[u"a"] = {pattern(100, 1)};
        m.options(u"initrd=a");
        auto r = m.load(c.soft, c.hard);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(tried, c.limits_tried);
        // A refusal at the soft limit that the hard limit makes good stays silent; the error is
        // printed only when the load itself fails.
        EXPECT_EQ(m.fw.console_ascii(),
                  c.status == EFI_SUCCESS ? "" : "EFI stub: ERROR: Failed to allocate memory for files\r\n");
    }
}

TEST_P(OptionFiles, DevicePathTextOpensItsOwnVolumeAndIsFreed) {
    machine m(GetParam());
    fake_volume usb(m.fw, m.paths);
    // A full device path is the volume's device node followed by a file node; the fake converter
    // returns it for the text registered below.
    auto path = usb.device_node;
    auto file = m.paths.file_path_node(u"\\boot/x.img");
    path.insert(path.end(), file.begin(), file.end());
    m.paths.texts[u"USB(0)/\\boot/x.img"] = path;
    // The name from a file node has its slash turned but keeps its leading backslash, unlike names
    // opened on the boot volume.
    usb.files[u"\\boot\\x.img"] = {pattern(64, 9)};
    m.options(u"initrd=USB(0)/\\boot/x.img");
    auto r = m.load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, pattern(64, 9));
    EXPECT_TRUE(m.esp.opened_names.empty());
    EXPECT_EQ(usb.open_now, 0);
    EXPECT_EQ(m.fw.live.size(), 1u) << "only the file's pages remain: the converted path was freed";
    EXPECT_TRUE(m.fw.ledger_faults.empty());
}

TEST_P(OptionFiles, DeviceNodeNameIsBoundedAndTerminated) {
    machine m(GetParam());
    fake_volume usb(m.fw, m.paths);
    // A file-path node whose 512 name bytes carry no NUL.
    std::vector<u8> node = {4, 4, 0x04, 0x02};
    // 256 units fill the node: its length field, low byte first, is 0x0204 = 516, which is 4
    // header bytes plus these 512.
    for (int i = 0; i < 256; ++i) {
        node.push_back('q');
        node.push_back(0);
    }
    auto path = usb.device_node;
    path.insert(path.end(), node.begin(), node.end());
    m.paths.texts[u"USB(0)/long"] = path;
    m.options(u"initrd=USB(0)/long");
    auto r = m.load();
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    // One of 256 units gives way to the terminator, leaving 255. The volume has no such file, but
    // the attempted name is recorded all the same.
    EXPECT_EQ(usb.opened_names, std::vector<std::u16string>{std::u16string(255, u'q')});
}

TEST_P(OptionFiles, DevicePathFailuresAndTheirFallbacks) {
    struct {
        const char* what;
        bool from_text;
        bool file_node;
        efi_status open_volume;
        efi_status status;
        bool boot_volume_used;
        const char* message;
    } cases[] = {
        {"no from-text protocol: boot volume", false, true, EFI_SUCCESS, EFI_SUCCESS, true, ""},
        {"device without a file node", true, false, EFI_SUCCESS, EFI_LOAD_ERROR, false,
         "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
        {"OpenVolume unsupported: boot volume", true, true, EFI_UNSUPPORTED, EFI_SUCCESS, true,
         "EFI stub: ERROR: Failed to open volume\r\n"},
        {"OpenVolume not found: boot volume", true, true, EFI_NOT_FOUND, EFI_SUCCESS, true,
         "EFI stub: ERROR: Failed to open volume\r\n"},
        {"OpenVolume device error ends the load", true, true, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false,
         "EFI stub: ERROR: Failed to open volume\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m(GetParam(), c.from_text);
        fake_volume usb(m.fw, m.paths);
        usb.open_volume_status = c.open_volume;
        auto path = usb.device_node;
        if (c.file_node) {
            auto file = m.paths.file_path_node(u"x");
            path.insert(path.end(), file.begin(), file.end());
        }
        m.paths.texts[u"USB(0)/x"] = path;
        usb.files[u"x"] = {pattern(8, 1)};
        m.esp.files[u"x"] = {pattern(8, 2)};
        // Without the from-text protocol the whole text is taken as a path on the boot volume,
        // with its slash turned. Both boot volume files hold the same bytes, and the USB file
        // other ones, so the contents tell which volume was read.
        m.esp.files[u"USB(0)\\x"] = {pattern(8, 2)};
        m.options(u"initrd=USB(0)/x");
        auto r = m.load();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(!m.esp.opened_names.empty(), c.boot_volume_used);
        if (r.status == EFI_SUCCESS) {
            EXPECT_EQ(r.bytes, pattern(8, 2));
        }
        EXPECT_EQ(m.fw.console_ascii(), c.message);
        EXPECT_EQ(m.esp.open_now + usb.open_now, 0);
        // On success the file's pages remain; on failure nothing does, the converted device path
        // included.
        EXPECT_EQ(m.fw.live.size(), r.status == EFI_SUCCESS ? 1u : 0u);
    }
}

TEST_P(OptionFiles, FailuresReleaseEverythingAndSayWhy) {
    // Faults that strike the file b; the ones marked per_file are also tried after the file a was loaded in
    // the same call, whose pages must then be released too.
    struct {
        const char* what;
        bool per_file;
        // Runs once both files are in place and before the load, as several faults alter or erase
        // b. The lambdas capture nothing, which lets them be stored as plain function pointers.
        void (*arrange)(machine&, bool after_a_file);
        efi_status status;
        const char* message;
    } cases[] = {
        {"boot volume without a file system", false,
         [](machine& m, bool) {
             m.fw.write(m.image, EFI_MEMBER(device_handle), reinterpret_cast<u64>(m.fw.new_handle()));
         },
         EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"boot volume does not open", false, [](machine& m, bool) { m.esp.open_volume_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open volume\r\n"},
        {"missing file", true, [](machine& m, bool) { m.esp.files.erase(u"b"); }, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: b\r\n"},
        {"file info fails", false, [](machine& m, bool) { m.esp.get_info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to get file info\r\n"},
        {"directory", true, [](machine& m, bool) { m.esp.files[u"b"].directory = true; }, EFI_INVALID_PARAMETER,
         "EFI stub: ERROR: b is a directory, not a file\r\n"},
        {"read fails", false, [](machine& m, bool) { m.esp.read_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n"},
        {"read delivers nothing", false, [](machine& m, bool) { m.esp.fault = fake_volume::read_fault::nothing; },
         EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
        {"read claims more than asked", false,
         [](machine& m, bool) { m.esp.fault = fake_volume::read_fault::more_than_asked; }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n"},
        {"total overflows", true, [](machine& m, bool) { m.esp.files[u"b"].reported_size = ~u64{0} - 100; },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        {"no pages", true, [](machine& m, bool after) { m.fw.fail_allocations_from(after ? 1 : 0); },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
    };
    for (bool after_a_file : {false, true}) {
        for (auto& c : cases) {
            // The faults not marked per_file act on the whole volume or its handle, so they would
            // already strike while a is being loaded.
            if (after_a_file && !c.per_file)
                continue;
            SCOPED_TRACE(std::string(c.what) + (after_a_file ? " after a loaded file" : ""));
            machine m(GetParam());
            // 6000 bytes take two pages and 12000 take three, so b needs a second allocation after
            // a, which is the one the "no pages" case refuses. In the overflow case b reports 2^64
            // - 101 bytes: adding 6000 would wrap to 5899, and rounding it up to whole pages would
            // wrap to 0.
            m.esp.files[u"a"] = {pattern(6000, 1)};
            m.esp.files[u"b"] = {pattern(6000, 2)};
            m.options(after_a_file ? u"initrd=a initrd=b" : u"initrd=b");
            c.arrange(m, after_a_file);
            efi_status status = EFI_ABORTED;
            u64 address = 0xAAAA, size = 0xBBBB;
            on_stub_side(
                m.fw, [&] { status = load_option_files(m.image, u"initrd=", 14, ~u64{0}, ~u64{0}, &address, &size); });
            EXPECT_EQ(status, c.status);
            // Unlike the case without files, a failure leaves the caller's variables untouched.
            EXPECT_EQ(address, 0xAAAAu) << "nothing stored";
            EXPECT_EQ(size, 0xBBBBu);
            EXPECT_EQ(m.fw.console_ascii(), c.message);
            EXPECT_TRUE(m.fw.live.empty()) << "every page of the call released";
            EXPECT_TRUE(m.fw.ledger_faults.empty());
            EXPECT_EQ(m.esp.open_now, 0);
        }
    }
}

TEST_P(OptionFiles, PlacesToStoreAreRequired) {
    machine m(GetParam());
    m.esp.files[u"a"] = {pattern(10, 1)};
    m.options(u"initrd=a");
    u64 v = 0;
    on_stub_side(m.fw, [&] {
        EXPECT_EQ(load_option_files(m.image, u"initrd=", 14, ~u64{0}, ~u64{0}, nullptr, &v), EFI_INVALID_PARAMETER);
        EXPECT_EQ(load_option_files(m.image, u"initrd=", 14, ~u64{0}, ~u64{0}, &v, nullptr), EFI_INVALID_PARAMETER);
    });
    // The null check comes before any file is opened, so a refused call has nothing to release.
    EXPECT_TRUE(m.esp.opened_names.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(OptionFiles);

}  // namespace
