/*
 * Checks where fetch_initrd takes the initrd from, whether it measures it, and how it publishes
 * the result as a configuration table. Each test builds a machine, changes the part it is about,
 * and calls fetch(), which runs the load on the stub side. A LoadFile2 provider is tried first and
 * its data is measured; the files named by the option are the fallback and are not. Failures must
 * leave the pool empty and no record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/initrd.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/option_files.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/fake_files.h"
#include "tests/efi/support/fake_measurement.h"
#include "tests/efi/support/stub_side.h"

namespace {

// Seeds 7 and 1 differ from the first byte on (7, 10 against 1, 12), so a test can tell the file's
// content from the provider's.
std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = u8(seed ^ (i * 13));
    return v;
}

const std::string LOADED_BY_PATH = "EFI stub: Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string MEASURED = "EFI stub: Measured initrd data into PCR 9\r\n";
const std::string LOADED_BY_OPTION = "EFI stub: Loaded initrd from command line option\r\n";

// A machine with an ESP holding a.img, options naming it, a TPM, and (optionally) a LoadFile2 provider.
struct machine {
    // Has to be declared first: members are initialised in this order, and the ones below are
    // built on the firmware. They are also destroyed before it.
    fake_firmware fw;
    fake_device_paths paths;
    fake_volume esp;
    fake_measurement tpm;
    fw_ref<efi_loaded_image> image;
    std::unique_ptr<fake_load_file2> provider;

    machine(firmware_width width, bool with_provider)
        : fw(width),
          paths(fw),
          esp(fw, paths),
          tpm(fw, fake_measurement::kind::tcg2),
          image(fw.new_record<efi_loaded_image>()) {
        fw.write(image, EFI_MEMBER(device_handle), reinterpret_cast<u64>(esp.handle));
        std::u16string options = u"initrd=a.img";
        // The size is in bytes and leaves out a terminator: 12 UTF-16 units make 24. The text
        // itself needs a copy, because the local string ends with the constructor.
        fw.write(image, EFI_MEMBER(load_options_size), 2 * options.size());
        fw.write(image, EFI_MEMBER(load_options), fw.low_copy(options.data(), 2 * options.size()));
        esp.files[u"a.img"] = {pattern(300, 7)};
        if (with_provider)
            provider = std::make_unique<fake_load_file2>(fw, paths, pattern(10000, 1));
    }

    struct result {
        efi_status status;
        initrd_location* location;
    };
    result fetch(bool with_image = true) {
        result r{EFI_ABORTED, nullptr};
        on_stub_side(fw, [&] {
            r.status = fetch_initrd(with_image ? image : fw_ref<efi_loaded_image>{}, 0x7FFFFFFF, ~u64{0}, &r.location);
        });
        return r;
    }

    // An empty result means either no table or a table of size 0, so a test that must tell them
    // apart looks at the table or the record itself.
    std::vector<u8> installed() const {
        auto* table = reinterpret_cast<const initrd_location*>(fw.config_table(ORVEK_EFI_INITRD_MEDIA_GUID));
        if (!table)
            return {};
        return {reinterpret_cast<const u8*>(table->base), reinterpret_cast<const u8*>(table->base) + table->size};
    }
};

using Initrd = both_widths;

TEST_P(Initrd, LoadFile2ProviderComesFirstIsMeasuredAndPublished) {
    machine m(GetParam(), true);
    auto r = m.fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_NE(r.location, nullptr);
    EXPECT_EQ(reinterpret_cast<u64>(r.location), m.fw.config_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    EXPECT_EQ(m.installed(), pattern(10000, 1));
    EXPECT_TRUE(m.esp.opened_names.empty()) << "the initrd= option is ignored";
    ASSERT_EQ(m.tpm.extends.size(), 1u);
    EXPECT_EQ(m.tpm.extends[0].data, r.location->base);
    EXPECT_EQ(m.tpm.extends[0].length, 10000u);
    EXPECT_EQ(m.fw.console_ascii(), LOADED_BY_PATH + MEASURED);
    EXPECT_EQ(m.fw.live.at(r.location->base).memory_type, EFI_LOADER_DATA);
    EXPECT_EQ(m.fw.live.at(reinterpret_cast<u64>(r.location)).memory_type, EFI_LOADER_DATA);
}

TEST_P(Initrd, WithoutProviderTheOptionFilesAreLoadedUnmeasured) {
    machine m(GetParam(), false);
    auto r = m.fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(m.installed(), pattern(300, 7));
    EXPECT_TRUE(m.tpm.extends.empty());
    EXPECT_EQ(m.fw.console_ascii(), LOADED_BY_OPTION);
}

// Having nothing to load is no error: each row ends in EFI_SUCCESS with no record, no table and an
// empty pool. The noinitrd row has both a provider and an image, which shows that the option
// overrides both sources. A boot device without a file system is reported, yet returns success
// too.
TEST_P(Initrd, NothingToLoad) {
    struct {
        const char* what;
        bool provider, image, noinitrd, no_options, no_file_system;
        const char* message;
    } cases[] = {
        {"noinitrd", true, true, true, false, false, ""},
        {"handover entry without a provider", false, false, false, false, false, ""},
        {"no initrd= option", false, true, false, true, false, ""},
        {"boot device without a file system", false, true, false, false, true,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m(GetParam(), c.provider);
        stub_options.skip_initrd = c.noinitrd;
        if (c.no_options)
            m.fw.write(m.image, EFI_MEMBER(load_options_size), 0);
        if (c.no_file_system)
            m.fw.write(m.image, EFI_MEMBER(device_handle), reinterpret_cast<u64>(m.fw.new_handle()));
        auto r = m.fetch(c.image);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.location, nullptr);
        EXPECT_EQ(m.fw.config_table(ORVEK_EFI_INITRD_MEDIA_GUID), 0u);
        EXPECT_TRUE(m.fw.live.empty());
        EXPECT_EQ(m.fw.console_ascii(), c.message);
        if (c.noinitrd) {
            EXPECT_TRUE(m.provider->buffer_sizes_seen.empty()) << "no firmware service called";
        }
    }
}

TEST_P(Initrd, EmptyReadIsPublishedButNotMeasured) {
    machine m(GetParam(), true);
    // The read itself succeeds and then reports 0 bytes, so this is a loaded but empty initrd, not
    // a missing one.
    m.provider->reported_size_after_read = 0;
    auto r = m.fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_NE(r.location, nullptr);
    EXPECT_EQ(r.location->size, 0u);
    EXPECT_TRUE(m.tpm.extends.empty());
    EXPECT_EQ(m.fw.console_ascii(), LOADED_BY_PATH);
}

// Faults in the provider's own calls become EFI_LOAD_ERROR, while errors from the path lookup and
// the later steps come back as they are. A size query should be told that the buffer is too small,
// so a plain success counts as a failure. The 10000 bytes get three pages, 12288 bytes, so a
// reported 20000 cannot be true. Failing allocations from number 1 lets number 0 through, so there
// is loaded data to release when the record cannot be had.
TEST_P(Initrd, FailuresReleaseEverythingAndReport) {
    struct {
        const char* what;
        void (*arrange)(machine&);
        efi_status status;
    } cases[] = {
        {"size query answers success", [](machine& m) { m.provider->size_query_status = EFI_SUCCESS; }, EFI_LOAD_ERROR},
        {"size query fails", [](machine& m) { m.provider->size_query_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR},
        {"read fails", [](machine& m) { m.provider->read_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR},
        {"read reports more than the pages hold", [](machine& m) { m.provider->reported_size_after_read = 20000; },
         EFI_LOAD_ERROR},
        {"device path lookup fails otherwise", [](machine& m) { m.paths.locate_status_override = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR},
        {"no pool for the record", [](machine& m) { m.fw.fail_allocations_from(1); }, EFI_OUT_OF_RESOURCES},
        {"table not installed",
         [](machine& m) {
             m.fw.set(m.fw.boot_services, EFI_MEMBER(install_configuration_table),
                      [](const efi_guid*, void*) -> efi_status { return EFI_OUT_OF_RESOURCES; });
         },
         EFI_OUT_OF_RESOURCES},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m(GetParam(), true);
        c.arrange(m);
        auto r = m.fetch();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.location, nullptr);
        EXPECT_TRUE(m.esp.opened_names.empty()) << "only EFI_NOT_FOUND sends the load to the files";
        EXPECT_TRUE(m.fw.live.empty());
        EXPECT_TRUE(m.fw.ledger_faults.empty()) << "pages are released with the size they were allocated with";
        char expected[80];
        snprintf(expected, sizeof expected, "EFI stub: ERROR: Failed to load initrd: 0x%lx\r\n", c.status);
        std::string console = m.fw.console_ascii();
        // Cuts off lines printed before the error, such as the one for a successful load; the rest
        // must be this one message. With no error printed, find gives npos and substr throws,
        // which fails the test.
        EXPECT_EQ(console.substr(console.find("EFI stub: ERROR")), expected);
    }
}

TEST_P(Initrd, NoPagesForTheProviderFallsBackToTheFiles) {
    machine m(GetParam(), true);
    int calls = 0;
    // Only the first request, the provider's, is refused; later ones get memory so that the file
    // load can succeed. EFI_NOT_FOUND is the one status that sends the load on to the files, even
    // when it comes from the page allocation.
    m.fw.set(m.fw.boot_services, EFI_MEMBER(allocate_pages), [&](u32, u32, u64 pages, efi_u64* memory) -> efi_status {
        if (calls++ == 0)
            return EFI_NOT_FOUND;
        memory->value = m.fw.low_alloc(pages * 4096);
        return EFI_SUCCESS;
    });
    auto r = m.fetch();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(m.installed(), pattern(300, 7));
}

TEST_P(Initrd, FileLoaderFailureIsReportedTwice) {
    machine m(GetParam(), false);
    m.esp.files[u"a.img"].directory = true;
    auto r = m.fetch();
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    // The file loader names the cause and the caller then adds the status, here
    // EFI_INVALID_PARAMETER; the order of the two lines is part of the check.
    EXPECT_EQ(m.fw.console_ascii(),
              "EFI stub: ERROR: a.img is a directory, not a file\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002\r\n");
    EXPECT_TRUE(m.fw.live.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(Initrd);

}  // namespace
