/*
 * Builds a resource section from a sorted resource list, using the same walk to measure and to
 * write. count walks the list grouped by type and then by name, and totals the bytes of each
 * directory level, the name strings and the aligned resource data. qel_rsrc_layout turns those
 * totals into the start offsets of consecutive regions. When given a buffer, it walks the groups
 * again, writing table headers, entries, data entries and strings, then copying or reading each
 * resource's bytes. Each region has its own cursor that only moves forward, so every write lands
 * where the counts placed it.
 */
#include "resource_layout.h"

#include <string.h>

static constexpr uint32_t kDataAlignment = 8;

// Returns one past the last entry that shares entry i's type; this groups correctly only because
// the list is sorted, which keeps equal types adjacent.
static uint32_t type_group_end(const QelResourceList *list, uint32_t i)
{
    uint32_t end = i + 1;
    while (end < list->count && qel_rsrc_key_equal(&list->entries[end].type, &list->entries[i].type)) ++end;
    return end;
}

// Stops at typeEnd, so a name that recurs under the next type starts a new group.
static uint32_t name_group_end(const QelResourceList *list, uint32_t i, uint32_t typeEnd)
{
    uint32_t end = i + 1;
    while (end < typeEnd && qel_rsrc_key_equal(&list->entries[end].name, &list->entries[i].name)) ++end;
    return end;
}

static uint64_t string_size(const QelResourceKey *key)
{
    // An integer key has no string; a string key takes the length field plus two bytes per unit,
    // with no terminator.
    return key->units ? kQelRsrcStringUnits + 2ull * key->length : 0;
}

// A table: its header, then `entries` entries.
static uint64_t table_size(uint64_t entries) { return kQelRsrcTableSize + uint64_t(kQelRsrcEntrySize) * entries; }

static void write_directory_header(uint8_t *at, uint32_t named, uint32_t ids)
{
    qel_wr16(at + kQelRsrcTableNamedCount, named);
    qel_wr16(at + kQelRsrcTableIdCount, ids);
}

static void write_string(uint8_t *out, uint64_t at, const QelResourceKey *key)
{
    qel_wr16(out + at + kQelRsrcStringLength, key->length);
    // Written unit by unit through qel_wr16, so the bytes follow qel_wr16's byte order whatever
    // the host.
    for (uint32_t u = 0; u < key->length; ++u) qel_wr16(out + at + kQelRsrcStringUnits + 2ull * u, key->units[u]);
}

static uint32_t read_exactly(QelPeFile fd, uint8_t *to, uint32_t size, uint64_t offset)
{
    return qel_pe_file_read(fd, to, size, offset) == 0 ? 0 : kQelErrorReadFault;
}

// The first pass counts: tables of each level, string bytes and data bytes.
struct Counts {
    // Number of root entries; namedTypes counts those with string names, which the root header
    // records apart from the integer ones.
    uint32_t types;
    uint32_t namedTypes;
    uint64_t typeTables;   // bytes of the name-level tables (one per type)
    uint64_t nameTables;   // bytes of the language-level tables (one per type and name)
    uint64_t strings;
    uint64_t data;
};

static void count(const QelResourceList *list, Counts *c)
{
    *c = Counts{};
    for (uint32_t t = 0; t < list->count;) {
        const uint32_t typeEnd = type_group_end(list, t);
        ++c->types;
        if (list->entries[t].type.units) ++c->namedTypes;
        c->strings += string_size(&list->entries[t].type);
        uint32_t names = 0;
        for (uint32_t n = t; n < typeEnd;) {
            const uint32_t nameEnd = name_group_end(list, n, typeEnd);
            ++names;
            c->strings += string_size(&list->entries[n].name);
            // One language table for each type and name, holding one entry per language; for
            // example, three languages give table_size(3).
            c->nameTables += table_size(nameEnd - n);
            n = nameEnd;
        }
        // The type's own table holds one entry per distinct name.
        c->typeTables += table_size(names);
        t = typeEnd;
    }
    // Each resource's bytes are padded to 8, so 13 bytes take 16 and every resource starts
    // aligned.
    for (uint32_t i = 0; i < list->count; ++i) c->data += qel_align_up(list->entries[i].size, kDataAlignment);
}

