// The interactive mode menu: a prompt, the listing of every card's modes with a menu character each, and the
// entry line.
#include "arch/x86/boot/keyboard.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/video.h"

namespace {

constexpr int KEY_ENTER = 13;
constexpr int KEY_SPACE = ' ';
constexpr int KEY_BACKSPACE = 8;
constexpr int KEY_BELL = 7;
constexpr int ENTRY_MAX_CHARS = 4;
constexpr int THREE_COLUMNS_ABOVE = 19;

// 0 for timeout or space (keep the mode), 1 to list.
bool wait_for_listing_key() {
    setup::puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Drops keys typed before the prompt, so that they are not taken as the answer.
    flush_keys();
    for (;;) {
        int key = read_key_timeout();
        if (key == 0 || key == KEY_SPACE)
            return false;
        if (key == KEY_ENTER)
            return true;
        setup::putchar(KEY_BELL);
    }
}

// Runs '0' to '9', then 'a' to 'z', and then stays blank, so only the first 36 listed modes get a
// character.
char next_menu_char(char c) {
    if (c == '9')
        return 'a';
    if (c == ' ' || c == 'z')
        return ' ';
    return static_cast<char>(c + 1);
}

void list_modes() {
    int total = 0;
    for (const video_card& card : setup_video.video_card_table)
        total += card.card_mode_count;
    // 20 or more entries switch to three columns. The total includes entries the loop below leaves
    // out.
    const int columns = total > THREE_COLUMNS_ABOVE ? 3 : 1;
    for (int i = 0; i < columns; ++i)
        setup::puts("Mode: Resolution:  Type: ");
    setup::putchar('\n');

    char menu_char = '0';
    int column = 0;
    for (const video_card& card : setup_video.video_card_table) {
        for (i32 i = 0; i < card.card_mode_count; ++i) {
            const video_mode_entry& e = card.card_modes[i];
            if (e.entry_width == 0 || e.entry_height == 0)
                continue;
            // An entry without an id shows its resolution key, which apply_video_mode accepts as
            // well: 80 by 25 prints as 1950.
            const u16 id = e.entry_id ? e.entry_id : static_cast<u16>((e.entry_height << 8) + e.entry_width);
            char resolution[16];
            // With a depth, the text after the width reads like "480x32", which gives "640x480x32"
            // on the line.
            if (e.entry_depth)
                setup::sprintf(resolution, "%dx%d", e.entry_height, e.entry_depth);
            else
                setup::sprintf(resolution, "%d", e.entry_height);
            setup::printf("%c %03X %4dx%-7s %-6s", menu_char, id, e.entry_width, resolution, card.card_label);
            if (column < columns - 1) {
                ++column;
            } else {
                setup::putchar('\n');
                column = 0;
            }
            menu_char = next_menu_char(menu_char);
        }
    }
    // Ends a last row that was not filled.
    if (column != 0)
        setup::putchar('\n');
}

bool is_entry_char(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads up to four characters; returns how many are held.
int read_entry(char* text) {
    setup::puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    int held = 0;
    for (;;) {
        int key = read_key();
        if (key == KEY_ENTER) {
            setup::putchar('\n');
            return held;
        }
        if (key == KEY_BACKSPACE) {
            // With nothing held, backspace is ignored, so it cannot erase the prompt.
            if (held > 0) {
                --held;
                setup::puts("\b \b");
            }
        } else if (is_entry_char(key) && held < ENTRY_MAX_CHARS) {
            // A character beyond the fourth is neither stored nor echoed. The text has no
            // terminating zero; the returned length goes with it.
            text[held++] = static_cast<char>(key);
            setup::putchar(key);
        }
    }
}

}  // namespace

// A single character yields its list position, 'a' being 10 and 'z' 35. Digits above 15 carry into
// the next place: "scan" is 28, 12, 10, 23 in base 16, which adds up to 0x1ccb7.
u32 menu_entry_value(const char* text, int length) {
    if (length == 0)
        return VIDEO_MODE_KEEP;
    u32 value = 0;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        // Setting bit 0x20 folds capitals to lower case, so 'A' and 'a' both give 10. The caller
        // must pass only letters and digits, as read_entry does.
        u32 digit = (c >= '0' && c <= '9') ? static_cast<u32>(c - '0') : static_cast<u32>((c | 0x20) - 'a' + 10);
        value = value * 16 + digit;
    }
    return value;
}

u16 video_menu() {
    if (!wait_for_listing_key())
        return VIDEO_MODE_KEEP;
    for (;;) {
        list_modes();
        char text[ENTRY_MAX_CHARS];
        const int length = read_entry(text);
        const u32 value = menu_entry_value(text, length);
        // Compared before the cut to 16 bits, which would turn the scan value into the plain mode
        // number 0xccb7.
        if (value != VIDEO_MENU_SCAN_VALUE)
            return static_cast<u16>(value);
        // Probes the cards left out at first, then lists again with what they added.
        probe_video_cards(1);
    }
}
