/*
 * Checks hand_over_random_seed(), which joins the bytes of the firmware's RNG, a RandomSeed
 * variable and a table left by an earlier stage into a new configuration table. seed_machine sets
 * up those sources on a fake firmware, each with its own fill byte (0xAA, 0xBB, 0xCC), so the
 * result shows which source gave what and in which order. Tests add sources, override single
 * firmware services to make them fail, call run(), and then look at the installed table, the
 * remaining variables, the pool and the console.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/random_seed.h"
#include "tests/efi/support/stub_side.h"

namespace {

const std::string NO_POOL = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string NO_SEED = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// KEPT has no line ending, unlike the two above, so it has to come last in an expected console
// text.
const std::string KEPT = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

std::vector<u8> filled(size_t n, u8 value) { return std::vector<u8>(n, value); }

// A machine's seed sources: an RNG answering with 0xAA bytes, the variable, a previous table.
struct seed_machine {
    fake_firmware fw;
    std::vector<std::string> rng_algorithms;  // "raw" or "default", per GetRNG call
    // Read when the RNG is called and not in add_rng(), so a test can still set them after the RNG
    // is installed.
    efi_status raw_status = EFI_SUCCESS, default_status = EFI_SUCCESS;
    u64 previous = 0;
    u64 previous_size = 0;

    explicit seed_machine(firmware_width w) : fw(w) {}

    void add_rng() {
        auto rng = fw.new_record<efi_rng>();
        // The hook captures this, so a seed_machine must stay where it is once add_rng() has run.
        fw.set(rng, EFI_MEMBER(get_rng), [this](void*, const efi_guid* algorithm, u64 size, u8* out) -> efi_status {
            // A null algorithm selects the firmware's default, so it is tested before the GUID is
            // read.
            bool raw = algorithm && guid_key(*algorithm) == guid_key(EFI_RNG_ALGORITHM_RAW);
            rng_algorithms.push_back(raw ? "raw" : "default");
            efi_status s = raw ? raw_status : default_status;
            if (s == EFI_SUCCESS)
                std::memset(out, 0xAA, size);
            return s;
        });
        fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng.address);
    }
    void add_previous(u32 size) {
        // A table is a 4-byte length followed by that many seed bytes: size 100 gives a 104-byte
        // allocation that starts with the number 100.
        std::vector<u8> t(4 + size, 0xCC);
        std::memcpy(t.data(), &size, 4);
        previous_size = t.size();
        // The previous table is pool memory the stub may free.
        u64 pool = fw.firmware_pool(t.size());
        std::memcpy(reinterpret_cast<void*>(pool), t.data(), t.size());
        previous = pool;
        fw.install_config_table(RANDOM_SEED_TABLE_GUID, previous);
    }
    // The installed table's bytes; a table that claims more than its allocation holds fails the test.
    std::vector<u8> table() const {
        u64 t = fw.config_table(RANDOM_SEED_TABLE_GUID);
        // A missing table and one of length 0 both come back empty; a test that must tell them
        // apart compares config_table() as well.
        if (!t)
            return {};
        u32 size;
        std::memcpy(&size, reinterpret_cast<void*>(t), 4);
        // An address that is not in fw.live counts as holding 0 bytes, so a table that was freed
        // but left installed fails the check below.
        u64 held = fw.live.count(t) ? fw.live.at(t).size : 0;
        // Widened to 64 bits because a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and
        // pass.
        if (4 + u64{size} > held) {
            ADD_FAILURE() << "the table claims " << size << " bytes in an allocation of " << held;
            return {};
        }
        return {reinterpret_cast<u8*>(t) + 4, reinterpret_cast<u8*>(t) + 4 + size};
    }
    efi_status run() {
        efi_status s = EFI_ABORTED;
        on_stub_side(fw, [&] { s = hand_over_random_seed(); });
        return s;
    }
};

using RandomSeed = both_widths;

TEST_P(RandomSeed, SourcesAreJoinedInOrderAndTheVariableDeleted) {
    seed_machine m(GetParam());
    m.add_rng();
    m.fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, 7, filled(64, 0xBB));
    m.add_previous(100);
    u64 old = m.previous;
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    // The RNG's share is 32 bytes; with 64 from the variable and 100 from the old table the seed
    // is 196 bytes long.
    std::vector<u8> expected = filled(32, 0xAA);
    for (auto part : {filled(64, 0xBB), filled(100, 0xCC)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(m.table(), expected);
    EXPECT_TRUE(m.fw.variables.empty()) << "the variable is deleted";
    EXPECT_EQ(m.fw.live.count(old), 0u) << "the previous table was freed";
    u64 t = m.fw.config_table(RANDOM_SEED_TABLE_GUID);
    // The operating system keeps ACPI reclaim memory until it has finished with the tables in it,
    // so the seed outlives the boot services.
    EXPECT_EQ(m.fw.live.at(t).memory_type, EFI_ACPI_RECLAIM_MEMORY);
    EXPECT_EQ(m.fw.console_ascii(), "");
}

TEST_P(RandomSeed, OutcomesOfEachSource) {
    struct {
        const char* what;
        bool rng;
        // fallback answers the default algorithm, which is tried when raw is unsupported. Another
        // raw error ends the RNG attempt: the row with EFI_DEVICE_ERROR and a fallback of 0, which
        // is success, still fails.
        efi_status raw, fallback;
        int variable;  // bytes, -1 none
        efi_status variable_read, variable_delete;
        int previous;  // bytes, -1 none
        efi_status install;
        efi_status status;
        std::vector<u8> seed;  // expected table bytes; empty: no new table
        // KEPT follows NO_SEED in the rows where a previous table exists to be retained.
        std::string message;
        int reported = -1;           // the length the sized read answers with; -1: the bytes it wrote
        bool variable_kept = false;  // the variable exists afterwards
    } cases[] = {
        {"raw unsupported: default algorithm", true, EFI_UNSUPPORTED, 0, -1, 0, 0, -1, 0, EFI_SUCCESS, filled(32, 0xAA),
         ""},
        {"variable not deletable: only the RNG", true, 0, 0, 16, 0, EFI_DEVICE_ERROR, -1, 0, EFI_SUCCESS,
         filled(32, 0xAA), "", -1, true},
        {"only the variable, unreadable",
         false,
         0,
         0,
         16,
         EFI_DEVICE_ERROR,
         0,
         8,
         0,
         EFI_DEVICE_ERROR,
         {},
         NO_SEED + KEPT,
         -1,
         true},
        {"RNG fails, no variable", true, EFI_DEVICE_ERROR, 0, -1, 0, 0, -1, 0, EFI_DEVICE_ERROR, {}, NO_SEED},
        {"previous of 513 bytes is not merged", true, 0, 0, -1, 0, 0, 513, 0, EFI_SUCCESS, filled(32, 0xAA), ""},
        {"previous of 512 bytes is merged", true, 0, 0, -1, 0, 0, 512, 0, EFI_SUCCESS,
         [] {
             // The largest table that is merged: 32 + 512 = 544 bytes. One of 513 leaves just the
             // 32 from the RNG.
             auto v = filled(32, 0xAA);
             auto p = filled(512, 0xCC);
             v.insert(v.end(), p.begin(), p.end());
             return v;
         }(),
         ""},
        {"table not installed", false, 0, 0, 16, 0, 0, -1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {}, NO_SEED},
        {"no source at all", false, 0, 0, -1, 0, 0, 8, 0, EFI_NOT_FOUND, {}, ""},
        {"previous of 0 bytes is taken over and freed", true, 0, 0, -1, 0, 0, 0, 0, EFI_SUCCESS, filled(32, 0xAA), ""},
        // The firmware answers 64 bytes for a room of 8: the read failed, whatever its status says.
        {"variable longer than its room, alone: not used",
         false,
         0,
         0,
         8,
         0,
         0,
         16,
         0,
         EFI_BUFFER_TOO_SMALL,
         {},
         NO_SEED + KEPT,
         64,
         true},
        {"variable longer than its room, with the RNG: only the RNG", true, 0, 0, 8, 0, 0, -1, 0, EFI_SUCCESS,
         filled(32, 0xAA), "", 64, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        seed_machine m(GetParam());
        if (c.rng)
            m.add_rng();
        m.raw_status = c.raw;
        m.default_status = c.fallback;
        if (c.variable >= 0)
            m.fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, 7, filled(c.variable, 0xBB));
        if (c.previous >= 0)
            m.add_previous(c.previous);
        u64 previous = m.previous;
        // Copied before the run, so that a row expecting no new table can check that the old
        // contents are intact.
        std::vector<u8> previous_bytes = m.table();
        // Only reading is replaced here. Deletion still reaches the fake's own variable store, so
        // variables shows afterwards whether the stub asked for it.
        if (c.variable_read || c.reported >= 0)
            m.fw.set(m.fw.runtime_services, EFI_MEMBER(get_variable),
                     [&](const efi_char16*, const efi_guid*, u32*, u64* size, void* data) -> efi_status {
                         if (!data) {
                             *size = c.variable;
                             return EFI_BUFFER_TOO_SMALL;
                         }
                         std::memset(data, 0xBB, *size);  // partly written before failing
                         // The fill above has to come first: it uses the incoming room, 8 bytes in
                         // these rows, and only then is the size overwritten with 64.
                         if (c.reported >= 0)
                             *size = u64(c.reported);
                         return c.variable_read;
                     });
        // The hook returns the error without touching the store, so the variable is still there
        // for the variable_kept check.
        if (c.variable_delete)
            m.fw.set(m.fw.runtime_services, EFI_MEMBER(set_variable),
                     [&](const efi_char16*, const efi_guid*, u32, u64, const void*) -> efi_status {
                         return c.variable_delete;
                     });
        if (c.install)
            m.fw.set(m.fw.boot_services, EFI_MEMBER(install_configuration_table),
                     [&](const efi_guid*, void*) -> efi_status { return c.install; });
        EXPECT_EQ(m.run(), c.status);
        if (c.seed.empty()) {
            EXPECT_EQ(m.fw.config_table(RANDOM_SEED_TABLE_GUID), previous) << "the previous table stays";
            EXPECT_EQ(m.table(), previous_bytes);
        } else {
            EXPECT_EQ(m.table(), c.seed);
        }
        if (c.previous >= 0) {
            // A table of 0 bytes counts as merged and is freed; one of 513 stays allocated even
            // though a new table takes its place.
            bool merged = !c.seed.empty() && c.previous <= 512;
            EXPECT_EQ(m.fw.live.count(previous), merged ? 0u : 1u) << "only a merged table is freed";
        }
        EXPECT_EQ(!m.fw.variables.empty(), c.variable_kept) << "a variable whose bytes count is deleted";
        EXPECT_EQ(m.fw.console_ascii(), c.message);
        EXPECT_TRUE(m.fw.ledger_faults.empty());
    }
}

TEST_P(RandomSeed, FreedMemoryNeverKeepsSeedBytes) {
    // The pool a failed attempt frees is inspected at FreePool: only zeros may be left.
    for (bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged previous table" : "failed install");
        seed_machine m(GetParam());
        m.add_rng();
        m.add_previous(40);
        std::vector<std::vector<u8>> freed;
        // Takes a copy of the block at the moment it is freed. The block itself stays in fw.live,
        // so its memory is not reused while the test runs.
        auto free_pool = [&](void* p) -> efi_status {
            auto it = m.fw.live.find(reinterpret_cast<u64>(p));
            if (it == m.fw.live.end())
                return EFI_INVALID_PARAMETER;
            freed.emplace_back(static_cast<u8*>(p), static_cast<u8*>(p) + it->second.size);
            return EFI_SUCCESS;  // the firmware's destructor releases it
        };
        m.fw.set(m.fw.boot_services, EFI_MEMBER(free_pool), free_pool);
        if (!merged)
            m.fw.set(m.fw.boot_services, EFI_MEMBER(install_configuration_table),
                     [](const efi_guid*, void*) -> efi_status { return EFI_OUT_OF_RESOURCES; });
        m.run();
        // One block is freed in either pass: the old table once its 40 bytes are merged, or the
        // new table when it cannot be installed. An ASSERT, since freed[0] is read next.
        ASSERT_EQ(freed.size(), 1u);
        // The copy spans the whole allocation, so the length in front of the seed must be zeroed
        // too.
        EXPECT_EQ(freed[0], std::vector<u8>(freed[0].size(), 0));
        std::string console = m.fw.console_ascii();
        EXPECT_EQ(console.find(std::string(4, char(0xAA))), std::string::npos);
        EXPECT_EQ(console.find(std::string(4, char(0xCC))), std::string::npos);
    }
}

TEST_P(RandomSeed, AllocationFailureKeepsThePreviousTable) {
    seed_machine m(GetParam());
    m.add_rng();
    m.add_previous(8);
    m.fw.fail_allocations_from(0);
    EXPECT_EQ(m.run(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.fw.console_ascii(), NO_POOL + KEPT);
    EXPECT_EQ(m.table(), filled(8, 0xCC));
}

// The claimed sizes sit just under the top of the firmware's address width, so adding the 32 RNG
// bytes and the 4-byte length can wrap: 0xFFFFFFF8 + 36 is 28 in 32 bits. A wrapped sum would ask
// for a tiny block and get it.
TEST_P(RandomSeed, HugeVariableSizeIsAnAllocationFailure) {
    seed_machine m(GetParam());
    m.add_rng();
    m.fw.set(m.fw.runtime_services, EFI_MEMBER(get_variable),
             [&](const efi_char16*, const efi_guid*, u32*, u64* size, void*) -> efi_status {
                 *size = m.fw.is_64bit() ? ~u64{0} - 8 : 0xFFFFFFF8;
                 return EFI_BUFFER_TOO_SMALL;
             });
    EXPECT_NE(m.run(), EFI_SUCCESS);
    EXPECT_EQ(m.fw.console_ascii(), NO_POOL);
    EXPECT_TRUE(m.fw.live.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(RandomSeed);

}  // namespace
