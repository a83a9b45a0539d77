/*
 * Checks the calls that edit an identity map already in place: splitting a 2 MiB leaf into 4 KiB
 * pages, clearing one page's present bit and freeing the whole tree. The tests run under four and
 * five paging levels on a fixture that maps one region of host memory through tables from a
 * recording page source. The globals ident_map and paging carry the state between fixture and
 * calls, so paging is set before the first mapping. Results are read straight from the tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "arch/x86/boot/compressed/ident_map.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "tests/support/fake_processor.h"
#include "tests/support/paging_levels.h"

namespace {

std::uint64_t* table(std::uint64_t entry) { return static_cast<std::uint64_t*>(phys_ptr(entry & PTE_ADDRESS_MASK)); }

// Host pages for tables; tracks which are handed out and which come back, and in what order.
class table_pages {
  public:
    // Pages are freed here and not in give_back, so a returned table's address cannot be handed
    // out again while a test still compares addresses.
    ~table_pages() {
        for (auto p : all_)
            std::free(reinterpret_cast<void*>(p));
    }
    // Returns 0 once the budget is spent, which the mapping code takes as being out of memory.
    std::uint64_t take() {
        if (left_ == 0)
            return 0;
        --left_;
        void* p = std::aligned_alloc(4096, 4096);
        std::memset(p, 0, 4096);
        all_.push_back(reinterpret_cast<std::uint64_t>(p));
        return all_.back();
    }
    void give_back(std::uint64_t t) { returned_.push_back(t); }
    void limit(int n) { left_ = n; }

    const std::vector<std::uint64_t>& all() const { return all_; }
    const std::vector<std::uint64_t>& returned() const { return returned_; }

  private:
    std::vector<std::uint64_t> all_, returned_;
    int left_ = 1000;
};

class IdentMapEdit : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        fake_cpu = {};
        paging = paging_at_levels(GetParam());
        ident_map = {};
        ident_map.ident_request.alloc_table = [](void* c) { return static_cast<table_pages*>(c)->take(); };
        ident_map.ident_request.free_table = [](std::uint64_t t, void* c) {
            static_cast<table_pages*>(c)->give_back(t);
        };
        ident_map.ident_request.alloc_context = &tables_;
        ident_map.ident_request.leaf_flags = PTE_LEAF_FLAGS;
        ident_map.top_level_table = tables_.take();
        // A 2 MiB region of host memory, so that the address can be read as the routines read it.
        region_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(PAGE_SIZE_2M, PAGE_SIZE_2M)));
        base_ = reinterpret_cast<std::uint64_t>(region_.get());
        ASSERT_EQ(
            kernel_ident_mapping_init(&ident_map.ident_request, ident_map.top_level_table, base_, base_ + PAGE_SIZE_2M),
            0);
    }
    void TearDown() override { paging = {}; }

    // Walks the live tables to the PMD entry for base_ and returns a reference into the table, so
    // each call sees the current value. The levels above must be present, as nothing is checked on
    // the way.
    std::uint64_t& pmd_entry() const {
        std::uint64_t* t = table(ident_map.top_level_table);
        if (paging.pgtable_l5_enabled)
            t = table(t[(base_ >> 48) & 511]);
        std::uint64_t* pud = table(t[(base_ >> 39) & 511]);
        return table(pud[(base_ >> 30) & 511])[(base_ >> 21) & 511];
    }

    struct release {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    table_pages tables_;
    std::unique_ptr<std::uint8_t, release> region_;
    std::uint64_t base_ = 0;
};

TEST_P(IdentMapEdit, UnmappingOnePageSplitsTheLeafAroundIt) {
    ASSERT_EQ(pmd_entry(), base_ | PTE_LEAF_FLAGS);
    ASSERT_EQ(ident_unmap_page(base_ + 0x3123), 0);

    std::uint64_t entry = pmd_entry();
    EXPECT_EQ(entry & ~PTE_ADDRESS_MASK, PTE_TABLE_FLAGS);
    std::uint64_t* pages_4k = table(entry);
    // Byte 0x3123 lies in page 3 (0x3123 >> 12), so only entry 3 loses its present bit and holds
    // 0x162; the other 511 still map the frames the leaf covered.
    for (int i = 0; i < 512; ++i) {
        std::uint64_t expected = (base_ + i * 0x1000) | 0x163;
        ASSERT_EQ(pages_4k[i], i == 3 ? expected & ~PTE_PRESENT : expected) << i;
    }
    // One call that has to split as well as unmap writes the unchanged top-level table to CR3
    // twice.
    EXPECT_EQ(fake_cpu.cr3_writes, (std::vector<std::uint64_t>{ident_map.top_level_table, ident_map.top_level_table}));
}

TEST_P(IdentMapEdit, ASplitRegionIsNotSplitAgain) {
    ASSERT_EQ(ident_split_page(base_), 0);
    std::size_t taken = tables_.all().size();
    std::uint64_t entry = pmd_entry();
    // 0x1ff000 is the last page of the region, entry 511 of the table the split has already made.
    ASSERT_EQ(ident_unmap_page(base_ + 0x1ff000), 0);
    EXPECT_EQ(tables_.all().size(), taken);
    EXPECT_EQ(pmd_entry(), entry);
    EXPECT_EQ(table(entry)[511], (base_ + 0x1ff000) | 0x162);
    EXPECT_EQ(table(entry)[0], base_ | 0x163);
}

TEST_P(IdentMapEdit, NoTableForTheSplitLeavesTheLeaf) {
    tables_.limit(0);
    EXPECT_EQ(ident_unmap_page(base_), ERR_NO_MEMORY);
    EXPECT_EQ(pmd_entry(), base_ | PTE_LEAF_FLAGS);
}

TEST_P(IdentMapEdit, FreeingGivesEveryTableBackChildrenFirst) {
    ASSERT_EQ(ident_split_page(base_), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map.ident_request, ident_map.top_level_table, 0x40000000, 0x40400000),
              0);
    // Parent of every table, read from the tree before it is freed.
    std::map<std::uint64_t, std::uint64_t> parent;
    std::function<void(std::uint64_t, int)> note = [&](std::uint64_t t, int depth) {
        if (depth == 0)
            return;
        for (int i = 0; i < 512; ++i) {
            std::uint64_t e = table(t)[i];
            if ((e & PTE_PRESENT) && !(e & PTE_LARGE)) {
                parent[e & PTE_ADDRESS_MASK] = t;
                note(e & PTE_ADDRESS_MASK, depth - 1);
            }
        }
    };
    // Starts at levels minus one, so the recursion stops at the 4 KiB tables: their entries, such
    // as 0x163, are present without the large bit and would otherwise be taken for tables.
    note(ident_map.top_level_table, GetParam() - 1);

    ident_map_free(&ident_map.ident_request, ident_map.top_level_table);
    const auto& returned = tables_.returned();
    EXPECT_EQ(std::set<std::uint64_t>(returned.begin(), returned.end()),
              std::set<std::uint64_t>(tables_.all().begin(), tables_.all().end()));
    // With the sets equal, equal sizes mean that no table was returned twice.
    EXPECT_EQ(returned.size(), tables_.all().size());
    EXPECT_EQ(returned.back(), ident_map.top_level_table);
    std::map<std::uint64_t, std::size_t> when;
    for (std::size_t i = 0; i < returned.size(); ++i)
        when[returned[i]] = i;
    for (auto [child, up] : parent)
        EXPECT_LT(when[child], when[up]);
}

INSTANTIATE_TEST_SUITE_P(Levels, IdentMapEdit, ::testing::Values(4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "Levels"; });

}  // namespace
