// The output stage of the payload decoding: turns a decoded block's linked entries into the block's bytes in
// the output area, undoing the run coding, and carries the block's CRC.
//
// Following the links one at a time waits for each load in turn, from an array far larger than the caches.
// So the links are followed by several walks at once, in two passes. The survey marks evenly spaced entries
// as segment starts and walks from all of them, each segment ending where the next start begins; it keeps
// the bytes of the segments it walks while its store has room, and learns each segment's length and
// successor, hence each segment's place in the output. The writing pass then takes the segments in output
// order: kept bytes come from the store, the rest are gathered by several walks at once into a window,
// each walk at its known place. Links that do not form one cycle through all entries (only a corrupt or
// hand-made block has them) are followed from the start by one walk, exactly as the entry count says.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

struct bz_state;

inline constexpr u32 OUTPUT_WALKS = 8;
inline constexpr u32 OUTPUT_SEGMENTS = 1024;
// Bytes the survey keeps and bytes gathered per round of the writing pass: with the largest block of entries
// and the decoder's state, the whole still fits the 4 MiB boot heap.
inline constexpr u32 OUTPUT_STORE_SIZE = 432 << 10;
inline constexpr u32 OUTPUT_WINDOW_SIZE = 52 << 10;
// Pieces (kept or gathered) written per round of the writing pass.
inline constexpr u32 OUTPUT_PIECES = 384;

struct output_segment {
    u32 start;    // its first entry
    u32 length;   // its entries
    u32 next;     // the segment that follows it in the output
    u32 kept;     // leading bytes the survey kept
    u32 kept_at;  // their place in the store
    u32 resume;   // the entry after the bytes gathered so far
};

// A stretch of one segment's bytes: at is an offset into the store or, beyond it, into the window.
struct output_piece {
    u32 at;
    u32 length;
    u32 segment;
};

struct block_output {
    u32 crc_slices[7][256];  // the CRC table advanced by one to seven further bytes
    u32 segment_count;
    u32 segment_spacing;
    u32 first_entry;  // the block's first entry in output order: the start of segment 0
    output_segment segments[OUTPUT_SEGMENTS];
    output_piece pieces[OUTPUT_PIECES];
    u8 store[OUTPUT_STORE_SIZE];
    u8 window[OUTPUT_WINDOW_SIZE];
};

// Fills the CRC slices from the decoder's crc_table; once per stream.
void prepare_block_output(block_output* o, const bz_state* s);

// The survey of the block bz_decode_block left in s.
void survey_block(block_output* o, bz_state* s);

// Writes the surveyed block at out and moves out past it; the block's CRC goes to s->running_crc. False when
// the output area would overflow: a block whose bytes do not fit is corrupt, since the build sized the area.
bool write_block(block_output* o, bz_state* s, u8*& out, u8* out_end);
