// Ways to make and read bzip2 streams in tests: our decoder (through the payload decoding stage, exactly as
// the image runs it), libbz2, the bzip2 and lbzip2 tools, and a plain reading of one block's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

struct our_decoding {
    bool ok = false;
    bytes output;
    std::vector<std::string> messages;  // what the error callback received
};

// Decodes with decode_payload_stream into an area of capacity bytes (by default: room for the expected
// output of libbz2 plus slack, so that only the decoder's own checks decide).
our_decoding decode_ours(bytes stream, std::uint64_t capacity);

bytes compress_libbz2(const bytes& input, int level);
// The first stream's bytes, or nothing when libbz2 refuses the stream.
std::optional<bytes> decompress_libbz2(const bytes& stream);
// Runs "tool -c <options>" over the input and returns its output.
bytes compress_with_tool(const std::string& tool, const std::string& options, const bytes& input);

// The format's CRC (most significant bit first) of decoded bytes.
std::uint32_t bzip2_crc(const bytes& data);
// The bit offset (from the stream's first bit) of the stream CRC that follows the end-of-stream marker.
std::size_t stream_crc_bit(const bytes& stream);
// A block's bytes, read plainly: from entry first along link for as many steps as there are entries, each
// entry's byte out in turn and the run coding undone (after four equal bytes, the next entry is a count).
bytes walk_block(const bytes& entries, const std::vector<std::uint32_t>& link, std::uint32_t first);

// Test inputs that exercise different parts of the format.
bytes random_bytes(std::size_t n, std::uint32_t seed);
bytes repetitive_text(std::size_t n);
bytes system_binary(std::size_t n);  // the leading bytes of an installed shared library, repeated if short
