/*
 * Places the bytes against a page without access rights, inside one private mapping that the
 * destructor releases whole.
 */
#include "tests/efi/support/guarded_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

namespace {
constexpr u64 PAGE = 4096;
}

guarded_bytes::guarded_bytes(const std::vector<u8>& bytes) {
    // Rounds up and adds a spare page, so empty input still has one: 5000 bytes take 2 + 1 data
    // pages, and the guard makes four.
    u64 data_pages = (bytes.size() + PAGE - 1) / PAGE + 1;
    length_ = (data_pages + 1) * PAGE;
    mapping_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (mapping_ == MAP_FAILED)
        throw std::runtime_error("no guarded mapping");
    u8* guard = static_cast<u8*>(mapping_) + data_pages * PAGE;
    mprotect(guard, PAGE, PROT_NONE);
    // Kept 2-byte aligned for UTF-16 text: an odd count leaves one byte before the guard.
    address_ = (reinterpret_cast<u64>(guard) - bytes.size()) & ~u64{1};
    if (!bytes.empty())
        std::memcpy(reinterpret_cast<void*>(address_), bytes.data(), bytes.size());
}

guarded_bytes::~guarded_bytes() { munmap(mapping_, length_); }
