// The shared setup_data walk on chains given as address -> chain_next links: where each kind of chain ends,
// which nodes are visited, and that no node is read that the walk did not first check against the bound.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "arch/x86/boot/compressed/shared/setup_data_walk.h"

namespace {

constexpr u64 BOUND = 0x10000;
constexpr u64 HEADER = sizeof(setup_data);

struct walk_case {
    const char* name;
    u64 head;
    std::map<u64, u64> links;
    u64 stop_at;  // the visit returns false on this node (0: never)
    chain_end end;
    u64 node;
    std::vector<u64> visits;
};

TEST(SetupDataWalk, EndsEachKindOfChainWhereItShould) {
    const walk_case cases[] = {
        {"empty chain", 0, {}, 0, chain_end::finished, 0, {}},
        {"one node", 0x1000, {{0x1000, 0}}, 0, chain_end::finished, 0x1000, {0x1000}},
        {"three nodes",
         0x1000,
         {{0x1000, 0x3000}, {0x3000, 0x2000}, {0x2000, 0}},
         0,
         chain_end::finished,
         0x2000,
         {0x1000, 0x3000, 0x2000}},
        {"node linked to itself", 0x1000, {{0x1000, 0x1000}}, 0, chain_end::looped, 0x1000, {0x1000, 0x1000}},
        {"tail leading back into the chain",
         0x1000,
         {{0x1000, 0x2000}, {0x2000, 0x3000}, {0x3000, 0x2000}},
         0,
         chain_end::looped,
         0x3000,
         {0x1000, 0x2000, 0x3000}},
        {"visit stops on the second node",
         0x1000,
         {{0x1000, 0x2000}, {0x2000, 0x3000}, {0x3000, 0}},
         0x2000,
         chain_end::stopped,
         0x2000,
         {0x1000, 0x2000}},
        {"head past the bound", BOUND + 0x1000, {}, 0, chain_end::out_of_reach, BOUND + 0x1000, {}},
        {"chain running past the bound",
         0x1000,
         {{0x1000, 0x2000}, {0x2000, ~u64{0} - 4}},
         0,
         chain_end::out_of_reach,
         ~u64{0} - 4,
         {0x1000, 0x2000}},
        {"header ending at the bound",
         0x1000,
         {{0x1000, BOUND - HEADER}},
         0,
         chain_end::out_of_reach,
         BOUND - HEADER,
         {0x1000}},
        {"header ending just below the bound",
         BOUND - HEADER - 1,
         {{BOUND - HEADER - 1, 0}},
         0,
         chain_end::finished,
         BOUND - HEADER - 1,
         {BOUND - HEADER - 1}},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u64> visits;
        std::vector<u64> reads;
        const chain_walk walk = walk_setup_data(
            c.head, BOUND,
            [&](u64 node) {
                reads.push_back(node);
                return c.links.at(node);
            },
            [&](u64 node) {
                visits.push_back(node);
                return node != c.stop_at;
            });
        EXPECT_EQ(walk.end, c.end);
        EXPECT_EQ(walk.node, c.node);
        EXPECT_EQ(visits, c.visits);
        // A link is read only after its node was visited and the visit let the walk go on.
        for (u64 read : reads) {
            EXPECT_NE(read, c.stop_at);
            EXPECT_LT(read, BOUND - HEADER);
        }
    }
}

TEST(SetupDataWalk, LongLoopEndsAfterFewerThanFourRounds) {
    // A 10-node lead-in into a ring of 1000 nodes, 16 bytes apart.
    std::map<u64, u64> links;
    constexpr u64 LEAD = 10, RING = 1000, FIRST = 0x100;
    for (u64 i = 0; i < LEAD + RING; ++i)
        links[FIRST + HEADER * i] = i + 1 < LEAD + RING ? FIRST + HEADER * (i + 1) : FIRST + HEADER * LEAD;
    u64 visits = 0;
    const chain_walk walk = walk_setup_data(
        FIRST, BOUND, [&](u64 node) { return links.at(node); },
        [&](u64) {
            ++visits;
            return true;
        });
    EXPECT_EQ(walk.end, chain_end::looped);
    EXPECT_GE(visits, LEAD + RING);
    EXPECT_LT(visits, LEAD + 4 * RING);
}

}  // namespace
