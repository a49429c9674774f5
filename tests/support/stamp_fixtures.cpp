/*
 * Builds the stamp fixtures: small programs from the PE builder whose resource section is written
 * byte by byte from a Tree, so that tables can be unsorted, miscounted, duplicated or lead to the
 * wrong kind of node. lay_out turns a Tree into section bytes and records where each leaf's data
 * entry and data lie. program puts those bytes into the builder's .rsrc section, lets a fixture's
 * change edit the laid-out bytes or the image, and builds the file. stamp_fixtures then pairs each
 * program with the answers expected from the library and from the loader.
 */
#include "stamp_fixtures.h"

#include "pe_builder.h"

namespace qel_test {

// Marker answers for the loader column; the angle brackets keep them apart from every stamp text
// the fixtures hold.
const char kLoaderNone[] = "<none>";
const char kLoaderPastImage[] = "<past the image>";

namespace {

// A resource tree written exactly as described, in the order given, sorted or not: an entry leads
// to a table (`table` >= 0) or to a leaf's data entry. `named` is the table's count of named
// entries as written (-1: the entries that have a name).
struct TreeEntry {
    std::u16string name;  // empty: the integer `id`, written as the whole 32-bit field
    uint32_t id;
    // Index into Tree::tables of the table this entry leads to, or -1 when it leads to a leaf.
    int table;
    // Index into Tree::leaves, read only when `table` is -1.
    int leaf;
};

struct TreeTable {
    std::vector<TreeEntry> entries;
    int named = -1;
};

struct Tree {
    std::vector<TreeTable> tables;  // the first is the root
    std::vector<std::string> leaves;
};

TreeEntry to_table(uint32_t id, int table) { return {u"", id, table, -1}; }
TreeEntry to_table(const std::u16string &name, int table) { return {name, 0, table, -1}; }
TreeEntry to_leaf(uint32_t id, int leaf) { return {u"", id, -1, leaf}; }

// Every data entry gives its data as this RVA plus the data's offset in the section, so those
// entries point into the section only when .rsrc starts here.
const uint32_t kRsrcRva = 0x4000;

struct LaidOut {
    std::vector<uint8_t> bytes;
    std::vector<size_t> dataEntry;  // per leaf, its data entry's offset in the section
    std::vector<size_t> data;       // per leaf, its data's offset in the section
};

// Tables, then data entries, then names, then data (8-byte aligned).
LaidOut lay_out(const Tree &tree)
{
    LaidOut out;
    std::vector<size_t> tableAt;
    // First pass, offsets only: each table is a 16-byte header plus 8 bytes per entry, placed in
    // order.
    size_t at = 0;
    for (const TreeTable &t : tree.tables) {
        tableAt.push_back(at);
        at += 16 + 8 * t.entries.size();
    }
    // One 16-byte data entry per leaf, in leaf order, right after the last table.
    const size_t entriesAt = at;
    at += 16 * tree.leaves.size();
    // nameAt holds one offset per entry, ids included, so that nameAt[t][k] lines up with
    // entries[k]; an id entry takes no room.
    std::vector<std::vector<size_t>> nameAt(tree.tables.size());
    for (size_t t = 0; t < tree.tables.size(); ++t)
        for (const TreeEntry &e : tree.tables[t].entries) {
            nameAt[t].push_back(at);
            // A name is a 16-bit count and then its UTF-16 units with no terminator, so 14 letters
            // take 30 bytes.
            if (!e.name.empty()) at += 2 + 2 * e.name.size();
        }
    for (const std::string &leaf : tree.leaves) {
        // Round up to a multiple of 8, e.g. 118 becomes 120.
        at = (at + 7) & ~size_t(7);
        out.data.push_back(at);
        at += leaf.size();
    }
    // Second pass: the zeroed buffer has its final size and every offset is known, so tables can
    // point forward to names, data entries and subtables.
    out.bytes.assign(at, 0);
    for (size_t t = 0; t < tree.tables.size(); ++t) {
        const TreeTable &table = tree.tables[t];
        size_t named = 0;
        for (const TreeEntry &e : table.entries) named += e.name.empty() ? 0 : 1;
        // A count set on the table replaces the one taken from the names, which lets a fixture
        // miscount.
        if (table.named >= 0) named = size_t(table.named);
        // Bytes 12 and 14 of a table's header hold its named and id counts; the first 12 bytes
        // stay zero.
        put16(out.bytes, tableAt[t] + 12, uint32_t(named));
        put16(out.bytes, tableAt[t] + 14, uint32_t(table.entries.size() - named));
        for (size_t k = 0; k < table.entries.size(); ++k) {
            const TreeEntry &e = table.entries[k];
            const size_t entry = tableAt[t] + 16 + 8 * k;
            if (e.name.empty()) {
                put32(out.bytes, entry, e.id);
            } else {
                put32(out.bytes, entry, 0x80000000u | uint32_t(nameAt[t][k]));
                put16(out.bytes, nameAt[t][k], uint32_t(e.name.size()));
                for (size_t c = 0; c < e.name.size(); ++c) put16(out.bytes, nameAt[t][k] + 2 + 2 * c, e.name[c]);
            }
            // A subtable's offset carries the high bit; a leaf's data entry offset does not.
            put32(out.bytes, entry + 4,
                  e.table >= 0 ? 0x80000000u | uint32_t(tableAt[size_t(e.table)]) : uint32_t(entriesAt + 16 * size_t(e.leaf)));
        }
    }
    for (size_t l = 0; l < tree.leaves.size(); ++l) {
        out.dataEntry.push_back(entriesAt + 16 * l);
        // Each data entry holds the data's RVA, then its size; its last 8 bytes stay zero.
        put32(out.bytes, entriesAt + 16 * l, kRsrcRva + uint32_t(out.data[l]));
        put32(out.bytes, entriesAt + 16 * l + 4, uint32_t(tree.leaves[l].size()));
        std::copy(tree.leaves[l].begin(), tree.leaves[l].end(), out.bytes.begin() + std::ptrdiff_t(out.data[l]));
    }
    return out;
}

// The builders' small program with `tree` as its resource section; `change` may then move the
// stamp's data (leaf 0) or the sections about.
template <typename Change>
std::vector<uint8_t> program(const Tree &tree, Change change)
{
    PeImage image = minimal_program(true);
    PeSection &rsrc = image.sections[size_t(section_index(image, ".rsrc"))];
    LaidOut laid = lay_out(tree);
    rsrc.bytes = laid.bytes;
    // The virtual size and the directory size both start at the laid-out length; no change below
    // touches the directory size.
    rsrc.virtualSize = uint32_t(rsrc.bytes.size());
    image.dirSize[kDirResource] = rsrc.virtualSize;
    // A change edits laid.bytes, and the copy after it carries those edits into the section;
    // anything a change writes into rsrc.bytes directly is replaced by that copy.
    change(image, rsrc, laid);
    rsrc.bytes = laid.bytes;
    return build_pe(image);
}

std::vector<uint8_t> program(const Tree &tree)
{
    return program(tree, [](PeImage &, PeSection &, LaidOut &) {});
}

// RT_RCDATA / `name` / `language` holding `text`, after an icon group of another type.
Tree stamp_tree(const std::u16string &name = u"QEL_ICON_STAMP", uint32_t language = 0, const std::string &text = "dev blue")
{
    Tree t;
    // Root to type 10, to the name, to the language, to leaf 0. Laid out: tables at 0, 24 and 48,
    // the data entry at 72, the name from 88 to 117, the text at 120, 128 bytes in all.
    t.tables = {{{to_table(10, 1)}}, {{to_table(name, 2)}}, {{to_leaf(language, 0)}}};
    t.leaves = {text};
    return t;
}

}  // namespace

std::vector<StampFixture> stamp_fixtures()
{
    std::vector<StampFixture> f;
    // Blue is the stamp meant to be found; red sits under the other types, names or languages, so
    // a wrong pick shows as red.
    const char *blue = "dev blue";
    const char *red = "dev red";

    // ---- names, tables and languages ----
    f.push_back({"as the tool writes it", program(stamp_tree()), blue, blue});
    {
        Tree t;
        // Every table is sorted, names ahead of the id; only type 10 with QEL_ICON_STAMP reaches
        // blue, and every other path reaches red.
        t.tables = {{{to_table(3, 3), to_table(10, 1), to_table(24, 3)}},
                    {{to_table(u"AAA", 3), to_table(u"QEL_ICON_STAMP", 2), to_table(u"QEL_ICON_STAMPS", 3),
                      to_table(u"ZZZ", 3), to_table(1, 3)}},
                    {{to_leaf(0, 0)}},
                    {{to_leaf(0, 1)}}};
        t.leaves = {blue, red};
        f.push_back({"among other types and names, each table in order", program(t), blue, blue});
    }
    f.push_back({"the name in lower case", program(stamp_tree(u"qel_icon_stamp")), nullptr, kLoaderNone});
    f.push_back({"the name in mixed case", program(stamp_tree(u"Qel_Icon_Stamp")), nullptr, kLoaderNone});
    {
        Tree t;
        // The two names differ only in case: the library gives -1, while the loader finds the
        // upper-case one.
        t.tables = {{{to_table(10, 1)}}, {{to_table(u"QEL_ICON_STAMP", 2), to_table(u"qel_icon_stamp", 3)}},
                    {{to_leaf(0, 0)}}, {{to_leaf(0, 1)}}};
        t.leaves = {blue, red};
        f.push_back({"the name in upper and in lower case", program(t), nullptr, blue});
    }
    f.push_back({"only language 1033", program(stamp_tree(u"QEL_ICON_STAMP", 1033)), blue, blue});
    f.push_back({"only language 1031", program(stamp_tree(u"QEL_ICON_STAMP", 1031)), blue, blue});
    {
        Tree t = stamp_tree();
        t.tables[2].entries = {to_leaf(0, 0), to_leaf(1033, 1)};
        t.leaves = {blue, red};
        f.push_back({"neutral and 1033", program(t), blue, blue});
    }
    {
        Tree t = stamp_tree();
        t.tables[2].entries = {to_leaf(1031, 0), to_leaf(1033, 1)};
        t.leaves = {blue, red};
        // Wine falls back to English here; the platform, to the player's languages first.
        f.push_back({"1031 and 1033, no neutral", program(t), nullptr, nullptr});
    }
    {
        Tree t = stamp_tree();
        // Type 24 ahead of 10, both leading to the same name table.
        t.tables[0].entries = {to_table(24, 1), to_table(10, 1)};
        f.push_back({"the types out of order", program(t), nullptr, kLoaderNone});
    }
    {
        Tree t = stamp_tree();
        t.tables[1].entries = {to_table(u"ZZZ", 2), to_table(u"QEL_ICON_STAMP", 2)};
        f.push_back({"the names out of order", program(t), nullptr, kLoaderNone});
    }
    {
        Tree t = stamp_tree();
        t.tables[2].entries = {to_leaf(1033, 1), to_leaf(0, 0)};
        t.leaves = {blue, red};
        f.push_back({"the languages out of order", program(t), nullptr, nullptr});
    }
    {
        Tree t;
        t.tables = {{{to_table(10, 1)}}, {{to_table(u"QEL_ICON_STAMP", 2), to_table(u"QEL_ICON_STAMP", 3)}},
                    {{to_leaf(0, 0)}}, {{to_leaf(0, 1)}}};
        t.leaves = {blue, red};
        f.push_back({"two entries for the name", program(t), nullptr, blue});
    }
    {
        Tree t = stamp_tree();
        t.tables[2].entries = {to_leaf(0, 0), to_leaf(0, 1)};
        t.leaves = {blue, red};
        f.push_back({"two entries for the language", program(t), nullptr, blue});
    }
    {
        Tree t = stamp_tree();
        // 0x1000A keeps 10 in its low 16 bits; the loader still finds blue, the library gives -1.
        t.tables[0].entries = {to_table(0x1000A, 1)};
        f.push_back({"the type's id with bits above 16", program(t), nullptr, blue});
    }
    {
        Tree t = stamp_tree();
        // By the header counts the name entry is an id: 0 named, 1 id.
        t.tables[1].named = 0;
        f.push_back({"the name counted among the ids", program(t), nullptr, kLoaderNone});
    }
    {
        Tree t = stamp_tree();
        t.tables[0].entries = {to_leaf(10, 0)};
        f.push_back({"the type leads to data", program(t), nullptr, kLoaderNone});
    }
    {
        Tree t = stamp_tree();
        t.tables[1].entries = {{u"QEL_ICON_STAMP", 0, -1, 0}};
        f.push_back({"the name leads to data", program(t), nullptr, kLoaderNone});
    }
    {
        Tree t = stamp_tree();
        t.tables[2].entries = {to_table(0, 3)};
        t.tables.push_back({{to_leaf(0, 0)}});
        f.push_back({"the language leads to a fourth table", program(t), nullptr, kLoaderNone});
    }

    // ---- where the data lies ----
    const auto claimed = [](uint32_t size) {
        // Overwrites only the size in leaf 0's data entry, leaving its RVA at the text.
        return [=](PeImage &, PeSection &, LaidOut &l) { put32(l.bytes, l.dataEntry[0] + 4, size); };
    };
    // The text and eight zero bytes after it, all inside the section.
    const auto sized = [](uint32_t beyondEnd) {
        return [=](PeImage &, PeSection &s, LaidOut &l) {
            // With stamp_tree, 128 bytes grow to 136 and the data sits at 120, so the size is 16
            // plus beyondEnd: 16 ends exactly at the virtual size, 17 runs one byte past it.
            l.bytes.resize(l.bytes.size() + 8, 0);
            s.virtualSize = uint32_t(l.bytes.size());
            put32(l.bytes, l.dataEntry[0] + 4, s.virtualSize - uint32_t(l.data[0]) + beyondEnd);
        };
    };
    f.push_back({"the data ends where the section's virtual size does", program(stamp_tree(), sized(0)), blue, blue});
    f.push_back({"the data one byte past the section's virtual size", program(stamp_tree(), sized(1)), nullptr, blue});
    f.push_back({"the data past the virtual size, inside the raw data",
                 program(stamp_tree(), [](PeImage &, PeSection &s, LaidOut &l) {
                     // The virtual size now ends where the text begins, at 120, while the bytes
                     // and the directory size of 128 still take it in.
                     s.virtualSize = uint32_t(l.data[0]);
                 }), nullptr, blue});
    f.push_back({"the data in the zero-filled tail", program(stamp_tree(), [](PeImage &, PeSection &s, LaidOut &l) {
                     // With 0x1000 virtual bytes and 0x200 raw ones, offset 0x400 lies past the
                     // raw data, in the part mapped as zeros, so the loader reads an empty stamp.
                     s.virtualSize = 0x1000;
                     s.rawSize = 0x200;
                     put32(l.bytes, l.dataEntry[0], kRsrcRva + 0x400);
                 }), nullptr, ""});
    f.push_back({"the data across the resource section and the next",
                 program(stamp_tree(), [](PeImage &, PeSection &s, LaidOut &l) {
                     // The first four bytes of the text fill 0xFFC to 0x1000, the end of the
                     // section; the claimed 8 bytes run four bytes into the following section.
                     l.bytes.resize(0x1000, 0);
                     const char text[] = "dev blue";
                     std::copy(text, text + 4, l.bytes.begin() + 0xFFC);
                     s.virtualSize = 0x1000;
                     s.rawSize = 0x1000;
                     put32(l.bytes, l.dataEntry[0], kRsrcRva + 0xFFC);
                     put32(l.bytes, l.dataEntry[0] + 4, 8);
                 }), nullptr, "dev "});
    {
        std::vector<uint8_t> headers = program(stamp_tree(), [](PeImage &image, PeSection &, LaidOut &l) {
            // A PE header at 0x100 leaves header bytes 0x80 to 0xFF free; the headers map at RVA
            // 0, so RVA 0x80 is file offset 0x80, where the text is copied after the build.
            image.peOffset = 0x100;
            put32(l.bytes, l.dataEntry[0], 0x80);
        });
        const char text[] = "dev blue";
        std::copy(text, text + 8, headers.begin() + 0x80);
        f.push_back({"the data in the headers", headers, nullptr, blue});
    }
    f.push_back({"the data in another section", program(stamp_tree(), [](PeImage &image, PeSection &, LaidOut &l) {
                     PeSection &data = image.sections[size_t(section_index(image, ".data"))];
                     const char text[] = "dev blue";
                     std::copy(text, text + 8, data.bytes.begin());
                     // Leaf 0 points to the start of .data, where the text was written.
                     put32(l.bytes, l.dataEntry[0], data.virtualAddress);
                 }), nullptr, blue});
    f.push_back({"the data over the names table", program(stamp_tree(), [](PeImage &, PeSection &, LaidOut &l) {
                     // Offset 24 is stamp_tree's second table, the name table; 8 of its bytes are
                     // read as the stamp.
                     put32(l.bytes, l.dataEntry[0], kRsrcRva + 0x18);
                     put32(l.bytes, l.dataEntry[0] + 4, 8);
                 }), nullptr, ""});
    f.push_back({"the data is the root table", program(stamp_tree(), [](PeImage &, PeSection &, LaidOut &l) {
                     // Offset 0 with 16 bytes is the root table's header.
                     put32(l.bytes, l.dataEntry[0], kRsrcRva);
                     put32(l.bytes, l.dataEntry[0] + 4, 16);
                 }), nullptr, ""});
    // Sizes far past the mapped image, while the RVA still points to the text.
    f.push_back({"a size of 2 GiB", program(stamp_tree(), claimed(0x80000000u)), nullptr, kLoaderPastImage});
    f.push_back({"a size of 4 GiB less one byte", program(stamp_tree(), claimed(0xFFFFFFFFu)), nullptr, kLoaderPastImage});
    return f;
}

}  // namespace qel_test
