/*
 * Writes event logs byte by byte, in little-endian order whatever the host. agile() stores the
 * algorithm list that later entries take their digests from, so it comes before add_agile; sha1()
 * starts the plain format. Each entry's offset is noted before its bytes are appended.
 */
#include "tests/efi/support/event_log_builder.h"

#include <cstring>

namespace {

// 0x12345678 becomes 78 56 34 12.
void put32(std::vector<u8>& v, u32 x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(u8(x >> (8 * i)));
}
void put16(std::vector<u8>& v, u16 x) {
    v.push_back(u8(x));
    v.push_back(u8(x >> 8));
}

}  // namespace

event_log_builder event_log_builder::agile(const std::vector<algorithm>& list, u32 header_pcr) {
    event_log_builder b;
    b.algorithms = list;
    std::vector<u8> spec;
    // Fifteen characters and the terminator fill the 16 bytes exactly.
    const char signature[16] = "Spec ID Event03";
    spec.insert(spec.end(), signature, signature + 16);
    put32(spec, 0);                         // platform class
    spec.insert(spec.end(), {0, 2, 0, 2});  // versions, uintn size
    put32(spec, u32(list.size()));
    for (auto& a : list) {
        put16(spec, a.id);
        put16(spec, a.digest_size);
    }
    spec.push_back(0);  // vendor info size
    b.entry_offsets.push_back(0);
    put32(b.bytes, header_pcr);
    put32(b.bytes, 3);
    b.bytes.insert(b.bytes.end(), 20, 0);
    put32(b.bytes, u32(spec.size()));
    b.bytes.insert(b.bytes.end(), spec.begin(), spec.end());
    return b;
}

event_log_builder event_log_builder::sha1() {
    event_log_builder b;
    // The first event has the header's type but not its signature.
    b.add_sha1(0, 3, std::vector<u8>(16, 1));
    return b;
}

std::vector<u8> event_log_builder::agile_entry(u32 pcr, u32 type, const std::vector<u8>& data) const {
    std::vector<u8> e;
    put32(e, pcr);
    put32(e, type);
    put32(e, u32(algorithms.size()));
    for (auto& a : algorithms) {
        put16(e, a.id);
        // The digest repeats the low byte of the algorithm id, so digests of different algorithms
        // can be told apart.
        e.insert(e.end(), a.digest_size, u8(a.id));
    }
    put32(e, u32(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

void event_log_builder::add_agile(u32 pcr, u32 type, const std::vector<u8>& data, int digest_count) {
    std::vector<u8> e = agile_entry(pcr, type, data);
    // The count follows two 4-byte fields, hence offset 8. Only the number is changed; the digests
    // stay, so count and content can disagree on purpose.
    if (digest_count >= 0)
        std::memcpy(e.data() + 8, &digest_count, 4);
    entry_offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), e.begin(), e.end());
}

void event_log_builder::add_sha1(u32 pcr, u32 type, const std::vector<u8>& data) {
    entry_offsets.push_back(bytes.size());
    put32(bytes, pcr);
    put32(bytes, type);
    bytes.insert(bytes.end(), 20, 0x5A);
    put32(bytes, u32(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
}