uint32_t qel_rsrc_layout(const QelResourceList *list, uint32_t sectionRva, QelPeFile fd, uint8_t *out, uint64_t *size)
{
    Counts c;
    count(list, &c);
    const uint64_t rootSize = table_size(c.types);
    // Regions in order are the root table, the name-level tables, the language-level tables, the
    // data entries, the strings, then the data aligned to 8. One integer type with one integer
    // name, one language and 13 bytes gives three one-entry tables, one data entry, no strings and
    // 16 data bytes.
    uint64_t typeTable = rootSize;
    uint64_t nameTable = typeTable + c.typeTables;
    uint64_t dataEntry = nameTable + c.nameTables;
    uint64_t string = dataEntry + uint64_t(kQelRsrcDataEntrySize) * list->count;
    uint64_t data = qel_align_up(string + c.strings, kDataAlignment);
    *size = data + c.data;
    // Offsets inside the tree carry a flag in bit 31; data entries hold 32-bit RVAs.
    if (*size >= kQelRsrcSubdirectory || sectionRva + *size > 0xFFFFFFFFull) return kQelErrorFileTooLarge;
    // With no buffer the call only measures, so the caller can size the buffer and then call
    // again.
    if (!out) return 0;

    uint32_t result = 0;
    write_directory_header(out, c.namedTypes, c.types - c.namedTypes);
    uint64_t rootEntry = kQelRsrcTableSize;
    for (uint32_t t = 0; t < list->count && result == 0;) {
        const uint32_t typeEnd = type_group_end(list, t);
        const QelResourceKey *type = &list->entries[t].type;
        uint32_t names = 0, namedNames = 0;
        // A first pass over this type's names gives the counts its table header needs before any
        // entry is written.
        for (uint32_t n = t; n < typeEnd; n = name_group_end(list, n, typeEnd)) {
            ++names;
            if (list->entries[n].name.units) ++namedNames;
        }
        if (type->units) {
            write_string(out, string, type);
            // A string-named entry points at its string with kQelRsrcStringName set in the name
            // field; an integer entry stores the id itself.
            qel_wr32(out + rootEntry + kQelRsrcEntryName, kQelRsrcStringName | uint32_t(string));
            string += string_size(type);
        } else {
            qel_wr32(out + rootEntry + kQelRsrcEntryName, type->id);
        }
        // Points the type's root entry at its name-level table; the typeTable cursor then moves
        // past that table.
        qel_wr32(out + rootEntry + kQelRsrcEntryTarget, kQelRsrcSubdirectory | uint32_t(typeTable));
        rootEntry += kQelRsrcEntrySize;
        write_directory_header(out + typeTable, namedNames, names - namedNames);
        uint64_t typeEntry = typeTable + kQelRsrcTableSize;
        typeTable += table_size(names);

        for (uint32_t n = t; n < typeEnd && result == 0;) {
            const uint32_t nameEnd = name_group_end(list, n, typeEnd);
            const QelResourceKey *name = &list->entries[n].name;
            if (name->units) {
                write_string(out, string, name);
                qel_wr32(out + typeEntry + kQelRsrcEntryName, kQelRsrcStringName | uint32_t(string));
                string += string_size(name);
            } else {
                qel_wr32(out + typeEntry + kQelRsrcEntryName, name->id);
            }
            qel_wr32(out + typeEntry + kQelRsrcEntryTarget, kQelRsrcSubdirectory | uint32_t(nameTable));
            typeEntry += kQelRsrcEntrySize;
            // Language tables hold only integer ids, so their named count is zero.
            write_directory_header(out + nameTable, 0, nameEnd - n);
            uint64_t nameEntry = nameTable + kQelRsrcTableSize;
            nameTable += table_size(nameEnd - n);

            for (uint32_t l = n; l < nameEnd && result == 0; ++l) {
                const QelResourceEntry *e = &list->entries[l];
                qel_wr32(out + nameEntry + kQelRsrcEntryName, e->language);
                // Language entries point at a data entry without the subdirectory flag, which
                // marks them as leaves.
                qel_wr32(out + nameEntry + kQelRsrcEntryTarget, uint32_t(dataEntry));
                nameEntry += kQelRsrcEntrySize;
                // The data entry holds the resource's address once loaded: the section base plus
                // its offset within the section.
                qel_wr32(out + dataEntry + kQelRsrcDataRva, uint32_t(sectionRva + data));
                qel_wr32(out + dataEntry + kQelRsrcDataSize, e->size);
                qel_wr32(out + dataEntry + kQelRsrcDataCodePage, e->codePage);
                dataEntry += kQelRsrcDataEntrySize;
                // Bytes given to put are copied from memory; bytes still in the original file are
                // read at their recorded offset. A failed read ends the loops and is returned.
                if (e->data) {
                    memcpy(out + data, e->data, e->size);
                } else {
                    result = read_exactly(fd, out + data, e->size, e->fileOffset);
                }
                // Advanced by the aligned size; the padding keeps the zeroes the caller filled the
                // buffer with.
                data += qel_align_up(e->size, kDataAlignment);
            }
            n = nameEnd;
        }
        t = typeEnd;
    }
    return result;
}
