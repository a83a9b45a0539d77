// The command-line words that change what the stub itself does, and the small text routines they are read
// with. Every other word is left for the kernel proper.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"
#include "efi-stub/shared/efi_types.h"

// What the command line asks of the stub itself, with the values the image starts with; a test starts over
// with stub_options = {}.
struct stub_option_flags {
    u8 no_random_placement = 1;    // set from the start, and "nokaslr" sets it again; nothing reads it
    u8 skip_initrd = 0;            // "noinitrd"
    u8 refuse_5level = 0;          // "no5lvl"
    i32 mem_encrypt_request = 0;   // "mem_encrypt=on|off": 1, -1; 0 when not given
    u8 read_files_whole = 0;       // "efi=nochunk"
    u8 no_virtual_map = 0;         // "efi=novamap"; nothing reads it
    u8 soft_reserve_disabled = 0;  // cleared by every "efi=" option
    u8 quiesce_pci_dma = 1;        // "efi=disable_early_pci_dma" / "efi=no_disable_early_pci_dma"
    // Messages whose level is not below this are suppressed: 7 by default, 4 after "quiet", 10 after
    // "efi=debug".
    i32 log_level = 7;
};
extern stub_option_flags stub_options;

inline constexpr u64 STUB_OPTIONS_MAX = 2047;

// Reads the first 2047 bytes of cmdline (which stays untouched; the words are split in a pool copy) and sets
// the flags. Returns the pool allocation's status when it fails, with no flag changed; a NULL line is
// success.
[[nodiscard]] efi_status parse_stub_options(const char* cmdline);

// Splits the word at args in place: *param is the word, *val what follows its first '=' (or NULL), quotes
// around the word or the value removed. Returns where the next word starts.
char* split_next_param(char* args, char** param, char** val);
// Whether the comma-separated list has an item equal to word.
bool list_has_item(const char* list, const char* word);
char* skip_blanks(const char* s);
bool soft_reserve_honoured();

// Number routines of the same family.
// One item of an integer list at *cursor (optional '-', any base). Returns 0 no number, 1 a number, 2 a
// number and a ',' (skipped), 3 a number and a '-' (a range follows).
int read_int_item(char** cursor, int* out);
// Items and ranges (a-b) into ints[1..n-1], the count into ints[0]; n = 0 only counts. Returns where
// reading stopped.
char* read_int_list(const char* s, int n, int* ints);
// A number with an optional K, M, G, T, P or E suffix (either case).
u64 text_to_size(const char* s, char** end);
