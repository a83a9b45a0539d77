/*
 * Supplies both sides of the decoder comparisons: streams packed by libbz2 or a command-line tool,
 * their decoding by our decoder and by libbz2, and repeatable input data. Independent bitwise
 * versions of the CRC and of the block walk give expected values without using the decoder under
 * test. Failures to produce a stream or an input throw, while a stream that does not decode is an
 * ordinary result the caller can check.
 */
#include "tests/bzip2/stream_oracles.h"

#include <bzlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload_stream.h"

namespace {

// The message callback takes no context argument, so the current call's list is reached through
// this pointer. It is set only while decode_ours runs the decoder, which rules out concurrent
// calls.
std::vector<std::string>* captured_messages;

void capture(const char* message) { captured_messages->push_back(message); }

}  // namespace

our_decoding decode_ours(bytes stream, std::uint64_t capacity) {
    if (boot_heap.boot_heap_base == 0)
        boot_heap_setup();
    our_decoding result;
    captured_messages = &result.messages;
    result.output.assign(capacity, 0);
    i64 n = decode_payload_stream({stream.data(), stream.size()}, {result.output.data(), capacity}, capture);
    captured_messages = nullptr;
    // Zero is a success with no output; a negative result discards whatever was written to the
    // area.
    result.ok = n >= 0;
    result.output.resize(n >= 0 ? static_cast<std::size_t>(n) : 0);
    return result;
}

bytes compress_libbz2(const bytes& input, int level) {
    // Room for data that does not shrink: 1% more than the input plus 1024 bytes, so an empty
    // input still gets 1024.
    unsigned int size = static_cast<unsigned int>(input.size() + input.size() / 100 + 1024);
    bytes out(size);
    char none = 0;  // libbz2 refuses a null source, even for no bytes
    char* source = input.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(input.data()));
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                      static_cast<unsigned int>(input.size()), level, 0, 0);
    if (rc != BZ_OK)
        throw std::runtime_error("libbz2 compression failed");
    out.resize(size);
    return out;
}

std::optional<bytes> decompress_libbz2(const bytes& stream) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK)
        return std::nullopt;
    bytes out;
    char buffer[1 << 16];
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
    z.avail_in = static_cast<unsigned int>(stream.size());
    int rc;
    do {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = BZ2_bzDecompress(&z);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (rc == BZ_OK && (z.avail_in > 0 || z.avail_out == 0));
    BZ2_bzDecompressEnd(&z);
    if (rc != BZ_STREAM_END)
        return std::nullopt;
    return out;
}

bytes compress_with_tool(const std::string& tool, const std::string& options, const bytes& input) {
    char name[] = "/tmp/orvek-bz-input-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write failed");
    close(fd);
    std::string command = tool + " -c " + options + " < " + name;
    FILE* pipe = popen(command.c_str(), "r");
    bytes out;
    std::uint8_t buffer[1 << 16];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    // The pipe has to be read to its end before this wait, or a tool with much output would block.
    // The input file is removed before the status is checked, so a failing tool does not leave it
    // behind.
    int status = pclose(pipe);
    unlink(name);
    if (status != 0)
        throw std::runtime_error(command + " failed");
    return out;
}

std::uint32_t bzip2_crc(const bytes& data) {
    std::uint32_t crc = 0xffffffff;
    for (std::uint8_t b : data) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return ~crc;
}

// Returns the bit offset of the stream CRC, trying each possible padding from the end, since the
// marker need not start on a byte boundary. Marker and CRC take 48 + 32 = 80 bits: an empty
// 14-byte stream has 112 bits, so its marker is at bit 32 and its CRC at bit 80.
std::size_t stream_crc_bit(const bytes& stream) {
    // The end-of-stream marker, its 32-bit CRC and 0 to 7 bits of padding close the stream.
    constexpr std::uint64_t end_marker = 0x177245385090;
    auto bits_at = [&](std::size_t bit, int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++bit)
            value = value << 1 | ((stream[bit / 8] >> (7 - bit % 8)) & 1);
        return value;
    };
    std::size_t total = stream.size() * 8;
    for (std::size_t padding = 0; padding < 8 && total >= 80 + padding; ++padding) {
        std::size_t marker = total - padding - 80;
        if (bits_at(marker, 48) == end_marker)
            return marker + 48;
    }
    throw std::runtime_error("no end-of-stream marker at the end of the stream");
}

bytes walk_block(const bytes& entries, const std::vector<std::uint32_t>& link, std::uint32_t first) {
    bytes out;
    int equal = 0;
    std::uint32_t at = first;
    // The walk is bounded by the number of entries, not by a return to the start, so links that
    // form several cycles still end, with some entries visited repeatedly.
    for (std::size_t k = 0; k < entries.size(); ++k, at = link[at]) {
        std::uint8_t b = entries[at];
        // After four equal bytes the next entry is a repeat count: 'a' four times and then 3 gives
        // seven 'a'. Counting then starts afresh, even if the same byte follows.
        if (equal == 4) {
            out.insert(out.end(), b, out.back());
            equal = 0;
        } else {
            equal = !out.empty() && out.back() == b ? equal + 1 : 1;
            out.push_back(b);
        }
    }
    return out;
}

bytes random_bytes(std::size_t n, std::uint32_t seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run.
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

bytes repetitive_text(std::size_t n) {
    static const std::string words[] = {"boot ", "image ", "payload ", "kernel ", "segment\n", "the ", "of "};
    std::mt19937 gen(7);
    bytes out;
    while (out.size() < n) {
        const std::string& w = words[gen() % 7];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

bytes system_binary(std::size_t n) {
    // This is the running test program itself; it is repeated or cut to reach exactly n bytes.
    std::ifstream f("/proc/self/exe", std::ios::binary);
    bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.empty())
        throw std::runtime_error("no system binary to read");
    bytes out;
    while (out.size() < n)
        out.insert(out.end(), data.begin(), data.end());
    out.resize(n);
    return out;
}
