// Bytes placed so that they end where an inaccessible page begins (exactly, for an even count): reading
// past them faults, on either firmware width (the mapping lies below 4 GiB).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/x86/boot/compressed/shared/types.h"

class guarded_bytes {
  public:
    explicit guarded_bytes(const std::vector<u8>& bytes);
    ~guarded_bytes();
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    u64 address() const { return address_; }

  private:
    void* mapping_;
    u64 length_;
    u64 address_;
};
