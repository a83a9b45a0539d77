/*
 * Finds the seed and event-log tables by GUID and prints what they hold as report lines. Both
 * start with a length that cannot be trusted, so the fixed header is checked with readable()
 * first, and the data behind it is checked once its length is known and within a limit. The log
 * then goes to log_walk, which parses entry by entry, prints tags as it meets them and keeps the
 * count for the lines that follow.
 */
#include "tests/kernel/efi_data_report.h"

#include "efi-stub/shared/kernel_tables.h"
#include "tests/kernel/efi_config_table.h"
#include "tests/kernel/report.h"

namespace {

// Larger tables are taken to be damaged; the walk never reads past what it checked to be mapped.
constexpr u32 SEED_SIZE_LIMIT = 4096;
constexpr u32 EVENT_LOG_SIZE_LIMIT = 1u << 20;
constexpr u32 EVENT_LIMIT = 4096;
constexpr u32 REPORTED_TAG_LIMIT = 8;

// The table under EVENT_LOG_TABLE_GUID: log size, final-events size, format byte, then the log.
constexpr u64 LOG_TABLE_HEADER = 9;
constexpr u64 LOG_FORMAT_AT = 8;
constexpr u32 LOG_FORMAT_CRYPTO_AGILE = 2;

// The log's first entry is in the SHA-1 layout and carries the digest sizes of every later entry.
constexpr u64 SHA1_ENTRY_HEADER = 32;
constexpr u64 SHA1_EVENT_SIZE_AT = 28;
constexpr u64 SPEC_ID_ALGORITHM_COUNT_AT = 24;  // within the header's event data
constexpr u64 SPEC_ID_ALGORITHMS_AT = 28;
constexpr u32 ALGORITHM_LIMIT = 8;
constexpr u32 EV_EVENT_TAG = 6;

// Assembled byte by byte because log entries have variable lengths and their fields fall on odd
// addresses.
u32 read_u32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

u16 read_u16(const u8* p) { return u16(p[0] | p[1] << 8); }

void report_seed(const kernel_context& ctx) {
    u64 table = find_efi_config_table(ctx, RANDOM_SEED_TABLE_GUID);
    auto header = static_cast<const u8*>(table ? readable(table, 4) : nullptr);
    if (!header) {
        report_text("efi.seed", "absent", 6);
        return;
    }
    u32 size = read_u32(header);
    auto bytes = size <= SEED_SIZE_LIMIT ? readable(table + 4, size) : nullptr;
    // The size is reported even when it is over the limit or the bytes are unmapped; then the CRC
    // line is missing.
    report_hex("efi.seed.size", size);
    if (bytes)
        report_hex("efi.seed.crc32", crc32(bytes, size));
}

struct algorithm {
    u16 id;
    u16 digest_size;
};

// The crypto-agile entries after the header event; every field is read only inside [log, log + size).
class log_walk {
  public:
    log_walk(const u8* log, u64 size) : log_(log), size_(size) {}

    // Returns true when the entries end exactly at size_. On false, events() still gives the
    // number parsed before the bad entry, or 0 if the header event itself was refused.
    bool run() {
        if (size_ < SHA1_ENTRY_HEADER)
            return false;
        u64 header_event = read_u32(log_ + SHA1_EVENT_SIZE_AT);
        // The subtraction cannot wrap, because size_ was checked against the header length just
        // above.
        if (header_event > size_ - SHA1_ENTRY_HEADER || header_event < SPEC_ID_ALGORITHMS_AT)
            return false;
        const u8* spec = log_ + SHA1_ENTRY_HEADER;
        algorithms_ = read_u32(spec + SPEC_ID_ALGORITHM_COUNT_AT);
        if (algorithms_ == 0 || algorithms_ > ALGORITHM_LIMIT ||
            SPEC_ID_ALGORITHMS_AT + 4 * u64{algorithms_} > header_event)
            return false;
        for (u32 i = 0; i < algorithms_; ++i)
            list_[i] = {read_u16(spec + SPEC_ID_ALGORITHMS_AT + 4 * i),
                        read_u16(spec + SPEC_ID_ALGORITHMS_AT + 4 * i + 2)};
        // The header event counts as the first, so a log with nothing behind it reports 1.
        events_ = 1;
        u64 at = SHA1_ENTRY_HEADER + header_event;
        while (at < size_) {
            if (events_ == EVENT_LIMIT || !step(at))
                return false;
            ++events_;
        }
        return true;
    }

