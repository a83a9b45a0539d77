// The benchmark's decoding by stages, apart from libbz2's header (whose names clash with the decoder's).
#pragma once

#include <vector>

#include "arch/x86/boot/compressed/shared/types.h"

// Processor seconds spent in each stage of one decoding.
struct stage_seconds {
    double blocks = 0;   // bz_decode_block: symbols and links
    double survey = 0;   // survey_block
    double writing = 0;  // write_block: gathering, run expansion, CRC
};

// The stream decoded as decode_payload_stream decodes it, with each stage's processor time added up; false when
// the stream does not decode or its output does not fit.
bool decode_by_stages(std::vector<u8>& input, std::vector<u8>& output, stage_seconds& t);
