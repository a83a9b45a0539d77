// bzip2 block decoder: an MSB-first bit reader fed by a refill callback, and a block decoder that leaves each
// block as an array of linked entries from which the caller's output stage produces the block's bytes.
// One state record, allocated zero-filled by the caller; no global state and no allocation of its own.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// Result codes of bz_decode_block (BZ_INPUT_ENDED is only ever latched in bz_state::input_error, and
// BZ_OUTPUT_ENDED completes the code set: nothing produces it, since the output stage bounds its writes itself
// and reports an overflow as a data integrity error).
inline constexpr i32 BZ_OK = 0;
inline constexpr i32 BZ_END_OF_STREAM = -1;
inline constexpr i32 BZ_NOT_BZIP2 = -2;
inline constexpr i32 BZ_INPUT_ENDED = -3;
inline constexpr i32 BZ_OUTPUT_ENDED = -4;
inline constexpr i32 BZ_DATA_ERROR = -5;
inline constexpr i32 BZ_RANDOMISED = -7;

inline constexpr u32 BZ_STREAM_MAGIC_LOW = 0x425a6831;   // "BZh1"
inline constexpr u32 BZ_STREAM_MAGIC_HIGH = 0x425a6839;  // "BZh9"
inline constexpr u32 BZ_BLOCK_MARKER_HIGH = 0x314159;
inline constexpr u32 BZ_BLOCK_MARKER_LOW = 0x265359;
inline constexpr u32 BZ_END_MARKER_HIGH = 0x177245;
inline constexpr u32 BZ_END_MARKER_LOW = 0x385090;
inline constexpr u32 BZ_CRC_POLYNOMIAL = 0x04c11db7;

inline constexpr u32 BZ_BLOCK_UNIT = 100000;  // entries per level digit
inline constexpr i32 BZ_MAX_CODE_LENGTH = 20;
inline constexpr i32 BZ_MIN_GROUPS = 2;
inline constexpr i32 BZ_MAX_GROUPS = 6;
inline constexpr i32 BZ_MAX_SYMBOLS = 258;
inline constexpr u32 BZ_MAX_SELECTORS = 32768;
inline constexpr i32 BZ_GROUP_STRETCH = 50;  // symbols coded with one selector
inline constexpr u64 BZ_REFILL_UNIT = 4096;

// Symbols whose code resolves within the first BZ_FAST_BITS bits are looked up in one step.
inline constexpr i32 BZ_FAST_BITS = 10;

// The link of an entry, once shifted down past its byte.
inline constexpr u32 BZ_LINK_MASK = 0x7fffff;

struct bz_group {
    i32 code_limit[BZ_MAX_CODE_LENGTH + 1];  // [L - 1] for code length L in 1..21
    i32 code_base[BZ_MAX_CODE_LENGTH];       // [L - 1] for code length L in 1..20
    i32 symbol_order[BZ_MAX_SYMBOLS];
    i32 shortest_code;
    i32 longest_code;
    // Indexed by the next fast_bits bits (the smaller of BZ_FAST_BITS and longest_code): the symbol in bits
    // 0-8 and its code length in bits 9-13, or 0 where the code is longer or does not resolve, so that the
    // search over code_limit decides exactly as it would without this table.
    i32 fast_bits;
    u16 fast_lookup[1 << BZ_FAST_BITS];
};

// Supplies more input into buffer; the number of bytes supplied, or 0 or less when there is no more.
using bz_refill_callback = i64 (*)(u8* buffer, u64 capacity);

struct bz_state {
    i32 next_link;
    i32 run_countdown;
    i32 entries_left;  // after decoding stops: the final result code
    i32 current_byte;
    bz_refill_callback refill;
    i64 input_length;
    i64 input_pos;
    u8* input;
    u32 held_bits;
    u32 bit_reservoir;
    u32 crc_table[256];
    u32 stored_crc;
    u32 combined_crc;
    u32 running_crc;
    u32* block_entries;  // bits 0-7 a byte, bits 8-30 the link to the entry that follows it in the output
    u32 block_capacity;
    u8 selector_list[BZ_MAX_SELECTORS];
    bz_group group_tables[BZ_MAX_GROUPS];
    i32 input_error;
    i32 byte_tally[256];
    // The tallies as they stood at split_entry, the first entry decoded past half the block (0: none), from
    // which the links of the two halves are built side by side.
    i32 split_tally[256];
    u32 split_entry;
    u8 used_bytes[256];
    u8 mtf_order[256];
};

// The next count (1..32) bits, the first one read as the most significant; 0 once the input has ended.
u32 bz_take_bits(bz_state* s, i8 count);

// Reads one block, or the end-of-stream marker, and returns a result code; on BZ_OK the block's entries and
// the output-stage fields are ready.
[[nodiscard]] i32 bz_decode_block(bz_state* s);

// The refill callback of a decoder whose input buffer holds the whole stream from the start: never more.
i64 bz_input_exhausted(u8* buffer, u64 capacity);
