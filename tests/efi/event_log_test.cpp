/*
 * Checks how the stub copies the firmware's measurement log into a configuration table for the
 * kernel, and how it computes the size of a single log entry. A test builds a log in low memory,
 * tells a fake TPM or CC protocol which first and last entry addresses to answer with, runs the
 * handover on the stub side, and reads the installed table back into a plain view. The answers
 * have to be set before the handover runs, since it queries the protocol. The last test calls the
 * size function directly and needs no firmware.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/event_log.h"
#include "efi-stub/shared/kernel_tables.h"
#include "tests/efi/support/event_log_builder.h"
#include "tests/efi/support/fake_measurement.h"
#include "tests/efi/support/stub_side.h"

namespace {

// Each pair is an algorithm identifier and its digest length in bytes; an agile entry carries one
// digest for each pair listed.
const std::vector<event_log_builder::algorithm> SHA256_ONLY = {{0x000B, 32}};
const std::vector<event_log_builder::algorithm> SHA1_AND_SHA256 = {{0x0004, 20}, {0x000B, 32}};

struct table_view {
    bool present = false;
    u32 log_size = 0, preboot_final_size = 0;
    u8 format = 0;
    std::vector<u8> log;
    std::vector<u8> tail;
};

// Reads the installed table back, leaving present false when there is none. It also checks the
// allocation itself on the way, so each test that calls it with a table present covers the block's
// size and memory type too.
table_view installed(const fake_firmware& fw) {
    table_view v;
    u64 t = fw.config_table(EVENT_LOG_TABLE_GUID);
    if (!t)
        return v;
    v.present = true;
    event_log_table_header h;
    std::memcpy(&h, reinterpret_cast<void*>(t), sizeof h);
    v.log_size = h.log_size;
    v.preboot_final_size = h.preboot_final_size;
    v.format = h.log_format;
    // The log starts right after two 4-byte sizes and the format byte: 4 + 4 + 1 = 9.
    const u8* bytes = reinterpret_cast<const u8*>(t) + 9;
    v.log.assign(bytes, bytes + h.log_size);
    // The block is 12 + log_size bytes long and the log ends at 9 + log_size, so three bytes
    // remain behind it.
    v.tail.assign(bytes + h.log_size, bytes + h.log_size + 3);
    // The lookup with at() throws if the table's address is not the start of a live allocation.
    EXPECT_EQ(fw.live.at(t).size, 12u + h.log_size);
    EXPECT_EQ(fw.live.at(t).memory_type, EFI_ACPI_RECLAIM_MEMORY);
    return v;
}

class EventLog : public both_widths {
  protected:
    void run(fake_firmware& fw) {
        on_stub_side(fw, [&] { hand_over_event_log(); });
    }
};

// Three entries after the header; the log is followed by junk that must not be copied.
struct agile_log {
    event_log_builder b;
    u64 base;
    explicit agile_log(fake_firmware& fw, const std::vector<event_log_builder::algorithm>& algs, u32 header_pcr = 0)
        : b(event_log_builder::agile(algs, header_pcr)) {
        b.add_agile(0, 0x80000008, std::vector<u8>(7, 1));
        b.add_agile(4, 0x80000003, std::vector<u8>(3, 2));
        b.add_agile(9, 6, std::vector<u8>(13, 3));
        // The junk goes into a copy, so b.bytes stays the exact log a test expects to find in the
        // table.
        std::vector<u8> with_junk = b.bytes;
        with_junk.insert(with_junk.end(), 64, 0xEE);
        base = fw.low_copy(with_junk.data(), with_junk.size());
    }
    // Index 0 is the header and 1 to 3 are the entries added above, so entry(3) is the start of
    // the last one.
    u64 entry(int i) const { return base + b.entry_offsets[i]; }
};

TEST_P(EventLog, CryptoAgileLogIsCopiedUpToTheEndOfItsLastEntry) {
    for (auto& algs : {SHA256_ONLY, SHA1_AND_SHA256}) {
        SCOPED_TRACE(algs.size());
        fake_firmware fw(GetParam());
        fake_measurement tpm(fw, fake_measurement::kind::tcg2);
        agile_log log(fw, algs);
        // The protocol reports where the last entry starts, not where it ends. The end of the log
        // is found only by working out that entry's size from the digest sizes in the header.
        tpm.log_answers[2] = {EFI_SUCCESS, log.base, log.entry(3)};
        run(fw);
        table_view v = installed(fw);
        ASSERT_TRUE(v.present);
        EXPECT_EQ(v.format, 2);
        EXPECT_EQ(v.log, log.b.bytes);
        EXPECT_EQ(v.tail, std::vector<u8>(3, 0));
        EXPECT_EQ(v.preboot_final_size, 0u);
        // Format 2 was answered, so format 1 must not be asked for.
        EXPECT_EQ(tpm.formats_asked, std::vector<u32>{2});
        EXPECT_EQ(fw.console_ascii(), "");
    }
}

// The preboot size is a number of bytes, not of events. With one SHA-256 digest and 11 bytes of
// data an entry takes 12 + 2 + 32 + 4 + 11 = 61 bytes, so three good events give 183, and a
// malformed second one leaves 61.
TEST_P(EventLog, FinalEventsAlreadyPresentAreCountedUntilAMalformedOne) {
    struct {
        const char* what;
        u64 count;
        bool second_malformed;
        bool first_zero_event;
        int expected_entries;
    } cases[] = {
        {"three good", 3, false, false, 3},
        {"second malformed", 3, true, false, 1},
        {"count 0x80000000 is negative", 0x80000000, false, false, 0},
        {"event type 0 with no data is malformed", 3, false, true, 0},
        {"no events", 0, false, false, 0},
    };
    for (auto kind : {fake_measurement::kind::tcg2, fake_measurement::kind::cc}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (kind == fake_measurement::kind::cc ? " (CC)" : " (TPM)"));
            fake_firmware fw(GetParam());
            fake_measurement m(fw, kind);
            agile_log log(fw, SHA256_ONLY);
            m.log_answers[2] = {EFI_SUCCESS, log.base, log.entry(3)};
            // The table begins with 16 bytes, of which the second eight hold the event count; the
            // events follow directly.
            std::vector<u8> final_table(16, 0);
            std::memcpy(final_table.data() + 8, &c.count, 8);
            std::vector<u8> entry = log.b.agile_entry(1, 5, std::vector<u8>(11, 4));
            std::vector<u8> bad = entry;
            // Byte 12 begins the first digest's algorithm identifier, after the PCR, the event
            // type and the digest count of four bytes each.
            bad[12] = 0x99;  // an algorithm the header does not list
            std::vector<u8> zero = log.b.agile_entry(1, 0, {});
            final_table.insert(final_table.end(), (c.first_zero_event ? zero : entry).begin(),
                               (c.first_zero_event ? zero : entry).end());
            // The first event is already in place, so i == 0 is the second of the three. A good
            // event still follows the bad one, which shows that counting stops there instead of
            // skipping it.
            for (int i = 0; i < 2; ++i)
                final_table.insert(final_table.end(), (c.second_malformed && i == 0 ? bad : entry).begin(),
                                   (c.second_malformed && i == 0 ? bad : entry).end());
            fw.install_config_table(
                kind == fake_measurement::kind::cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                fw.low_copy(final_table.data(), final_table.size()));
            run(fw);
            table_view v = installed(fw);
            ASSERT_TRUE(v.present);
            EXPECT_EQ(v.format, 2);
            EXPECT_EQ(v.preboot_final_size, c.expected_entries * entry.size());
        }
    }
}

TEST_P(EventLog, Sha1LogWhenTheAgileFormatIsRefused) {
    for (bool agile_first_zero : {false, true}) {
        SCOPED_TRACE(agile_first_zero ? "format 2 gives first = 0" : "format 2 fails");
        fake_firmware fw(GetParam());
        fake_measurement tpm(fw, fake_measurement::kind::tcg2);
        event_log_builder b = event_log_builder::sha1();
        b.add_sha1(0, 1, std::vector<u8>(10, 1));
        b.add_sha1(7, 2, std::vector<u8>(33, 2));
        u64 base = fw.low_copy(b.bytes.data(), b.bytes.size());
        // A success with a first entry at address 0 has to lead to format 1 just as an error
        // status does.
        tpm.log_answers[2] = agile_first_zero ? fake_measurement::log_answer{EFI_SUCCESS, 0, 0}
                                              : fake_measurement::log_answer{EFI_UNSUPPORTED, 0, 0};
        tpm.log_answers[1] = {EFI_SUCCESS, base, base + b.entry_offsets[2]};
        // A final events table is present here, yet the preboot size is expected to be 0 for a log
        // in format 1.
        fw.install_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fw.low_alloc(64));
        run(fw);
        table_view v = installed(fw);
        ASSERT_TRUE(v.present);
        EXPECT_EQ(v.format, 1);
        EXPECT_EQ(v.log, b.bytes);
        EXPECT_EQ(v.preboot_final_size, 0u);
        // The order matters: the agile format is tried first and SHA-1 is only the fallback.
        EXPECT_EQ(tpm.formats_asked, (std::vector<u32>{2, 1}));
    }
}

TEST_P(EventLog, NoTableOrAShorterOne) {
    struct {
        const char* what;
        bool tpm;
        bool cc;
        int first_entry;  // -1: address 0
        int last_entry;   // -1: address 0
        efi_status status;
        u32 header_pcr;
        bool table;
        int log_bytes;  // -1: up to the last entry's end
    } cases[] = {
        {"no protocol", false, false, 0, 3, EFI_SUCCESS, 0, false, 0},
        {"GetEventLog fails", true, false, 0, 3, EFI_DEVICE_ERROR, 0, false, 0},
        {"first entry at 0", false, true, -1, 3, EFI_SUCCESS, 0, false, 0},
        {"last entry at 0: an empty table", true, false, 0, -1, EFI_SUCCESS, 0, true, 0},
        {"last entry before the first", true, false, 3, 1, EFI_SUCCESS, 0, false, 0},
        {"malformed header: the last entry is left out", true, false, 0, 3, EFI_SUCCESS, 1, true, -2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        std::unique_ptr<fake_measurement> m;
        if (c.tpm || c.cc)
            m = std::make_unique<fake_measurement>(fw,
                                                   c.tpm ? fake_measurement::kind::tcg2 : fake_measurement::kind::cc);
        agile_log log(fw, SHA256_ONLY, c.header_pcr);
        if (m) {
            m->log_answers[2] = {c.status, c.first_entry < 0 ? 0 : log.entry(c.first_entry),
                                 c.last_entry < 0 ? 0 : log.entry(c.last_entry)};
            // Both formats give the same answer, so falling back from format 2 to format 1 cannot
            // change the outcome of a case.
            m->log_answers[1] = m->log_answers[2];
        }
        run(fw);
        table_view v = installed(fw);
        EXPECT_EQ(v.present, c.table);
        // The value -2 marks the case where the header cannot be used. The last entry's size then
        // comes out as 0, so the log ends where that entry begins, at entry_offsets[3].
        if (c.log_bytes == -2) {
            EXPECT_EQ(v.log_size, log.b.entry_offsets[3]);
        } else if (c.table) {
            EXPECT_EQ(v.log_size, u32(c.log_bytes));
        }
        EXPECT_EQ(fw.console_ascii(), "");
        // At most the installed table may stay allocated; without a table nothing may be left
        // behind.
        EXPECT_EQ(fw.live.size(), c.table ? 1u : 0u);
    }
}

TEST_P(EventLog, AllocationAndInstallFailures) {
    for (bool install_fails : {false, true}) {
        SCOPED_TRACE(install_fails ? "install fails" : "no pool");
        fake_firmware fw(GetParam());
        fake_measurement tpm(fw, fake_measurement::kind::tcg2);
        agile_log log(fw, SHA256_ONLY);
        tpm.log_answers[2] = {EFI_SUCCESS, log.base, log.entry(3)};
        if (install_fails)
            fw.set(fw.boot_services, EFI_MEMBER(install_configuration_table),
                   [](const efi_guid*, void*) -> efi_status { return EFI_OUT_OF_RESOURCES; });
        else
            fw.fail_allocations_from(0);
        run(fw);
        // When the install is refused, the table already allocated has to be freed again. That
        // failure prints nothing, while a failed allocation is reported.
        EXPECT_TRUE(fw.live.empty());
        EXPECT_EQ(fw.console_ascii(),
                  install_fails ? "" : "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    }
}

// A size of 0 means malformed. The well formed entry has 12 bytes of fixed fields, a 2-byte
// identifier before each of the 20-byte and 32-byte digests, a 4-byte data size and 9 bytes of
// data, 81 in all. In the header, the PCR is at byte 0, the type at 4, the digest at 8 to 27, the
// event size at 28 and the signature from 32. An event size of 30 covers the 28 bytes before the
// algorithm list but not its two 4-byte records.
TEST(Tcg2EventSize, EntrySizesAndMalformedOnes) {
    event_log_builder b = event_log_builder::agile(SHA1_AND_SHA256);
    std::vector<u8> entry = b.agile_entry(2, 7, std::vector<u8>(9, 1));
    struct {
        const char* what;
        void (*edit)(std::vector<u8>& header, std::vector<u8>& entry);
        u32 size;
    } cases[] = {
        {"well formed", [](std::vector<u8>&, std::vector<u8>&) {}, 12 + 2 + 20 + 2 + 32 + 4 + 9},
        {"header PCR not 0", [](std::vector<u8>& h, std::vector<u8>&) { h[0] = 1; }, 0},
        {"header type not EV_NO_ACTION", [](std::vector<u8>& h, std::vector<u8>&) { h[4] = 4; }, 0},
        {"header digest not zero", [](std::vector<u8>& h, std::vector<u8>&) { h[27] = 1; }, 0},
        {"signature differs", [](std::vector<u8>& h, std::vector<u8>&) { h[46] = '4'; }, 0},
        {"digest count differs", [](std::vector<u8>&, std::vector<u8>& e) { e[8] = 1; }, 0},
        {"unknown algorithm", [](std::vector<u8>&, std::vector<u8>& e) { e[12] = 0x77; }, 0},
        {"algorithm list beyond the header event", [](std::vector<u8>& h, std::vector<u8>&) { h[28] = 30; }, 0},
        {"type 0 without data",
         [](std::vector<u8>&, std::vector<u8>& e) {
             // Clears the type, then the 4-byte data size, which lies 4 + 9 = 13 bytes before the
             // end of the entry.
             e[4] = 0;
             std::memset(e.data() + e.size() - 13, 0, 4);
         },
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh copies for each case, so that one edit does not carry over into the next.
        std::vector<u8> header = b.bytes, e = entry;
        c.edit(header, e);
        EXPECT_EQ(tcg2_event_size(e.data(), header.data()), c.size);
    }
}

INSTANTIATE_FOR_BOTH_WIDTHS(EventLog);

}  // namespace
