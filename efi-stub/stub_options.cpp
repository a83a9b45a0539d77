/*
 * Copies the command line to pool memory, cuts the copy into words and lets the known ones change
 * stub_options. parse_stub_options drives the loop: split_next_param yields a word and its value,
 * and apply_option compares the word with the known names, using list_has_item for comma-separated
 * values. Words apply in order, so a later one can override an earlier one. The number routines at
 * the end read their caller's text and touch no flags.
 */
#include "efi-stub/stub_options.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/char_class.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/graphics_request.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

stub_option_flags stub_options;

namespace {

constexpr int INT_LIMIT = 0x7FFFFFFF;

void apply_option(const char* param, const char* val) {
    if (!boot::strcmp(param, "nokaslr")) {
        stub_options.no_random_placement = 1;
    } else if (!boot::strcmp(param, "quiet")) {
        stub_options.log_level = 4;
    } else if (!boot::strcmp(param, "noinitrd")) {
        stub_options.skip_initrd = 1;
    } else if (!boot::strcmp(param, "no5lvl")) {
        stub_options.refuse_5level = 1;
    } else if (val && !boot::strcmp(param, "mem_encrypt")) {
        if (list_has_item(val, "on"))
            stub_options.mem_encrypt_request = 1;
        else if (list_has_item(val, "off"))
            stub_options.mem_encrypt_request = -1;
    } else if (val && !boot::strcmp(param, "efi")) {
        // Assigned anew by every "efi=" word, so "efi=nochunk efi=debug" ends with 0, while
        // no_virtual_map below is ORed and stays set.
        stub_options.read_files_whole = list_has_item(val, "nochunk");
        stub_options.no_virtual_map |= list_has_item(val, "novamap");
        stub_options.soft_reserve_disabled = 0;
        if (list_has_item(val, "disable_early_pci_dma"))
            stub_options.quiesce_pci_dma = 1;
        // Tested second, so it wins when one list holds both items.
        if (list_has_item(val, "no_disable_early_pci_dma"))
            stub_options.quiesce_pci_dma = 0;
        if (list_has_item(val, "debug"))
            stub_options.log_level = 10;
    } else if (val && !boot::strcmp(param, "video")) {
        if (!boot::strncmp(val, "efifb:", 6))
            parse_efifb_option(val + 6);
    }
}

}  // namespace

efi_status parse_stub_options(const char* cmdline) {
    if (!cmdline)
        return EFI_SUCCESS;
    // A longer line is cut here, possibly inside a word; the copy needs at most 2048 bytes with
    // its NUL.
    u64 n = boot::strnlen(cmdline, STUB_OPTIONS_MAX);
    // The words are split by writing NULs, and the kernel proper must get the line as it was: work on a copy.
    char* copy = nullptr;
    efi_status status = firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, n + 1,
                                      reinterpret_cast<void**>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    boot::memcpy(copy, cmdline, n);
    copy[n] = '\0';

    for (char* p = skip_blanks(copy); *p;) {
        char* param;
        char* val;
        p = split_next_param(p, &param, &val);
        // A bare "--" ends the stub's own options; words behind it change no flag.
        if (!val && !boot::strcmp(param, "--"))
            break;
        apply_option(param, val);
    }
    // param and val pointed into this copy, so nothing may hold on to them past this point.
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), static_cast<void*>(copy));
    return EFI_SUCCESS;
}