    u32 events() const { return events_; }

    // The tags line is written as the walk finds the events; it ends here.
    void close_tags() const {
        if (tags_)
            report_line_end();
    }

  private:
    // Compares n with the space left instead of adding at + n, which could wrap for a large n.
    bool has(u64 at, u64 n) const { return at <= size_ && n <= size_ - at; }

    // Parses one entry and moves at past it, leaving at alone on failure. With digests of 20 and
    // 32 bytes, the event data starts 12 + 22 + 34 + 4 = 72 bytes into the entry.
    bool step(u64& at) {
        if (!has(at, 12))
            return false;
        u32 pcr = read_u32(log_ + at);
        u32 type = read_u32(log_ + at + 4);
        if (read_u32(log_ + at + 8) != algorithms_)
            return false;
        u64 p = at + 12;
        for (u32 i = 0; i < algorithms_; ++i) {
            if (!has(p, 2))
                return false;
            u16 id = read_u16(log_ + p);
            u32 j = 0;
            while (j < algorithms_ && list_[j].id != id)
                ++j;
            // The length of an unknown digest is not known, so the next field could not be found.
            if (j == algorithms_)
                return false;
            // May pass the end of the log; the has() check before the next read catches that.
            p += 2 + list_[j].digest_size;
        }
        if (!has(p, 4))
            return false;
        u32 event_size = read_u32(log_ + p);
        p += 4;
        if (!has(p, event_size))
            return false;
        if (type == EV_EVENT_TAG && event_size >= 8)
            note_tag(pcr, read_u32(log_ + p));
        at = p + event_size;
        return true;
    }

    void note_tag(u32 pcr, u32 tag) {
        // Further tags are dropped without a mark, but their events still count.
        if (tags_ == REPORTED_TAG_LIMIT)
            return;
        if (tags_ == 0)
            report_line_start("efi.event_log.tags");
        else
            put_char(' ');
        put_decimal(pcr);
        put_char(':');
        put_hex(tag);
        ++tags_;
    }

  private:
    const u8* log_;
    u64 size_;
    u32 algorithms_ = 0;
    algorithm list_[ALGORITHM_LIMIT] = {};
    u32 events_ = 0;
    u32 tags_ = 0;
};

void report_event_log(const kernel_context& ctx) {
    u64 table = find_efi_config_table(ctx, EVENT_LOG_TABLE_GUID);
    auto header = static_cast<const u8*>(table ? readable(table, LOG_TABLE_HEADER) : nullptr);
    if (!header) {
        report_text("efi.event_log", "absent", 6);
        return;
    }
    u32 size = read_u32(header);
    u8 format = header[LOG_FORMAT_AT];
    report_hex("efi.event_log.format", format);
    report_hex("efi.event_log.size", size);
    auto log =
        static_cast<const u8*>(size <= EVENT_LOG_SIZE_LIMIT ? readable(table + LOG_TABLE_HEADER, size) : nullptr);
    if (!log || format != LOG_FORMAT_CRYPTO_AGILE) {
        report_text("efi.event_log", "unread", 6);
        return;
    }
    log_walk walk(log, size);
    bool whole = walk.run();
    // Has to come before the next report line, which would otherwise run on from the open tags
    // line.
    walk.close_tags();
    report_decimal("efi.event_log.events", walk.events());
    if (!whole)
        report_text("efi.event_log", "bad", 3);
}

}  // namespace

void report_efi_data(const kernel_context& ctx) {
    report_seed(ctx);
    report_event_log(ctx);
}
