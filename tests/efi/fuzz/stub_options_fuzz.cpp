// Fuzz target: the input is a command line for the stub's option parser (on the fake firmware), and the
// same text for the number routines. The caller's line must come back unchanged and the pool balanced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/graphics_request.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/fake_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str();  // up to the first NUL, as a command line ends
    {
        static fake_firmware fw;  // one firmware for the whole run: its pool ledger must stay balanced
        std::string before = line;
        if (parse_stub_options(line.c_str()) != EFI_SUCCESS || line != before || !fw.live.empty() ||
            !fw.ledger_faults.empty())
            std::abort();
    }
    stub_options = {};
    graphics_request = {};

    std::vector<char> word(line.begin(), line.end());
    word.push_back('\0');
    char* param;
    char* val;
    char* next = split_next_param(word.data(), &param, &val);
    if (next < word.data() || next > word.data() + word.size() - 1)
        std::abort();

    int n = size ? data[0] % 9 : 0;
    std::vector<int> ints(size_t(n ? n : 1));
    read_int_list(line.c_str(), n, ints.data());
    if (n && (ints[0] < 0 || ints[0] > n - 1))
        std::abort();
    text_to_size(line.c_str(), nullptr);
    return 0;
}
