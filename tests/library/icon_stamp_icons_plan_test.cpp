// What a stamp writes, moves and deletes among a program's own icon resources, as a table of
// programs. Each row lists the program's groups in its resource directory's order (named groups
// first, then ids ascending) and its RT_ICON resources; the plan is shown as short texts:
// a group as "101" or "MAINICON", with "/1033" for its language where that matters, an image as
// "id/language", a move as "from/language>to".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"

namespace {

// One group resource as the plan sees it: a name, or null with a numeric id, its language, and the
// image ids its directory lists.
struct Group {
    const wchar_t *name;
    uint16_t id;
    uint16_t language;
    std::vector<uint16_t> images;
};

// The expected plan as text: the application group's name, then each list in the plan's order, in
// the formats the file's header describes.
struct Expected {
    std::string application;
    std::vector<std::string> write;
    std::vector<std::string> groupDelete;
    std::vector<std::string> follow;
    std::vector<std::string> move;
    std::vector<std::string> iconDelete;
};

// One table row: the program's groups and RT_ICON resources, the stamp's image count, and the plan
// expected for them.
struct PlanCase {
    const char *program;
    std::vector<Group> groups;
    std::vector<QelIconStampIcon> icons;
    int imageCount;
    Expected expected;
};

// The counter is 32-bit so a range ending at 65535 stops instead of wrapping forever; the same
// holds for the next two helpers.
std::vector<uint16_t> ids(uint16_t from, uint16_t to)
{
    std::vector<uint16_t> v;
    for (uint32_t i = from; i <= to; ++i) v.push_back(uint16_t(i));
    return v;
}

std::vector<QelIconStampIcon> icons(uint16_t from, uint16_t to, uint16_t language)
{
    std::vector<QelIconStampIcon> v;
    for (uint32_t i = from; i <= to; ++i) v.push_back({uint16_t(i), language});
    return v;
}

// Concatenation for building icon lists from several ranges, for example two languages, while
// keeping their order.
std::vector<QelIconStampIcon> operator+(std::vector<QelIconStampIcon> a, const std::vector<QelIconStampIcon> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> icon_texts(uint16_t from, uint16_t to, uint16_t language)
{
    std::vector<std::string> v;
    for (uint32_t i = from; i <= to; ++i) v.push_back(std::to_string(i) + "/" + std::to_string(language));
    return v;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each wchar_t is narrowed to a char, which only reads correctly for the ASCII names used in the
// table.
std::string name_text(const Group &g)
{
    if (!g.name) return std::to_string(g.id);
    std::string s;
    for (const wchar_t *p = g.name; *p; ++p) s += char(*p);
    return s;
}

std::string with_language(const Group &g)
{
    return name_text(g) + "/" + std::to_string(g.language);
}

// Holds one call's inputs and outputs; the buffers own the storage that the plan's pointers refer
// to, so the plan is valid only while this object lives.
struct Planned {
    int result = -1;
    const char *why = nullptr;
    QelIconStampPlan plan{};
    std::vector<unsigned char> replaced;
    std::vector<size_t> write, groupDelete, follow;
    std::vector<QelIconStampMove> move;
    std::vector<QelIconStampIcon> iconDelete;
};

// `records` is built in the same order as `groups`, so every index the plan returns can be looked
// up in `groups`; the caller keeps `records` alive beyond the call.
void run_plan(const std::vector<Group> &groups, const std::vector<QelIconStampIcon> &iconList, int imageCount,
              std::vector<QelIconStampGroup> &records, Planned &out)
{
    records.clear();
    // An empty image list is passed as a null pointer with a zero count.
    for (const Group &g : groups)
        records.push_back({g.name, g.id, g.language, g.images.empty() ? nullptr : g.images.data(), g.images.size()});
    // Exactly the room the header asks for, so a write past it is a heap overflow under ASan.
    out.replaced.assign(groups.size(), 0xEE);
    // The group lists get one slot per group and the move and delete lists one per icon, the most
    // each can hold.
    out.write.assign(groups.size(), 0);
    out.groupDelete.assign(groups.size(), 0);
    out.follow.assign(groups.size(), 0);
    out.move.assign(iconList.size(), QelIconStampMove{});
    out.iconDelete.assign(iconList.size(), QelIconStampIcon{});
    out.plan.replaced = out.replaced.data();
    out.plan.write = out.write.data();
    out.plan.groupDelete = out.groupDelete.data();
    out.plan.follow = out.follow.data();
    out.plan.move = out.move.data();
    out.plan.iconDelete = out.iconDelete.data();
    // Empty inputs are passed as null pointers, as the refusal test below shows that a null list
    // is accepted when its count is 0.
    out.result = qel_icon_stamp_plan(records.empty() ? nullptr : records.data(), records.size(),
                                     iconList.empty() ? nullptr : iconList.data(), iconList.size(), imageCount,
                                     &out.plan, &out.why);
}

std::vector<PlanCase> plan_cases()
{
    const wchar_t *mainIcon = L"MAINICON";
    const wchar_t *document = L"DOCUMENT";
    std::vector<PlanCase> cases;

    // With no group at all there is no application icon (empty text) and nothing to do.
    cases.push_back({"no icon", {}, {}, 3, {"", {}, {}, {}, {}, {}}});

    // A neutral group 1 is overwritten by the stamp itself, so nothing is written, deleted or
    // moved.
    cases.push_back({"group 1 only, neutral: overwritten in place", {{nullptr, 1, 0, {1, 2}}}, icons(1, 2, 0), 2,
                     {"1", {}, {}, {}, {}, {}}});

    // The group is in 1033 rather than neutral, so its group and all three images are deleted
    // instead of overwritten, even though the stamp has only one image.
    cases.push_back({"group 1 only, in 1033 over more images than the stamp",
                     {{nullptr, 1, 1033, {1, 2, 3}}},
                     icons(1, 3, 1033),
                     1,
                     {"1", {}, {"1/1033"}, {}, {}, icon_texts(1, 3, 1033)}});

    cases.push_back({"group 101 over images 1..7 in 1033 (a resource compiler's defaults)",
                     {{nullptr, 101, 1033, ids(1, 7)}},
                     icons(1, 7, 1033),
                     3,
                     {"101", {"101"}, {"101/1033"}, {}, {}, icon_texts(1, 7, 1033)}});

    cases.push_back({"a named group: the shell's pick, so it takes the new group too",
                     {{mainIcon, 0, 1033, {1, 2}}},
                     icons(1, 2, 1033),
                     1,
                     {"MAINICON", {"MAINICON"}, {"MAINICON/1033"}, {}, {}, icon_texts(1, 2, 1033)}});

    // The named group wins over group 5; image 3 falls within the stamp's 1..4, so it moves to 5,
    // and group 5 is rewritten to follow it.
    cases.push_back({"a named group and a numbered one: the named one is the application icon, the other's "
                     "image in 1..n moves and its group follows",
                     {{mainIcon, 0, 1033, {1, 2}}, {nullptr, 5, 1033, {3}}},
                     icons(1, 3, 1033),
                     4,
                     {"MAINICON", {"MAINICON"}, {"MAINICON/1033"}, {"5/1033"}, {"3/1033>5"}, icon_texts(1, 3, 1033)}});

    // Both languages of group 101 are deleted, and each group's own images are deleted in their
    // own language.
    cases.push_back({"the application icon in two languages: both replaced, each language's images gone",
                     {{nullptr, 101, 1031, {3, 4}}, {nullptr, 101, 1033, {1, 2}}},
                     icons(1, 2, 1033) + icons(3, 4, 1031),
                     2,
                     {"101", {"101"}, {"101/1031", "101/1033"}, {}, {}, icon_texts(1, 2, 1033) + icon_texts(3, 4, 1031)}});

    // Group 102's images 8 and 9 lie above the stamp's 1..3, so they and the group stay untouched.
    cases.push_back({"a document icon with its own images above the stamp's: kept as it is",
                     {{nullptr, 101, 1033, ids(1, 7)}, {nullptr, 102, 1033, {8, 9}}},
                     icons(1, 9, 1033),
                     3,
                     {"101", {"101"}, {"101/1033"}, {}, {}, icon_texts(1, 7, 1033)}});

    // The 32 new images take ids 1..32, so 8 and 9 move to 33 and 34, past both the new ids and
    // the highest id in use (9).
    cases.push_back({"a document icon whose images the 32 new ones cover: they move above every id in use",
                     {{nullptr, 101, 1033, ids(1, 7)}, {nullptr, 102, 1033, {8, 9}}},
                     icons(1, 9, 1033),
                     32,
                     {"101", {"101"}, {"101/1033"}, {"102/1033"}, {"8/1033>33", "9/1033>34"}, icon_texts(1, 9, 1033)}});

    cases.push_back({"a named document icon after the application's named group",
                     {{L"APP", 0, 1033, {1}}, {document, 0, 1033, {2}}},
                     icons(1, 2, 1033),
                     2,
                     {"APP", {"APP"}, {"APP/1033"}, {"DOCUMENT/1033"}, {"2/1033>3"}, icon_texts(1, 2, 1033)}});

    // 2/0 moves to 3 but is not deleted, because the stamp's neutral image 2 takes its place.
    cases.push_back({"a document icon in neutral language: moved, and its old place is the new image's",
                     {{nullptr, 101, 0, {1}}, {nullptr, 102, 0, {2}}},
                     icons(1, 2, 0),
                     2,
                     {"101", {"101"}, {}, {"102/0"}, {"2/0>3"}, {}}});

    // Image 2 exists in 1033 and 1031; both copies get the same new id 3, and both old ids are
    // deleted.
    cases.push_back({"an image in two languages that a kept group refers to moves to one new id",
                     {{nullptr, 101, 1033, {1}}, {nullptr, 102, 1033, {2}}},
                     icons(1, 2, 1033) + icons(2, 2, 1031),
                     2,
                     {"101", {"101"}, {"101/1033"}, {"102/1033"}, {"2/1033>3", "2/1031>3"},
                      {"1/1033", "2/1033", "2/1031"}}});

    // With a one-image stamp only image 1 goes; image 2, which group 102 also lists, is neither
    // deleted nor moved.
    cases.push_back({"an image a kept group shares with the application icon stays",
                     {{nullptr, 101, 1033, {1, 2}}, {nullptr, 102, 1033, {2, 3}}},
                     icons(1, 3, 1033),
                     1,
                     {"101", {"101"}, {"101/1033"}, {}, {}, {"1/1033"}}});

    cases.push_back({"the first stamp of a program whose icon is group 101",
                     {{nullptr, 101, 1033, ids(1, 7)}},
                     icons(1, 7, 1033),
                     3,
                     {"101", {"101"}, {"101/1033"}, {}, {}, icon_texts(1, 7, 1033)}});

    // Group 1 is the application icon here and 101 is rewritten to match it; with two new images
    // only the earlier stamp's third image goes.
    cases.push_back({"stamped again: group 101 holds the earlier stamp like group 1 and follows the new one",
                     {{nullptr, 1, 0, {1, 2, 3}}, {nullptr, 101, 0, {1, 2, 3}}},
                     icons(1, 3, 0),
                     2,
                     {"1", {"101"}, {}, {}, {}, {"3/0"}}});

    cases.push_back({"stamped again, a named icon: the name and group 1 both take the new group",
                     {{mainIcon, 0, 0, {1, 2}}, {nullptr, 1, 0, {2, 1}}},
                     icons(1, 2, 0),
                     1,
                     {"MAINICON", {"MAINICON"}, {}, {}, {}, {"2/0"}}});

    // With a one-image stamp the new image 1 overwrites the old one, and ids 2..32 are deleted.
    cases.push_back({"an earlier stamp of 32 images re-stamped with 1: the 31 others go",
                     {{nullptr, 1, 0, ids(1, 32)}, {nullptr, 101, 0, ids(1, 32)}},
                     icons(1, 32, 0),
                     1,
                     {"1", {"101"}, {}, {}, {}, icon_texts(2, 32, 0)}});

    // Group 1 in 1033 is deleted along with the named application group, since the stamp writes
    // its own group 1.
    cases.push_back({"a program's own group 1 that is not its application icon is lost to the stamp",
                     {{mainIcon, 0, 1033, {1}}, {nullptr, 1, 1033, {2}}},
                     icons(1, 2, 1033),
                     1,
                     {"MAINICON", {"MAINICON"}, {"MAINICON/1033", "1/1033"}, {}, {}, icon_texts(1, 2, 1033)}});

    // Ungrouped icons: 1 and 2 in 1033 are deleted, neutral 3 is overwritten, and 50 lies above n
    // = 3, so it stays.
    cases.push_back({"images without a group: kept above n, other languages of 1..n gone, neutral ones overwritten",
                     {{nullptr, 101, 1033, {1}}},
                     icons(1, 1, 1033) + icons(2, 2, 1033) + icons(3, 3, 0) + icons(50, 50, 1033),
                     3,
                     {"101", {"101"}, {"101/1033"}, {}, {}, {"1/1033", "2/1033"}}});

    // The moved image gets 41 rather than 3, because group 102 names id 40 even though no icon 40
    // exists.
    cases.push_back({"a kept group naming a missing id: the moved image goes above it",
                     {{nullptr, 101, 0, {1}}, {nullptr, 102, 0, {2, 40}}},
                     icons(1, 2, 0),
                     2,
                     {"101", {"101"}, {}, {"102/0"}, {"2/0>41"}, {}}});

    return cases;
}

// Turns an index list from the plan into texts, with or without "/language", looked up in the
// table's own groups.
std::vector<std::string> group_texts(const std::vector<Group> &groups, const size_t *index, size_t count, bool language)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < count; ++i) v.push_back(language ? with_language(groups[index[i]]) : name_text(groups[index[i]]));
    return v;
}

TEST(IconPlan, TableOfPrograms)
{
    for (const PlanCase &c : plan_cases()) {
        SCOPED_TRACE(c.program);
        std::vector<QelIconStampGroup> records;
        Planned p;
        run_plan(c.groups, c.icons, c.imageCount, records, p);
        ASSERT_EQ(p.result, 0) << (p.why ? p.why : "");
        const QelIconStampPlan &plan = p.plan;
        // NO_GROUP means no application icon and compares as the empty text.
        EXPECT_EQ(plan.application == QEL_ICON_STAMP_NO_GROUP ? std::string() : name_text(c.groups[plan.application]),
                  c.expected.application);
        EXPECT_EQ(group_texts(c.groups, plan.write, plan.writeCount, false), c.expected.write);
        EXPECT_EQ(group_texts(c.groups, plan.groupDelete, plan.groupDeleteCount, true), c.expected.groupDelete);
        EXPECT_EQ(group_texts(c.groups, plan.follow, plan.followCount, true), c.expected.follow);
        std::vector<std::string> moves, deletes;
        for (size_t i = 0; i < plan.moveCount; ++i)
            moves.push_back(std::to_string(plan.move[i].from) + "/" + std::to_string(plan.move[i].language) + ">" +
                            std::to_string(plan.move[i].to));
        for (size_t i = 0; i < plan.iconDeleteCount; ++i)
            deletes.push_back(std::to_string(plan.iconDelete[i].id) + "/" + std::to_string(plan.iconDelete[i].language));
        EXPECT_EQ(moves, c.expected.move);
        EXPECT_EQ(deletes, c.expected.iconDelete);
        // Every language of a written or deleted name is marked replaced, and nothing else is.
        for (size_t g = 0; g < c.groups.size(); ++g) {
            // A group counts as named when its text appears in the expected write list, which
            // covers every language of that name.
            bool named = false;
            for (const std::string &w : c.expected.write) named = named || w == name_text(c.groups[g]);
            // An unnumbered-name group with id 1 is always expected as replaced, since the stamp
            // writes its own group 1.
            const bool expectReplaced = named || (!c.groups[g].name && c.groups[g].id == 1);
            EXPECT_EQ(p.replaced[g], expectReplaced ? 1 : 0) << with_language(c.groups[g]);
        }
    }
}

// Each refusal must return -1 with its reason and leave every count at 0 and no application group.
TEST(IconPlan, RefusalsLeaveEmptyCounts)
{
    struct Refusal {
        const char *fault;
        std::vector<Group> groups;
        std::vector<QelIconStampIcon> icons;
        int imageCount;
        const char *reason;
    };
    // The moved image 2 would need an id above 65535, the highest one in use, and a 16-bit id has
    // none left.
    const std::vector<Refusal> refusals = {
        {"no images", {}, {}, 0, "the stamp's image count is not 1 to 32"},
        {"33 images", {}, {}, 33, "the stamp's image count is not 1 to 32"},
        {"no id left above the program's highest",
         {{nullptr, 101, 0, {1}}, {nullptr, 102, 0, {2}}},
         icons(1, 2, 0) + icons(65535, 65535, 0),
         2,
         "no free icon id above the program's own"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.fault);
        std::vector<QelIconStampGroup> records;
        Planned p;
        run_plan(r.groups, r.icons, r.imageCount, records, p);
        EXPECT_EQ(p.result, -1);
        EXPECT_STREQ(p.why, r.reason);
        EXPECT_EQ(p.plan.writeCount + p.plan.groupDeleteCount + p.plan.followCount + p.plan.moveCount +
                      p.plan.iconDeleteCount,
                  0u);
        EXPECT_EQ(p.plan.application, QEL_ICON_STAMP_NO_GROUP);
    }

    // The highest free id itself is still taken.
    std::vector<QelIconStampGroup> records;
    Planned edge;
    // With 65534 as the highest id in use, 65535 is still free and is used for the move.
    run_plan({{nullptr, 101, 0, {1}}, {nullptr, 102, 0, {2}}}, icons(1, 2, 0) + icons(65534, 65534, 0), 2, records, edge);
    ASSERT_EQ(edge.result, 0);
    ASSERT_EQ(edge.plan.moveCount, 1u);
    EXPECT_EQ(edge.plan.move[0].to, 65535);

    const char *why = nullptr;
    EXPECT_EQ(qel_icon_stamp_plan(nullptr, 0, nullptr, 0, 1, nullptr, &why), -1);
    EXPECT_STREQ(why, "no plan");
    // A zeroed plan has null list pointers, so a call that has a group to record is refused for
    // lack of room.
    QelIconStampPlan noRoom{};
    const uint16_t one = 1;
    const QelIconStampGroup group = {nullptr, 1, 0, &one, 1};
    EXPECT_EQ(qel_icon_stamp_plan(&group, 1, nullptr, 0, 1, &noRoom, &why), -1);
    EXPECT_STREQ(why, "the plan has no room for its lists");
    // A null group list with a count of 1 is refused before the plan's room is looked at, since
    // noRoom is the same plan as before.
    EXPECT_EQ(qel_icon_stamp_plan(nullptr, 1, nullptr, 0, 1, &noRoom, &why), -1);
    EXPECT_STREQ(why, "a group or icon list is missing");
}

// A group resource directory: a 6-byte header and then 14-byte entries whose last two bytes hold
// the id in little-endian order; every other byte, and any `extra` bytes, are 0x5A, so a write
// outside the id fields would show.
std::vector<uint8_t> group_directory(const std::vector<uint16_t> &entryIds, size_t extra = 0)
{
    std::vector<uint8_t> g(6 + 14 * entryIds.size() + extra, 0x5A);
    // The header carries reserved 0 and type 1, and the entry count in little-endian order.
    g[0] = 0, g[1] = 0, g[2] = 1, g[3] = 0;
    g[4] = uint8_t(entryIds.size()), g[5] = uint8_t(entryIds.size() >> 8);
    for (size_t i = 0; i < entryIds.size(); ++i) {
        g[6 + 14 * i + 12] = uint8_t(entryIds[i]);
        g[6 + 14 * i + 13] = uint8_t(entryIds[i] >> 8);
    }
    return g;
}

// Three entries take 6 + 3 * 14 = 48 bytes; the id 300 checks that both bytes of each id are read.
TEST(IconPlan, GroupDirectoryIdsAreReadOnlyInsideTheBytes)
{
    uint16_t out[4] = {};
    size_t count = 99;
    std::vector<uint8_t> g = group_directory({7, 300, 2});
    ASSERT_EQ(qel_icon_stamp_group_ids(g.data(), g.size(), out, 4, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 3), (std::vector<uint16_t>{7, 300, 2}));

    // A directory that ends exactly after its last entry is whole; one byte less is not.
    EXPECT_EQ(qel_icon_stamp_group_ids(g.data(), g.size() - 1, out, 4, &count), -1);
    // A refusal for short bytes sets the count to 0.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qel_icon_stamp_group_ids(g.data(), 5, out, 4, &count), -1);
    EXPECT_EQ(qel_icon_stamp_group_ids(nullptr, 0, out, 4, &count), -1);
    // Too little room: refused, with the entry count for the caller.
    EXPECT_EQ(qel_icon_stamp_group_ids(g.data(), g.size(), out, 2, &count), -1);
    EXPECT_EQ(count, 3u);
    // An empty directory succeeds with a null output and no room, and reports a count of 0.
    std::vector<uint8_t> empty = group_directory({});
    EXPECT_EQ(qel_icon_stamp_group_ids(empty.data(), empty.size(), nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
}

// A group directory carries no language, so both moves from 2 (1033 and 1031) act alike; every 2
// becomes 40, 5 becomes 41, 1 stays, and the 0x5A filler and the 3 extra bytes stay as they were.
TEST(IconPlan, GroupFollowsMovedImagesAndNothingElse)
{
    const QelIconStampMove moves[] = {{2, 40, 1033}, {2, 40, 1031}, {5, 41, 1033}};
    std::vector<uint8_t> g = group_directory({1, 2, 5, 2}, 3);
    std::vector<uint8_t> expected = group_directory({1, 40, 41, 40}, 3);
    ASSERT_EQ(qel_icon_stamp_group_follow(g.data(), g.size(), moves, 3), 0);
    EXPECT_EQ(g, expected);

    // One byte short of whole: the call is refused and leaves the bytes unchanged, even the ids it
    // could have reached.
    std::vector<uint8_t> cut = group_directory({2, 2});
    cut.pop_back();
    const std::vector<uint8_t> before = cut;
    EXPECT_EQ(qel_icon_stamp_group_follow(cut.data(), cut.size(), moves, 3), -1);
    EXPECT_EQ(cut, before);
}

}  // namespace
