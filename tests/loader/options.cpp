// The loader's own command line: words "name=value" up to a lone "--"; the text after "-- " is the command
// line handed on (none at all without "--").
#include "tests/kernel/numbers.h"
#include "tests/loader/loader.h"

namespace {

// A slice of the command line, given by pointer and length. It has no terminator of its own,
// because the words are never copied or cut, so the helpers stop at length.
struct text_view {
    const char* text;
    u64 length;

    // The text holds no zero byte, so a shorter other mismatches at its terminator and is not read
    // past it. The last test rejects a longer one: "mod" against "mode" passes the loop but finds
    // 'e' where the end should be.
    bool equals(const char* other) const {
        u64 i = 0;
        for (; i < length; ++i)
            if (other[i] != text[i])
                return false;
        return other[i] == 0;
    }
    // Without c this is the whole view, which contains() relies on.
    text_view before(char c) const {
        u64 i = 0;
        while (i < length && text[i] != c)
            ++i;
        return {text, i};
    }
    // Splits at the first c and drops it. Without c the result is an empty view at the end, so
    // loops that step with it terminate.
    text_view after(char c) const {
        u64 i = 0;
        while (i < length && text[i] != c)
            ++i;
        return i < length ? text_view{text + i + 1, length - i - 1} : text_view{text + length, 0};
    }
    bool contains(char c) const { return before(c).length < length; }
};

// loader_refuse does not return, so value is set whenever control reaches the return.
u64 number(text_view v, const char* what) {
    u64 value;
    if (!parse_number(v.text, v.length, &value))
        loader_refuse(what);
    return value;
}

// Calls each(item) for every comma-separated item of v.
template <typename F>
void for_each_item(text_view v, F each) {
    // "a,b" gives two items and "a,,b" gives three, the middle one empty. An empty value or a
    // trailing comma adds no item, since the loop ends once nothing is left.
    while (v.length) {
        text_view item = v.before(',');
        each(item);
        v = v.after(',');
    }
}

// Stores one option in o. When an option is repeated, the last single value wins, while setup,
// efi_tables and crc append to their lists because their counts carry over.
void parse_word(text_view name, text_view value, loader_options& o) {
    if (name.equals("mode")) {
        if (value.equals("kernel"))
            o.mode = loader_mode::kernel;
        else if (value.equals("image"))
            o.mode = loader_mode::image;
        else
            loader_refuse("mode= takes kernel or image");
    } else if (name.equals("load")) {
        o.load = number(value, "load= takes a number");
        o.load_given = true;
    } else if (name.equals("entry")) {
        o.entry_bits = static_cast<u32>(number(value, "entry= takes 32 or 64"));
        if (o.entry_bits != 32 && o.entry_bits != 64)
            loader_refuse("entry= takes 32 or 64");
    } else if (name.equals("levels")) {
        o.levels = static_cast<u32>(number(value, "levels= takes 4 or 5"));
        if (o.levels != 4 && o.levels != 5)
            loader_refuse("levels= takes 4 or 5");
    } else if (name.equals("map")) {
        if (value.equals("full"))
            o.minimal_map = false;
        else if (value.equals("minimal"))
            o.minimal_map = true;
        else
            loader_refuse("map= takes full or minimal");
    } else if (name.equals("setup")) {
        for_each_item(value, [&](text_view item) {
            // Tested before the arrays are written, as setup_count is the index of the next free
            // slot.
            if (o.setup_count == MAX_SETUP_NODES)
                loader_refuse("setup= takes at most 8 nodes");
            if (!item.contains(':'))
                loader_refuse("setup= items are KIND:LENGTH");
            o.setup_kind[o.setup_count] = static_cast<u32>(number(item.before(':'), "setup= kind"));
            u64 length = number(item.after(':'), "setup= length");
            // Compared while still 64 bits wide, so the cast to u32 below loses nothing.
            if (length > 0x4000)
                loader_refuse("setup= length above 0x4000");
            o.setup_len[o.setup_count++] = static_cast<u32>(length);
        });
    } else if (name.equals("setup_at")) {
        o.setup_at = number(value, "setup_at= takes an address");
    } else if (name.equals("initrd")) {
        o.initrd_module = static_cast<u32>(number(value, "initrd= takes a module number"));
        // Zero also stands for "no initrd" in the options, so it cannot name a module here.
        if (o.initrd_module == 0)
            loader_refuse("initrd= module 0 is the program itself");
    } else if (name.equals("rsdp")) {
        o.rsdp = number(value, "rsdp= takes an address");
    } else if (name.equals("efi")) {
        if (value.equals("el64"))
            o.efi_bits = 64;
        else if (value.equals("el32"))
            o.efi_bits = 32;
        else
            loader_refuse("efi= takes el64 or el32");
    } else if (name.equals("efi_tables")) {
        for_each_item(value, [&](text_view item) {
            if (o.efi_count == MAX_EFI_ENTRIES)
                loader_refuse("efi_tables= takes at most 8 entries");
            text_view kind = item.before(':');
            if (kind.equals("acpi10"))
                o.efi_kind[o.efi_count] = efi_entry_kind::acpi10;
            else if (kind.equals("acpi20"))
                o.efi_kind[o.efi_count] = efi_entry_kind::acpi20;
            else if (kind.equals("other"))
                o.efi_kind[o.efi_count] = efi_entry_kind::other;
            else
                loader_refuse("efi_tables= kinds are acpi10, acpi20 and other");
            // Kind and address share one index, and the count moves on after both are known:
            // acpi20:0x1000 fills slot 0 of both arrays and leaves efi_count at 1.
            o.efi_table[o.efi_count++] = number(item.after(':'), "efi_tables= address");
        });
    } else if (name.equals("ebda_rsdp")) {
        o.ebda_rsdp_revision = static_cast<i32>(number(value, "ebda_rsdp= takes a revision"));
        // The RSDP keeps its revision in a single byte.
        if (o.ebda_rsdp_revision > 255)
            loader_refuse("ebda_rsdp= takes a revision");
    } else if (name.equals("screen")) {
        // 80x25 gives 80 columns and 25 rows. The split falls at the first x, so columns cannot be
        // written in hexadecimal: 0x50x25 would start with 0 columns.
        if (!value.contains('x'))
            loader_refuse("screen= takes COLSxROWS");
        o.screen_cols = static_cast<u32>(number(value.before('x'), "screen= columns"));
        o.screen_rows = static_cast<u32>(number(value.after('x'), "screen= rows"));
        // Zero is refused because zero columns in the options mean that no screen is described.
        if (!o.screen_cols || !o.screen_rows || o.screen_cols > 255 || o.screen_rows > 255)
            loader_refuse("screen= sizes are 1 to 255");
    } else if (name.equals("garbage")) {
        o.garbage = number(value, "garbage= takes 0 or 1") != 0;
    } else if (name.equals("dirty")) {
        o.dirty_word = number(value, "dirty= takes a 64-bit word");
    } else if (name.equals("crc")) {
        for_each_item(value, [&](text_view item) {
            if (o.crc_count == MAX_CRC_RANGES)
                loader_refuse("crc= takes at most 4 ranges");
            if (!item.contains('+'))
                loader_refuse("crc= items are ADDRESS+LENGTH");
            // Both halves go to the same slot; the increment waits for the second store.
            o.crc_address[o.crc_count] = number(item.before('+'), "crc= address");
            o.crc_length[o.crc_count++] = number(item.after('+'), "crc= length");
        });
    } else {
        loader_refuse("unknown option");
    }
}

}  // namespace

// Nothing is copied: command_line ends up pointing into text, so that buffer must outlive the
// options. Fields without a matching word keep the values the caller passed in.
void parse_loader_options(char* text, loader_options& options) {
    char* p = text;
    while (*p) {
        while (*p == ' ')
            ++p;
        // Trailing spaces end here; otherwise they would yield an empty word, refused for lacking
        // '='.
        if (!*p)
            break;
        char* word = p;
        while (*p && *p != ' ')
            ++p;
        text_view w{word, static_cast<u64>(p - word)};
        if (w.equals("--")) {
            // Skips exactly one space, so further spaces belong to the text handed on. With "--"
            // at the very end, p is at the terminator and the result is an empty string, not null.
            options.command_line = *p ? p + 1 : p;
            return;
        }
        if (!w.contains('='))
            loader_refuse("options are name=value words");
        // The first '=' separates name from value, so later ones stay in the value.
        parse_word(w.before('='), w.after('='), options);
    }
}