// For "a=b c" with the quotes around the whole word, the opening quote is skipped, the blank
// inside does not end the word, and the closing quote becomes a NUL: param is a, val is b c.
char* split_next_param(char* args, char** param, char** val) {
    bool in_quote = false;
    bool quoted = *args == '"';
    if (quoted) {
        ++args;
        in_quote = true;
    }
    char* equals = nullptr;
    u64 i = 0;
    for (; args[i]; ++i) {
        if (is_stub_space(args[i]) && !in_quote)
            break;
        // Only the first '=' separates, and one at the very start belongs to the name.
        if (!equals && args[i] == '=' && i > 0)
            equals = args + i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }
    // The word is args[0, i); a word that is a lone quote is empty here, and its last byte (i - 1) would lie
    // before its start, so the quote tests below need i > 0.
    *param = args;
    *val = nullptr;
    if (equals) {
        *equals = '\0';
        *val = equals + 1;
        if (**val == '"') {
            ++*val;
            if (i > 0 && args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';
    if (args[i]) {
        args[i] = '\0';
        return skip_blanks(args + i + 1);
    }
    // This points at the closing NUL, which ends the caller's loop.
    return args + i;
}

bool list_has_item(const char* list, const char* word) {
    u64 length = boot::strlen(word);
    while (*list) {
        // The byte after the match must end the item, so "debug" is not found in "debugger".
        if (!boot::strncmp(list, word, length) && (list[length] == '\0' || list[length] == ','))
            return true;
        list = boot::strchr(list, ',');
        if (!list)
            break;
        ++list;
    }
    return false;
}

char* skip_blanks(const char* s) {
    while (is_stub_space(*s))
        ++s;
    return const_cast<char*>(s);
}

bool soft_reserve_honoured() { return !stub_options.soft_reserve_disabled; }

int read_int_item(char** cursor, int* out) {
    if (!cursor || !*cursor || !**cursor)
        return 0;
    const char* p = *cursor;
    bool negative = *p == '-';
    if (negative)
        ++p;
    const char* end;
    u32 value = u32(boot::text_to_u64(p, &end, 0));
    // Unsigned negation wraps, so 5 becomes 0xFFFFFFFB, which is stored as -5.
    if (negative)
        value = 0 - value;
    if (out)
        *out = end == p ? 0 : int(value);
    if (end == p)
        return 0;
    *cursor = const_cast<char*>(end);
    if (*end == ',') {
        ++*cursor;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

char* read_int_list(const char* s, int n, int* ints) {
    char* cursor = const_cast<char*>(s);
    // Counted in 64 bits and capped when stored: a range such as 1-2000000000 may count past what an int or
    // the array holds.
    i64 i = 1;
    bool counting_only = n <= 0;
    while (counting_only || i < n) {
        // Counting uses ints[0] as scratch, so the array needs one element even when n is 0.
        int* slot = counting_only ? &ints[0] : &ints[i];
        int result = read_int_item(&cursor, slot);
        if (result == 0)
            break;
        if (result == 3) {
            i64 a = *slot;
            ++cursor;
            i64 b = boot::text_to_s64(cursor, nullptr, 0);
            if (b < a)
                break;
            // The span leaves out the range's last number: the cursor still stands on it and the
            // next pass reads it as an ordinary item. For "1-3,7" this stores 1 and 2, then 3 and
            // 7 follow, and the count is 4.
            u64 span = u64(b) - u64(a);
            if (!counting_only) {
                u64 room = u64(n - i);
                for (u64 k = 0; k < span && k < room; ++k)
                    ints[i + i64(k)] = int(a + i64(k));
            }
            i = span > u64(INT_LIMIT) ? i64{INT_LIMIT} + 1 : i + i64(span);
            if (i > INT_LIMIT)
                i = i64{INT_LIMIT} + 1;
            continue;
        }
        ++i;
        if (result == 1)
            break;
    }
    i64 count = i - 1;
    i64 cap = counting_only ? INT_LIMIT : n - 1;
    // With n = 4, "1-10" moves i to 10 but fills only ints[1..3], so the count of 9 is lowered to
    // 3.
    ints[0] = int(count < cap ? count : cap);
    return cursor;
}

u64 text_to_size(const char* s, char** end) {
    const char* p;
    u64 size = boot::text_to_u64(s, &p, 0);
    int shift = 0;
    switch (*p) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    }
    // "4K" gives 4 << 10 = 4096 with end behind the K; without a suffix, end stays at the first
    // character after the number.
    if (shift) {
        size <<= shift;
        ++p;
    }
    if (end)
        *end = const_cast<char*>(p);
    return size;
}
