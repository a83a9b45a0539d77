// Event logs as firmware keeps them, for tests of the hand-over: a crypto-agile log (its Spec ID header
// event in the SHA-1 format, then entries with one digest per algorithm) or a SHA-1 log.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/x86/boot/compressed/shared/types.h"

struct event_log_builder {
    struct algorithm {
        u16 id;
        u16 digest_size;
    };
    std::vector<u8> bytes;
    std::vector<size_t> entry_offsets;  // of every entry, the header event included

    // The Spec ID header event listing the algorithms.
    static event_log_builder agile(const std::vector<algorithm>& algorithms, u32 header_pcr = 0);
    static event_log_builder sha1();

    // A crypto-agile entry with the header's algorithms (digest_count overrides the count written).
    void add_agile(u32 pcr, u32 type, const std::vector<u8>& data, int digest_count = -1);
    void add_sha1(u32 pcr, u32 type, const std::vector<u8>& data);

    // One crypto-agile entry on its own (for final-events tables).
    std::vector<u8> agile_entry(u32 pcr, u32 type, const std::vector<u8>& data) const;

    std::vector<algorithm> algorithms;
};
