/*
 * Decodes a bzip2 stream from memory into a bounded output buffer, with its working state on the
 * boot heap. The stream's first 32 bits size the block array; then each block goes from
 * bz_decode_block through survey_block to write_block, which share one bz_state. A block's CRC is
 * checked only after its bytes are written, so output may hold partial data when decoding fails.
 * Failed allocations and a bad stream header return -1 without calling error.
 */
#include "arch/x86/boot/compressed/payload_stream.h"

#include "arch/x86/boot/compressed/block_output.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/shared/string.h"
#include "bzip2/bz_decoder.h"

namespace {

constexpr u32 CRC_INITIAL = 0xffffffff;

void report(payload_error_callback error, const char* message) {
    if (error != nullptr)
        error(message);
}

// Entry i is byte i shifted out of the top of a 32-bit word, high bit first. Entry 1 starts as 1
// << 24, reaches bit 31 after seven shifts and becomes the polynomial itself on the eighth.
void build_crc_table(bz_state* s) {
    for (u32 i = 0; i < 256; ++i) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ BZ_CRC_POLYNOMIAL : crc << 1;
        s->crc_table[i] = crc;
    }
}

// Decodes block after block until the decoder stops; true when the stream ended with every CRC matching.
bool decode_blocks(bz_state* s, block_output* o, byte_view output, payload_error_callback error, i64* produced) {
    u8* out = output.data;
    u8* const out_end = output.data + output.size;
    i32 result;
    for (;;) {
        result = bz_decode_block(s);
        if (result != BZ_OK)
            break;
        s->running_crc = CRC_INITIAL;
        survey_block(o, s);
        if (!write_block(o, s, out, out_end)) {
            report(error, MESSAGE_DATA_INTEGRITY);
            return false;
        }
        u32 block_crc = ~s->running_crc;
        // Rotating left by one before the XOR makes the result depend on block order; 0x80000000
        // rotates to 1.
        s->combined_crc = ((s->combined_crc << 1) | (s->combined_crc >> 31)) ^ block_crc;
        if (block_crc != s->stored_crc) {
            report(error, MESSAGE_DATA_INTEGRITY);
            return false;
        }
    }
    s->entries_left = result;
    *produced = out - output.data;
    if (result == BZ_END_OF_STREAM) {
        if (out == output.data || s->stored_crc == s->combined_crc)
            return true;
        report(error, MESSAGE_DATA_INTEGRITY);
    }
    return false;
}

}  // namespace

i64 decode_payload_stream(byte_view input, byte_view output, payload_error_callback error) {
    auto* s = static_cast<bz_state*>(boot_heap_alloc(sizeof(bz_state)));
    if (s == nullptr)
        return -1;
    // The output stage's record needs no clearing: every part of it is written before it is read.
    auto* o = static_cast<block_output*>(boot_heap_alloc(sizeof(block_output)));
    if (o == nullptr) {
        boot_heap_release(s);
        return -1;
    }
    boot::memset(s, 0, sizeof(bz_state));
    s->input_length = static_cast<i64>(input.size);
    s->input = input.data;
    s->refill = bz_input_exhausted;
    build_crc_table(s);
    prepare_block_output(o, s);

    // Stays -1 unless the whole stream decodes, so every later failure falls through to the same
    // releases.
    i64 produced = -1;
    u32 magic = bz_take_bits(s, 32);
    if (magic >= BZ_STREAM_MAGIC_LOW && magic <= BZ_STREAM_MAGIC_HIGH) {
        // The range check keeps this subtraction from wrapping: the lowest magic gives one unit,
        // the next gives two. Each entry takes four bytes.
        s->block_capacity = BZ_BLOCK_UNIT * (magic - BZ_STREAM_MAGIC_LOW + 1);
        s->block_entries = static_cast<u32*>(boot_heap_alloc(static_cast<i32>(4 * s->block_capacity)));
        if (s->block_entries != nullptr) {
            i64 decoded = 0;
            if (decode_blocks(s, o, output, error, &decoded))
                produced = decoded;
            boot_heap_release(s->block_entries);
        }
    }
    boot_heap_release(o);
    boot_heap_release(s);
    return produced;
}
