// A fake physical memory for host tests. Ranges a test backs ("windows") are host buffers at their
// physical addresses, zero-filled; a later window hides an earlier one where they overlap; every other address at or above 4 GiB is taken as a host address, so page
// tables and command lines can live in ordinary host memory. An access below 4 GiB outside every window is a
// fault of the test and throws fake_phys_mem::unbacked.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

class fake_phys_mem {
  public:
    struct unbacked : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Installs this memory for the object's lifetime; one at a time.
    fake_phys_mem();
    ~fake_phys_mem();
    fake_phys_mem(const fake_phys_mem&) = delete;
    fake_phys_mem& operator=(const fake_phys_mem&) = delete;

    // Backs [base, base + size) with zeroed memory and returns it.
    std::uint8_t* back(std::uint64_t base, std::uint64_t size);
    // Places existing host memory at [base, base + size) (for objects the code under test also reaches
    // by their host address, such as the boot heap or the output area).
    void alias(std::uint64_t base, void* host, std::uint64_t size);

    void write(std::uint64_t address, const void* bytes, std::size_t size) { std::memcpy(at(address), bytes, size); }
    template <typename T>
    void put(std::uint64_t address, T value) {
        write(address, &value, sizeof(T));
    }
    template <typename T>
    T get(std::uint64_t address) const {
        T value;
        std::memcpy(&value, at(address), sizeof(T));
        return value;
    }

    std::uint8_t* at(std::uint64_t address) const;
    // The physical address of a host pointer into a window, or the pointer's own value.
    std::uint64_t address_of(const void* p) const;

    static fake_phys_mem* current() { return current_; }

    // Called with the address of every access made through phys_ptr.
    std::function<void(std::uint64_t)> on_access;

  private:
    struct window {
        std::uint64_t base;
        std::uint64_t size;
        std::uint8_t* bytes;
        std::unique_ptr<std::uint8_t[]> owned;
    };
    std::vector<window> windows_;
    static fake_phys_mem* current_;
};
