#include "arch/x86/boot/compressed/payload_stream.h"

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/string.h"
#include "bzip2/bz_decoder.h"

namespace {

constexpr u32 CRC_INITIAL = 0xffffffff;
constexpr i32 RUN_COUNTDOWN_START = 5;
constexpr i32 RUN_COUNTDOWN_AFTER_CHANGE = 4;

void report(payload_error_callback error, const char* message) {
    if (error != nullptr)
        error(message);
}

void build_crc_table(u32* table) {
    for (u32 i = 0; i < 256; ++i) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ BZ_CRC_POLYNOMIAL : crc << 1;
        table[i] = crc;
    }
}

// Writes the decoded block at out, following the entries' links and undoing the run coding of the input
// (four equal bytes, then a count of further copies), and keeps the block's CRC. False when the output area
// would overflow; a block whose bytes do not fit is corrupt, since the build sized the area for the image.
bool emit_block(bz_state* s, u8*& out, u8* const out_end) {
    const u32* entries = s->block_entries;
    const u32* crc_table = s->crc_table;
    u32 link = static_cast<u32>(s->next_link);
    i32 left = s->entries_left;
    i32 countdown = s->run_countdown;
    u32 current = static_cast<u32>(s->current_byte);
    u32 crc = s->running_crc;
    u8* o = out;
    bool fits = true;
    while (left > 0) {
        --left;
        u32 entry = entries[link];
        u32 b = entry & 0xff;
        link = entry >> 8;
        u32 copies = 1;
        if (--countdown > 0) {
            if (b != current)
                countdown = RUN_COUNTDOWN_AFTER_CHANGE;
            current = b;
        } else {
            // The four bytes before this one were equal: this one counts further copies of them.
            countdown = RUN_COUNTDOWN_START;
            copies = b;
            if (copies == 0)
                continue;
        }
        if (static_cast<u64>(out_end - o) < copies) {
            fits = false;
            break;
        }
        do {
            *o++ = static_cast<u8>(current);
            crc = (crc << 8) ^ crc_table[(crc >> 24) ^ current];
        } while (--copies != 0);
    }
    s->next_link = static_cast<i32>(link);
    s->entries_left = left;
    s->run_countdown = countdown;
    s->current_byte = static_cast<i32>(current);
    s->running_crc = crc;
    s->extra_copies = 0;
    out = o;
    return fits;
}

// Decodes block after block until the decoder stops; true when the stream ended with every CRC matching.
bool decode_blocks(bz_state* s, u8* output, u64 capacity, payload_error_callback error, i64* produced) {
    u8* out = output;
    u8* const out_end = output + capacity;
    i32 result;
    for (;;) {
        result = bz_decode_block(s);
        if (result != BZ_OK)
            break;
        s->running_crc = CRC_INITIAL;
        if (!emit_block(s, out, out_end)) {
            report(error, MESSAGE_DATA_INTEGRITY);
            return false;
        }
        u32 block_crc = ~s->running_crc;
        s->combined_crc = ((s->combined_crc << 1) | (s->combined_crc >> 31)) ^ block_crc;
        if (block_crc != s->stored_crc) {
            report(error, MESSAGE_DATA_INTEGRITY);
            return false;
        }
    }
    s->entries_left = result;
    *produced = out - output;
    if (result == BZ_END_OF_STREAM) {
        if (out == output || s->stored_crc == s->combined_crc)
            return true;
        report(error, MESSAGE_DATA_INTEGRITY);
        return false;
    }
    if (result == BZ_OUTPUT_ENDED)
        report(error, MESSAGE_INPUT_ENDED);
    return false;
}

}  // namespace

i64 decode_payload_stream(u8* input, i64 length, u8* output, u64 capacity, payload_error_callback error) {
    auto* s = static_cast<bz_state*>(boot_heap_alloc(sizeof(bz_state)));
    if (s == nullptr)
        return -1;
    boot::memset(s, 0, sizeof(bz_state));
    s->input_length = length;
    s->input = input;
    s->refill = bz_input_exhausted;
    build_crc_table(s->crc_table);

    i64 produced = -1;
    u32 magic = bz_take_bits(s, 32);
    if (magic >= BZ_STREAM_MAGIC_LOW && magic <= BZ_STREAM_MAGIC_HIGH) {
        s->block_capacity = BZ_BLOCK_UNIT * (magic - BZ_STREAM_MAGIC_LOW + 1);
        s->block_entries = static_cast<u32*>(boot_heap_alloc(static_cast<i32>(4 * s->block_capacity)));
        if (s->block_entries == nullptr) {
            boot_heap_release(s);
            return -1;
        }
        i64 decoded = 0;
        if (decode_blocks(s, output, capacity, error, &decoded))
            produced = decoded;
        boot_heap_release(s->block_entries);
    }
    boot_heap_release(s);
    return produced;
}
