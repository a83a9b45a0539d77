/*
 * Checks how the identity map is built, grown on page faults and kept within reach of the paging
 * mode. The plain fixture drives the mapping routine on tables from host memory; the boot fixture
 * runs the whole set-up from a faked CR3 and boot record; the fault fixture wires the page pool by
 * hand and raises faults through CR2. They share the globals ident_map, paging, page_table_area
 * and fake_cpu, which SetUp resets before a test adds its own state. Results are read by walking
 * the tables as the processor would, or from captured console text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/ident_map.h"
#include "arch/x86/boot/compressed/image_layout.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "tests/legacy/console_capture.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fake_processor.h"
#include "tests/support/halt_catcher.h"
#include "tests/support/paging_levels.h"

namespace {

constexpr std::uint64_t MiB = 0x100000, GiB = 0x40000000;

std::uint64_t addr_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
std::uint64_t* table(std::uint64_t entry) { return static_cast<std::uint64_t*>(phys_ptr(entry & PTE_ADDRESS_MASK)); }

// Page tables in host memory, handed out one zeroed page at a time.
class host_pages {
  public:
    // The page is zeroed because the mapping code treats an entry as free only when it is all
    // zero.
    std::uint64_t take() {
        void* p = std::aligned_alloc(4096, 4096);
        std::memset(p, 0, 4096);
        pages_.emplace_back(static_cast<std::uint8_t*>(p));
        return addr_of(p);
    }
    std::size_t taken() const { return pages_.size(); }

  private:
    struct release {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<std::uint8_t, release>> pages_;
};

class IdentMap : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_cpu = {};
        paging = {};
        std::memset(page_table_area, 0, BOOT_PGT_SIZE + PAGE_SIZE_4K);
        ident_map = {};
        bp_ = {};
    }
    void TearDown() override {
        paging = {};
        active_boot_params = nullptr;
    }

    // The leaf entry that maps addr under top, walked as the processor walks it; nothing when a level is
    // absent.
    static std::optional<std::uint64_t> leaf(std::uint64_t top, std::uint64_t addr) {
        std::uint64_t* t = table(top);
        if (paging.pgtable_l5_enabled) {
            std::uint64_t e = t[(addr >> 48) & 511];
            if (!(e & PTE_PRESENT))
                return std::nullopt;
            t = table(e);
        }
        std::uint64_t e = t[(addr >> 39) & 511];
        if (!(e & PTE_PRESENT))
            return std::nullopt;
        e = table(e)[(addr >> 30) & 511];
        if (!(e & PTE_PRESENT))
            return std::nullopt;
        // A large PUD entry is a 1 GiB page: its address bits name a frame, so going on would read
        // that frame as a table.
        if (e & PTE_LARGE)
            return e;
        // The walk ends at the PMD level and does not look whether the entry is a leaf or leads to
        // 4 KiB pages; the maps built here use 2 MiB leaves.
        e = table(e)[(addr >> 21) & 511];
        if (!(e & PTE_PRESENT))
            return std::nullopt;
        return e;
    }
    // True when the processor's walk of addr, which uses only its index bits, finds a leaf whose frame is not
    // the address those bits name: low virtual memory mapped onto another page.
    static bool maps_elsewhere(std::uint64_t top, std::uint64_t addr) {
        // Needs paging.pgdir_shift set for the mode: at 39 the mask keeps 48 bits. Address
        // 0x1234000000001000 then indexes like 0x1000, in region 0; a leaf there with frame 0 is
        // the right map of low memory, while another frame means the bad address was mapped.
        auto entry = leaf(top, addr);
        std::uint64_t indexed = addr & ((std::uint64_t{1} << (paging.pgdir_shift + 9)) - 1) & ~(PAGE_SIZE_2M - 1);
        return entry && (*entry & ~(PAGE_SIZE_2M - 1)) != indexed;
    }
    // The 4 GiB map head32_start leaves in the first pages of page_table_area.
    static void build_head32_map() {
        auto* area = reinterpret_cast<std::uint64_t*>(page_table_area);
        std::uint64_t base = addr_of(page_table_area);
        // Page 0 is the top table, page 1 the PUD table, and the pages from 2 on are one PMD table
        // per GiB.
        area[0] = (base + PAGE_SIZE_4K) | HEAD32_TABLE_FLAGS;
        for (std::uint64_t i = 0; i < HEAD32_MAP_GIB; ++i)
            area[PTES_PER_TABLE + i] = (base + (2 + i) * PAGE_SIZE_4K) | HEAD32_TABLE_FLAGS;
        // The PMD tables lie next to each other, so one running index fills them all: i = 512 is
        // entry 0 of the second table and maps 512 * 2 MiB = 1 GiB.
        for (std::uint64_t i = 0; i < HEAD32_MAP_GIB * PTES_PER_TABLE; ++i)
            area[2 * PTES_PER_TABLE + i] = i * PAGE_SIZE_2M | HEAD32_LEAF_FLAGS;
    }

    // The request keeps a pointer to tables, which must outlive it. table_flags stays zero here
    // for the mapping call to fill in.
    ident_map_request request_for(host_pages& tables) {
        ident_map_request r{};
        r.alloc_table = [](void* context) { return static_cast<host_pages*>(context)->take(); };
        r.alloc_context = &tables;
        r.leaf_flags = PTE_LEAF_FLAGS;
        return r;
    }

    boot_params bp_;
};

TEST_F(IdentMap, FourLevelEntriesCarryTheirFlags) {
    host_pages tables;
    ident_map_request r = request_for(tables);
    std::uint64_t top = tables.take();
    // The range crosses the 2 GiB line with one leaf below and two above: 0x7fe00000 has PUD index
    // 1 and PMD index 511, 0x80000000 has 2 and 0. The end is exclusive, so entry 2 of the second
    // PMD stays empty.
    ASSERT_EQ(kernel_ident_mapping_init(&r, top, 0x7fe00000, 0x80400000), 0);

    std::uint64_t* t = table(top);
    std::uint64_t pud_entry = t[0];
    EXPECT_EQ(pud_entry & ~PTE_ADDRESS_MASK, PTE_TABLE_FLAGS | PTE_BIT58);
    std::uint64_t* pud = table(pud_entry);
    EXPECT_EQ(pud[1] & ~PTE_ADDRESS_MASK, PTE_TABLE_FLAGS);
    EXPECT_EQ(pud[2] & ~PTE_ADDRESS_MASK, PTE_TABLE_FLAGS);
    EXPECT_EQ(table(pud[1])[511], 0x7fe00000 | PTE_LEAF_FLAGS);
    EXPECT_EQ(table(pud[2])[0], 0x80000000 | PTE_LEAF_FLAGS);
    EXPECT_EQ(table(pud[2])[1], 0x80200000 | PTE_LEAF_FLAGS);
    EXPECT_EQ(table(pud[2])[2], 0u);
    EXPECT_EQ(tables.taken(), 4u);  // top, one PUD, two PMDs
    EXPECT_EQ(r.table_flags, PTE_TABLE_FLAGS);
}

TEST_F(IdentMap, FiveLevelTopEntriesPointToP4dTables) {
    paging = paging_at_levels(5);
    host_pages tables;
    ident_map_request r = request_for(tables);
    std::uint64_t top = tables.take();
    std::uint64_t high = 0x0001230000000000;  // top-level index 1, P4D index 0x46
    ASSERT_EQ(kernel_ident_mapping_init(&r, top, high, high + PAGE_SIZE_2M), 0);

    std::uint64_t top_entry = table(top)[1];
    EXPECT_EQ(top_entry & ~PTE_ADDRESS_MASK, PTE_TABLE_FLAGS | PTE_BIT58);
    std::uint64_t p4d_entry = table(top_entry)[(high >> 39) & 511];
    EXPECT_EQ(p4d_entry & ~PTE_ADDRESS_MASK, PTE_TABLE_FLAGS | PTE_BIT58);
    EXPECT_EQ(leaf(top, high), high | PTE_LEAF_FLAGS);
    EXPECT_EQ(tables.taken(), 4u);  // top, P4D, PUD, PMD
}

TEST_F(IdentMap, ExistingEntriesAreKeptAndTakeNoTables) {
    host_pages tables;
    ident_map_request r = request_for(tables);
    std::uint64_t top = tables.take();
    ASSERT_EQ(kernel_ident_mapping_init(&r, top, 0, 8 * MiB), 0);
    std::uint64_t* pmd = table(table(table(top)[0])[0]);
    pmd[1] = 0x12345000 | PTE_GLOBAL;  // not present, but marked: must stay
    // What makes a slot free is the whole entry, not its present bit: this one has neither address
    // nor present bit and must still survive, while the zero entry 4 gets filled.
    pmd[5] = PTE_LARGE;
    std::uint64_t before[4] = {pmd[0], pmd[1], pmd[2], pmd[3]};
    std::size_t taken = tables.taken();

    ASSERT_EQ(kernel_ident_mapping_init(&r, top, 0, 12 * MiB), 0);
    EXPECT_EQ(tables.taken(), taken);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pmd[i], before[i]) << i;
    EXPECT_EQ(pmd[4], 8 * MiB | PTE_LEAF_FLAGS);
    EXPECT_EQ(pmd[5], PTE_LARGE);
}

TEST_F(IdentMap, GigabyteLeavesWhenAllowedAndAligned) {
    host_pages tables;
    ident_map_request r = request_for(tables);
    r.allow_1g_pages = true;
    std::uint64_t top = tables.take();
    // Only the second and third GiB are covered whole. The 2 MiB below 1 GiB is part of a
    // gigabyte, so it needs a PMD table; with the top and PUD tables that makes three.
    ASSERT_EQ(kernel_ident_mapping_init(&r, top, GiB - PAGE_SIZE_2M, 3 * GiB), 0);
    std::uint64_t* pud = table(table(top)[0]);
    EXPECT_EQ(pud[1], GiB | PTE_LEAF_FLAGS);
    EXPECT_EQ(pud[2], 2 * GiB | PTE_LEAF_FLAGS);
    EXPECT_EQ(table(pud[0])[511], (GiB - PAGE_SIZE_2M) | PTE_LEAF_FLAGS);
    EXPECT_EQ(tables.taken(), 3u);
}

TEST_F(IdentMap, AVirtualOffsetMapsAddressesAboveTheirFrames) {
    host_pages tables;
    ident_map_request r = request_for(tables);
    // The range passed in is physical, and the place in the tables comes from address plus offset:
    // 0x200000 + 0x40000000 is looked up at 0x40200000 and holds frame 0x200000.
    r.virt_offset = 0x40000000;
    std::uint64_t top = tables.take();
    ASSERT_EQ(kernel_ident_mapping_init(&r, top, 0x200000, 0x400000), 0);
    EXPECT_EQ(leaf(top, 0x40200000), 0x200000 | PTE_LEAF_FLAGS);
    EXPECT_FALSE(leaf(top, 0x200000));
}

TEST_F(IdentMap, RunningOutOfTablesKeepsWhatWasBuilt) {
    host_pages tables;
    struct budget {
        host_pages* pages;
        int left;
    } b{&tables, 3};
    ident_map_request r{};
    r.alloc_table = [](void* context) -> std::uint64_t {
        auto* b = static_cast<budget*>(context);
        return b->left-- > 0 ? b->pages->take() : 0;
    };
    r.alloc_context = &b;
    r.leaf_flags = PTE_LEAF_FLAGS;
    std::uint64_t top = tables.take();
    ASSERT_EQ(kernel_ident_mapping_init(&r, top, 0, PAGE_SIZE_2M), 0);  // a PUD and the first PMD
    // One table is left. The first GiB completes the existing PMD, the second uses the last table,
    // and the third finds none, so the call fails with everything below 2 GiB mapped.
    EXPECT_EQ(kernel_ident_mapping_init(&r, top, 0, 3 * GiB), ERR_NO_MEMORY);
    EXPECT_TRUE(leaf(top, 0));
    EXPECT_TRUE(leaf(top, GiB - PAGE_SIZE_2M));
    EXPECT_TRUE(leaf(top, 2 * GiB - PAGE_SIZE_2M));
    EXPECT_FALSE(leaf(top, 2 * GiB));
}

TEST_F(IdentMap, ThePoolWarnsAtTheLowWaterMarkAndReportsExhaustion) {
    console_capture console;
    pgt_pool pool{addr_of(page_table_area), BOOT_PGT_SIZE, 0};
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(pool_alloc_table(&pool), addr_of(page_table_area) + i * PAGE_SIZE_4K);
    EXPECT_EQ(console.printed(), "");

    // The warning shows the offset before it moves: 28 * 0x1000 = 0x1c000 of 0x20000. The page is
    // still handed out.
    EXPECT_EQ(pool_alloc_table(&pool), addr_of(page_table_area) + 28 * PAGE_SIZE_4K);
    EXPECT_EQ(console.printed(),
              "pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n"
              "Need to raise BOOT_PGT_SIZE?\n"
              "pages->pgt_buf_offset: 0x000000000001c000\n"
              "pages->pgt_buf_size: 0x0000000000020000\n");
    console.clear();

    // The last three pages succeed. As the console was cleared, the exact match after them also
    // shows that the warning is not repeated.
    for (int i = 29; i < 32; ++i)
        EXPECT_NE(pool_alloc_table(&pool), 0u);
    EXPECT_EQ(pool_alloc_table(&pool), 0u);
    EXPECT_EQ(console.printed(),
              "out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n"
              "pages->pgt_buf_offset: 0x0000000000020000\n"
              "pages->pgt_buf_size: 0x0000000000020000\n");
}

// The road from a 64-bit loader: its tables are in CR3, so a fresh tree is built from the whole area.
class BootIdentMap : public IdentMap {
  protected:
    void SetUp() override {
        // The base SetUp wipes fake_cpu, so CR3 must be written after it. CR3 then points outside
        // page_table_area, which makes the set-up build a tree of its own.
        IdentMap::SetUp();
        fake_cpu.cr3 = loader_tables_.take() | 0x18;  // flag bits in CR3 are not part of the address
    }
    void set_cmdline(std::uint64_t address) {
        bp_.hdr.cmdline_addr_lo = static_cast<std::uint32_t>(address);
        bp_.cmdline_addr_hi = static_cast<std::uint32_t>(address >> 32);
    }

    host_pages loader_tables_;
    fake_phys_mem memory_;
};

TEST_F(BootIdentMap, BuildsAFreshTreeAndMakesItLive) {
    std::string line = "console=ttyS0";
    set_cmdline(addr_of(line.c_str()));
    build_boot_ident_map(&bp_);

    std::uint64_t area = addr_of(page_table_area);
    EXPECT_EQ(ident_map.pages.pgt_buf, area);
    EXPECT_EQ(ident_map.pages.pgt_buf_size, BOOT_PGT_SIZE);
    EXPECT_EQ(ident_map.top_level_table, area);
    EXPECT_EQ(fake_cpu.cr3, area);
    EXPECT_EQ(active_boot_params, &bp_);
    for (std::uint64_t a = addr_of(_head); a < addr_of(image_end); a += PAGE_SIZE_4K)
        ASSERT_TRUE(leaf(area, a)) << std::hex << a;
    EXPECT_TRUE(leaf(area, addr_of(&bp_)));
    EXPECT_TRUE(leaf(area, addr_of(&bp_) + sizeof(bp_) - 1));
    EXPECT_TRUE(leaf(area, addr_of(line.c_str()) + CMDLINE_MAP_SIZE - 1));
}

TEST_F(BootIdentMap, AMissingCommandLineMapsTheFirstTwoMegabytes) {
    build_boot_ident_map(&bp_);
    EXPECT_EQ(leaf(ident_map.top_level_table, 0), 0 | PTE_LEAF_FLAGS);
    EXPECT_FALSE(leaf(ident_map.top_level_table, PAGE_SIZE_2M));
}

TEST_F(BootIdentMap, MapsEverySetupDataNodeWithTheNewTreeAlreadyLive) {
    // A node of 0x1f0000 content bytes starting 0x20000 below a 2 MiB boundary, then a small one above 4 GiB.
    constexpr std::uint64_t first = 0x7fe0000, second = 0x140000000;
    memory_.back(first, 16);
    memory_.back(second, 16);
    // The node ends at 0x7fe0000 + 0x10 + 0x1f0000 = 0x81d0010, so it touches the regions at
    // 0x7e00000 and 0x8000000 and stops short of 0x8200000. Only the 16 header bytes are backed;
    // the length in them is what sizes the mapping.
    memory_.put(first, setup_data{second, 7, 0x1f0000});
    memory_.put(second, setup_data{0, 8, 0x10});
    bp_.hdr.setup_data_head = first;
    set_cmdline(addr_of(page_table_area));  // nothing of interest: already in the image range

    std::vector<std::uint64_t> cr3_at_node_reads;
    // Records which tree is in force when the first node is read. The node's page may be mapped
    // only by the new tree, so the new CR3 has to be loaded before the walk starts.
    memory_.on_access = [&](std::uint64_t a) {
        if (a >= first && a < first + 16)
            cr3_at_node_reads.push_back(fake_cpu.cr3);
    };
    build_boot_ident_map(&bp_);

    ASSERT_FALSE(cr3_at_node_reads.empty());
    for (std::uint64_t cr3 : cr3_at_node_reads)
        EXPECT_EQ(cr3, addr_of(page_table_area));
    EXPECT_TRUE(leaf(ident_map.top_level_table, 0x7e00000));
    EXPECT_TRUE(leaf(ident_map.top_level_table, 0x8000000));
    EXPECT_FALSE(leaf(ident_map.top_level_table, 0x8200000));
    EXPECT_FALSE(leaf(ident_map.top_level_table, 0x7c00000));
    EXPECT_TRUE(leaf(ident_map.top_level_table, second));
    EXPECT_FALSE(leaf(ident_map.top_level_table, second + PAGE_SIZE_2M));
}

TEST_F(BootIdentMap, AChainThatLoopsBackEndsTheWalk) {
    // a -> b -> c -> b: every node is mapped and the set-up comes to an end.
    constexpr std::uint64_t a = 0x10000000, b = 0x20000000, c = 0x30000000;
    for (std::uint64_t node : {a, b, c})
        memory_.back(node, 16);
    memory_.put(a, setup_data{b, 1, 0});
    memory_.put(b, setup_data{c, 1, 0});
    memory_.put(c, setup_data{b, 1, 0});
    bp_.hdr.setup_data_head = a;
    // The loop of b and c does not include the head, so comparing nodes with the head alone would
    // not stop it; a set-up that misses the loop hangs here.
    build_boot_ident_map(&bp_);
    for (std::uint64_t node : {a, b, c})
        EXPECT_TRUE(leaf(ident_map.top_level_table, node)) << std::hex << node;
}

TEST_F(BootIdentMap, ANodeThatPointsToItselfEndsTheWalk) {
    constexpr std::uint64_t a = 0x10000000;
    memory_.back(a, 16);
    memory_.put(a, setup_data{a, 1, 0});
    bp_.hdr.setup_data_head = a;
    build_boot_ident_map(&bp_);
    EXPECT_TRUE(leaf(ident_map.top_level_table, a));
}

// Addresses the identity map cannot hold: not canonical, or canonical only with the sign bit set, or beyond
// the 52 bits of a frame. Indexed by their low bits they would map low virtual memory onto a wrong frame.
struct unreachable_address {
    const char* name;
    int levels;
    std::uint64_t address;
};

// The lower half ends below bit 47 under four levels and below bit 56 under five.
// 0x0010000000001000 has bit 52 set, so it is canonical under five levels, but the frame field of
// an entry stops at bit 51. 0xffff800000001000 is canonical too, yet no frame has such a number.
const unreachable_address unreachable_addresses[] = {
    {"Bit47UnderFourLevels", 4, 0x0000800000001000},           {"HighBitsUnderFourLevels", 4, 0x1234000000001000},
    {"UpperHalfUnderFourLevels", 4, 0xffff800000001000},       {"Bit56UnderFiveLevels", 5, 0x0100000000001000},
    {"BeyondFrameBitsUnderFiveLevels", 5, 0x0010000000001000},
};

std::uint64_t pool_pages_used() { return ident_map.pages.pgt_buf_offset / PAGE_SIZE_4K; }

TEST_F(BootIdentMap, ASetupDataNodeBeyondReachEndsTheChainUnmappedAndSaysSo) {
    constexpr std::uint64_t first = 0x10000000;
    for (const auto& c : unreachable_addresses) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case, since the tree, pool and boot record of the last one
        // would blur the result. It also resets paging, so the level is set after it.
        SetUp();
        paging = paging_at_levels(c.levels);
        memory_.back(first, 16);
        memory_.back(c.address, 16);
        memory_.put(first, setup_data{c.address, 1, 0});
        memory_.put(c.address, setup_data{0, 1, 0x10});
        bp_.hdr.setup_data_head = first;
        set_cmdline(addr_of(page_table_area));
        bool node_read = false;
        // The unsigned difference wraps to a huge value for addresses below the node, so the
        // single compare holds only for its 16 header bytes.
        memory_.on_access = [&](std::uint64_t a) { node_read |= a - c.address < 16; };
        console_capture console;
        build_boot_ident_map(&bp_);

        EXPECT_TRUE(leaf(ident_map.top_level_table, first));
        EXPECT_FALSE(maps_elsewhere(ident_map.top_level_table, c.address));
        EXPECT_FALSE(node_read);
        char text[17];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(c.address));
        EXPECT_EQ(console.printed(), std::string("setup_data node at 0x") + text +
                                         " lies beyond the identity map's reach; the rest of the chain is not "
                                         "mapped\n");
    }
}

TEST_F(BootIdentMap, ANodeWhoseContentRunsBeyondReachIsNotMapped) {
    // The header is mappable, its content would cross the top of the canonical lower half.
    constexpr std::uint64_t node = 0x00007ffffffff000;
    memory_.back(node, 16);
    // 0x7ffffffff000 + 0x10 + 0x2000 = 0x800000001010, past the limit of 0x800000000000. The node
    // is refused as a whole, so even the 2 MiB around its header stays unmapped.
    memory_.put(node, setup_data{0, 1, 0x2000});
    bp_.hdr.setup_data_head = node;
    console_capture console;
    build_boot_ident_map(&bp_);
    EXPECT_FALSE(leaf(ident_map.top_level_table, node));
    EXPECT_NE(console.printed().find("lies beyond the identity map's reach"), std::string::npos);
}

TEST_F(BootIdentMap, ACommandLineBeyondReachIsNoLine) {
    for (const auto& c : unreachable_addresses) {
        SCOPED_TRACE(c.name);
        SetUp();
        paging = paging_at_levels(c.levels);
        set_cmdline(c.address);
        build_boot_ident_map(&bp_);
        EXPECT_EQ(boot_cmdline_address(), 0u);
        EXPECT_FALSE(maps_elsewhere(ident_map.top_level_table, c.address));
        EXPECT_EQ(leaf(ident_map.top_level_table, 0), 0 | PTE_LEAF_FLAGS);  // as with no line at all
    }
}

// The road from head32_start: its 4 GiB map is in force and stays; the pool is the rest of the area.
TEST_F(IdentMap, KeepsTheHead32MapAndPoolsTheRestOfTheArea) {
    build_head32_map();
    std::uint64_t area = addr_of(page_table_area);
    // CR3 equal to the area itself is what marks this road: the map found there is kept as the top
    // of the tree.
    fake_cpu.cr3 = area;
    std::vector<std::uint64_t> head_map(reinterpret_cast<std::uint64_t*>(page_table_area),
                                        reinterpret_cast<std::uint64_t*>(page_table_area) + HEAD32_MAP_SIZE / 8);
    // Left as they are, these nonzero bytes would look like occupied entries once the page became
    // a table.
    std::memset(page_table_area + HEAD32_MAP_SIZE, 0xee, PAGE_SIZE_4K);  // the pool is cleared before use
    build_boot_ident_map(&bp_);

    EXPECT_EQ(ident_map.top_level_table, area);
    EXPECT_EQ(ident_map.pages.pgt_buf, area + HEAD32_MAP_SIZE);
    EXPECT_EQ(ident_map.pages.pgt_buf_size, BOOT_PGT_SIZE - HEAD32_MAP_SIZE);
    std::uint64_t used = ident_map.pages.pgt_buf_offset;

    ident_map_range(0x3fe00000, 0x40200000);  // below 4 GiB: already there, takes nothing
    EXPECT_EQ(ident_map.pages.pgt_buf_offset, used);
    // Only entries that were set are compared; empty slots may since have been filled with
    // mappings above 4 GiB.
    for (std::size_t i = 0; i < head_map.size(); ++i)
        if (head_map[i] != 0) {
            ASSERT_EQ(reinterpret_cast<std::uint64_t*>(page_table_area)[i], head_map[i]) << i;
        }
}

TEST_F(IdentMap, KeepsTheHead32MapUnderAFiveLevelTop) {
    paging = paging_at_levels(5);
    build_head32_map();
    host_pages tables;
    std::uint64_t top = tables.take();
    // The processor reaches the head32 map through entry 0 of a separate top page, so the set-up
    // has to look one level down to recognise it.
    table(top)[0] = addr_of(page_table_area) | 0x67;
    fake_cpu.cr3 = top;
    build_boot_ident_map(&bp_);
    EXPECT_EQ(ident_map.top_level_table, top);
    EXPECT_EQ(ident_map.pages.pgt_buf, addr_of(page_table_area) + HEAD32_MAP_SIZE);
    EXPECT_TRUE(leaf(top, 0xfee00000));
}

class FaultHandler : public IdentMap {
  protected:
    void SetUp() override {
        IdentMap::SetUp();
        // The pool must be in place before the top-level table is drawn from it below. That draw
        // leaves the offset at one page, the starting point for tests that expect nothing to be
        // mapped.
        ident_map.pages = {addr_of(page_table_area), BOOT_PGT_SIZE, 0};
        ident_map.ident_request.alloc_table = [](void* c) { return pool_alloc_table(static_cast<pgt_pool*>(c)); };
        ident_map.ident_request.alloc_context = &ident_map.pages;
        ident_map.ident_request.leaf_flags = PTE_LEAF_FLAGS;
        ident_map.top_level_table = pool_alloc_table(&ident_map.pages);
        frame_ = {};
        // Reports give RIP relative to _head, so this prints as 0x1234 wherever the image is
        // loaded.
        frame_.rip = addr_of(_head) + 0x1234;
    }
    boot_exception_frame frame_;
    console_capture console_;
};

TEST_F(FaultHandler, MapsTheTwoMegabytesAroundTheAddress) {
    fake_cpu.cr2 = 0x3ffff123;
    boot_fault_handler(&frame_, 0x2);  // a write to a page that is not present
    EXPECT_EQ(leaf(ident_map.top_level_table, 0x3fe00000), 0x3fe00000 | PTE_LEAF_FLAGS);
    EXPECT_FALSE(leaf(ident_map.top_level_table, 0x40000000));
    EXPECT_FALSE(leaf(ident_map.top_level_table, 0x3fc00000));
    EXPECT_EQ(console_.printed(), "");
}

struct unexpected_fault {
    const char* name;
    std::uint64_t cr2;
    std::uint64_t error_code;
    // The address after rounding down to 2 MiB, as the report prints it: 0x3ffff123 appears as
    // 0x3fe00000.
    const char* reported_cr2;
};

void PrintTo(const unexpected_fault& c, std::ostream* os) { *os << c.name; }

// FaultHandler already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UnexpectedFault : public FaultHandler, public ::testing::WithParamInterface<unexpected_fault> {};

TEST_P(UnexpectedFault, IsReportedAndStops) {
    fake_cpu.cr2 = GetParam().cr2;
    // boot_halted is thrown in place of stopping the machine, which lets the test look at the
    // state left behind.
    EXPECT_THROW(boot_fault_handler(&frame_, GetParam().error_code), boot_halted);
    char code[17];
    std::snprintf(code, sizeof(code), "%016llx", static_cast<unsigned long long>(GetParam().error_code));
    EXPECT_EQ(console_.printed(), std::string("Unexpected page-fault:\nError Code: ") + code + "\nCR2: 0x" +
                                      GetParam().reported_cr2 +
                                      "\nRIP relative to _head: 0x0000000000001234\n"
                                      "\n\nStopping.\n\n\n -- System halted");
    // The one page in use is the top-level table taken in SetUp.
    EXPECT_EQ(ident_map.pages.pgt_buf_offset, PAGE_SIZE_4K);  // nothing was mapped
}

// The first three are refused for their error bits alone, as another test has the same address
// mapped. The last has no error bit: 0xffffffffffe00000 + 2 MiB wraps to 0, so the region has no
// end above its start.
INSTANTIATE_TEST_SUITE_P(Causes, UnexpectedFault,
                         ::testing::Values(unexpected_fault{"ProtectionFault", 0x3ffff123, 0x1, "000000003fe00000"},
                                           unexpected_fault{"UserAccess", 0x3ffff123, 0x4, "000000003fe00000"},
                                           unexpected_fault{"ReservedBit", 0x3ffff123, 0x8, "000000003fe00000"},
                                           unexpected_fault{"RegionWrapsPastTheTop", 0xfffffffffffff000, 0x0,
                                                            "ffffffffffe00000"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FaultHandler, AnAddressBeyondReachIsReportedAndNeverMapped) {
    for (const auto& c : unreachable_addresses) {
        SCOPED_TRACE(c.name);
        paging = paging_at_levels(c.levels);
        std::uint64_t used = pool_pages_used();
        fake_cpu.cr2 = c.address;
        console_.clear();
        EXPECT_THROW(boot_fault_handler(&frame_, 0x0), boot_halted);
        EXPECT_EQ(console_.printed().rfind("Unexpected page-fault:", 0), 0u);
        EXPECT_EQ(pool_pages_used(), used);
        EXPECT_FALSE(maps_elsewhere(ident_map.top_level_table, c.address));
    }
}

TEST_F(FaultHandler, AnExhaustedPoolEndsTheBoot) {
    // Offset equal to size means no page is left. The tree holds only an empty top table, so
    // mapping this address needs a new table at once and fails.
    ident_map.pages.pgt_buf_offset = ident_map.pages.pgt_buf_size;
    fake_cpu.cr2 = 0x7f0000000;
    EXPECT_THROW(boot_fault_handler(&frame_, 0), boot_halted);
    EXPECT_EQ(console_.printed(),
              "out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n"
              "pages->pgt_buf_offset: 0x0000000000020000\n"
              "pages->pgt_buf_size: 0x0000000000020000\n"
              "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

}  // namespace
