/*
 * Translates physical addresses to host pointers and back for code that goes through phys_ptr and
 * phys_address. Both reach the installed object through current_ and fall back to a plain cast
 * when there is none. Windows are kept in the order they were added and searched from the newest,
 * so a lookup in either direction yields the latest match.
 */
#include "tests/support/fake_phys_mem.h"

#include <cassert>
#include <cstdio>

#include "arch/x86/boot/compressed/phys_mem.h"

fake_phys_mem* fake_phys_mem::current_;

namespace {

constexpr std::uint64_t HOST_ADDRESSES_FROM = 0x100000000;

}  // namespace

fake_phys_mem::fake_phys_mem() {
    assert(current_ == nullptr);
    current_ = this;
}

fake_phys_mem::~fake_phys_mem() { current_ = nullptr; }

std::uint8_t* fake_phys_mem::back(std::uint64_t base, std::uint64_t size) {
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    std::uint8_t* p = bytes.get();
    // The buffer stays where it is when windows_ grows, since only its owning pointer moves, so p
    // remains valid for the life of the object.
    windows_.push_back({base, size, p, std::move(bytes)});
    return p;
}

void fake_phys_mem::alias(std::uint64_t base, void* host, std::uint64_t size) {
    windows_.push_back({base, size, static_cast<std::uint8_t*>(host), nullptr});
}

std::uint8_t* fake_phys_mem::at(std::uint64_t address) const {
    // Comparing the offset with the size avoids computing base + size, which could wrap for a
    // window at the top of the address range.
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w)
        if (address >= w->base && address - w->base < w->size)
            return w->bytes + (address - w->base);
    if (address < HOST_ADDRESSES_FROM) {
        char text[80];
        std::snprintf(text, sizeof(text), "physical address 0x%llx is not backed",
                      static_cast<unsigned long long>(address));
        throw unbacked(text);
    }
    return reinterpret_cast<std::uint8_t*>(address);
}

std::uint64_t fake_phys_mem::address_of(const void* p) const {
    auto host = reinterpret_cast<const std::uint8_t*>(p);
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w)
        if (host >= w->bytes && host < w->bytes + w->size)
            return w->base + static_cast<std::uint64_t>(host - w->bytes);
    return reinterpret_cast<std::uint64_t>(p);
}

// Without an installed fake every address is a host address, as it is for the image.
void* phys_ptr(u64 address) {
    fake_phys_mem* memory = fake_phys_mem::current();
    if (memory == nullptr)
        return reinterpret_cast<void*>(address);
    // The hook runs before the lookup, so it sees the address even when at() then throws.
    if (memory->on_access)
        memory->on_access(address);
    return memory->at(address);
}

u64 phys_address(const void* p) {
    if (fake_phys_mem::current() != nullptr)
        return fake_phys_mem::current()->address_of(p);
    return reinterpret_cast<u64>(p);
}
