/*
 * Reads resource names and the resource tree of a PE image held in memory. A name becomes a
 * QelResourceKey, either an integer id or upper-cased UTF-16 units. It can come from a caller's
 * wide string or from a name field of the tree, and keys are ordered and compared the way the
 * loader sorts directory entries. qel_rsrc_open_tree must run first: it fixes the root and the
 * section end that bound every later read. Lookups descend the type, name and language directories
 * through find_subdirectory, while qel_rsrc_walk visits every data entry and checks each field
 * before handing it to the visitor.
 */
#include "resource_tree.h"

#include <stdlib.h>
#include <string.h>


// Keys from callers and keys from the tree both pass through this mapping, so names that differ
// only in these letters compare equal.
uint32_t qel_rsrc_upcase(uint32_t u)
{
    // Basic Latin, Latin-1, and the basic Greek and Cyrillic letters are paired with their
    // capitals; every other character compares as it is.
    if (u >= 'a' && u <= 'z') return u - 0x20;
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 0x20;
    if (u == 0xFF) return 0x178;
    if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return u - 0x20;
    if (u >= 0x430 && u <= 0x44F) return u - 0x20;
    if (u >= 0x450 && u <= 0x45F) return u - 0x50;
    return u;
}

// Fails on an empty string, a non-digit or a value above 0xFFFF. The check after each digit stops
// the loop before the value can overflow: "70000" fails at its fifth digit. `*id` receives the
// partial value even on failure.
static uint32_t parse_number(const wchar_t *digits, uint32_t *id)
{
    uint32_t value = 0;
    uint32_t result = digits[0] ? 0 : kQelErrorInvalidParameter;
    for (const wchar_t *c = digits; *c && result == 0; ++c) {
        if (*c < L'0' || *c > L'9') result = kQelErrorInvalidParameter;
        else value = value * 10 + uint32_t(*c - L'0');
        if (value > 0xFFFF) result = kQelErrorInvalidParameter;
    }
    *id = value;
    return result;
}

// A wide character past the 16-bit range: only where wchar_t holds UTF-32 (POSIX hosts); there it
// takes two UTF-16 units.
static int beyond_16_bits(uint32_t cp) { return sizeof(wchar_t) > 2 && cp > 0xFFFF; }

uint32_t qel_rsrc_key_from_wide(const wchar_t *name, QelResourceKey *key)
{
    key->id = 0;
    key->units = nullptr;
    key->length = 0;
    // A pointer value up to 0xFFFF is an integer name, not an address, so it is never
    // dereferenced.
    const uintptr_t value = reinterpret_cast<uintptr_t>(name);
    if (value <= 0xFFFF) {
        key->id = uint32_t(value);
        return 0;
    }
    // "#123" names the integer id 123; a '#' not followed by such a number is part of a string.
    if (name[0] == L'#' && parse_number(name + 1, &key->id) == 0) return 0;
    // parse_number may have left a partial value here; a string key keeps id 0.
    key->id = 0;

    // Units are counted first, so the buffer is exact and the 0xFFFF limit of the tree's 16-bit
    // string length is checked before anything is allocated.
    uint64_t length = 0;
    for (const wchar_t *c = name; *c; ++c) length += beyond_16_bits(uint32_t(*c)) ? 2 : 1;
    if (length == 0 || length > 0xFFFF) return kQelErrorInvalidParameter;
    key->units = static_cast<uint16_t *>(malloc(length * 2));
    if (!key->units) return kQelErrorNotEnoughMemory;
    uint32_t n = 0;
    for (const wchar_t *c = name; *c; ++c) {
        const uint32_t cp = uint32_t(*c);
        // For U+1F600, 0x1F600 - 0x10000 = 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and
        // the low unit 0xDC00 + 0x200 = 0xDE00. Surrogate units are stored without upper-casing.
        if (beyond_16_bits(cp)) {
            key->units[n++] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
            key->units[n++] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            key->units[n++] = uint16_t(qel_rsrc_upcase(cp & 0xFFFF));
        }
    }
    key->length = n;
    return 0;
}

// Gives `to` its own heap copy of the units, so each key is freed on its own; an integer key
// copies just its id and length.
uint32_t qel_rsrc_key_copy(const QelResourceKey *from, QelResourceKey *to)
{
    to->id = from->id;
    to->units = nullptr;
    to->length = from->length;
    if (!from->units) return 0;
    to->units = static_cast<uint16_t *>(malloc(size_t(from->length) * 2));
    if (!to->units) return kQelErrorNotEnoughMemory;
    memcpy(to->units, from->units, size_t(from->length) * 2);
    return 0;
}

// Resetting units and length leaves an integer-shaped key, so a second free passes null to free.
void qel_rsrc_key_free(QelResourceKey *key)
{
    free(key->units);
    key->units = nullptr;
    key->length = 0;
}

// Any string sorts before any id. For "AB" against "ABC", the first two units agree, then the
// shorter sorts first.
int qel_rsrc_key_compare(const QelResourceKey *a, const QelResourceKey *b)
{
    if (a->units && !b->units) return -1;
    if (!a->units && b->units) return 1;
    if (!a->units) return a->id < b->id ? -1 : (a->id > b->id ? 1 : 0);
    const uint32_t common = a->length < b->length ? a->length : b->length;
    for (uint32_t i = 0; i < common; ++i)
        if (a->units[i] != b->units[i]) return a->units[i] < b->units[i] ? -1 : 1;
    return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}

int qel_rsrc_key_equal(const QelResourceKey *a, const QelResourceKey *b) { return qel_rsrc_key_compare(a, b) == 0; }

// The tree is cleared first, so on any failure its root and end are 0.
uint32_t qel_rsrc_open_tree(const uint8_t *file, uint64_t size, QelResourceTree *tree)
{
    memset(tree, 0, sizeof *tree);
    tree->file = file;
    if (qel_pe_parse_headers(file, size, size, &tree->pe) != 0) return kQelErrorBadExeFormat;
    uint32_t rva, length;
    qel_pe_directory(file, &tree->pe, kQelDirResource, &rva, &length);
    if (rva == 0 || length == 0) return kQelErrorNoResources;
    uint32_t result = kQelErrorInvalidData;
    // The first section whose raw data holds the directory's RVA wins. A section at RVA 0x3000
    // with raw pointer 0x1000 puts RVA 0x3010 at file offset 0x1010.
    for (uint32_t i = 0; i < tree->pe.sectionCount && result != 0; ++i) {
        QelPeSection s;
        qel_pe_section(file, &tree->pe, i, &s);
        if (s.rawSize == 0 || rva < s.virtualAddress || rva - s.virtualAddress >= s.rawSize) continue;
        const uint64_t start = uint64_t(s.rawPointer) + (rva - s.virtualAddress);
        uint64_t end = uint64_t(s.rawPointer) + s.rawSize;
        // Raw data may claim more than the file holds, so the bound is clipped to the file's
        // length; every later read is checked against this end.
        if (end > size) end = size;
        if (start > end || end - start < kQelRsrcTableSize) continue;
        tree->root = start;
        tree->end = end;
        result = 0;
    }
    return result;
}

struct Directory {
    uint64_t at;        // file offset of the table
    uint32_t named;
    uint32_t count;     // named + integer entries
};

static int read_directory(const QelResourceTree *tree, uint32_t offset, Directory *dir)
{
    // Tree offsets are relative to the root. The comparisons are ordered so the subtraction cannot
    // wrap.
    const uint64_t at = tree->root + offset;
    if (at > tree->end || tree->end - at < kQelRsrcTableSize) return -1;
    dir->at = at;
    dir->named = qel_rd16(tree->file + at + kQelRsrcTableNamedCount);
    dir->count = dir->named + qel_rd16(tree->file + at + kQelRsrcTableIdCount);
    // Named and id entries follow the table together, so the directory is rejected unless all
    // `count` entries fit before the end.
    return tree->end - at - kQelRsrcTableSize < uint64_t(kQelRsrcEntrySize) * dir->count ? -1 : 0;
}

static const uint8_t *entry(const QelResourceTree *tree, const Directory *dir, uint32_t i)
{
    return tree->file + dir->at + kQelRsrcTableSize + uint64_t(kQelRsrcEntrySize) * i;
}

static uint32_t entry_name(const QelResourceTree *tree, const Directory *dir, uint32_t i)
{
    return qel_rd32(entry(tree, dir, i) + kQelRsrcEntryName);
}

static uint32_t entry_target(const QelResourceTree *tree, const Directory *dir, uint32_t i)
{
    return qel_rd32(entry(tree, dir, i) + kQelRsrcEntryTarget);
}

// Checks a string name's bounds; gives the file offset of its units and their count.
static int string_name(const QelResourceTree *tree, uint32_t field, uint64_t *units, uint32_t *length)
{
    const uint64_t at = tree->root + (field & kQelRsrcOffsetMask);
    if (at > tree->end || tree->end - at < kQelRsrcStringUnits) return -1;
    *length = qel_rd16(tree->file + at + kQelRsrcStringLength);
    *units = at + kQelRsrcStringUnits;
    return tree->end - at - kQelRsrcStringUnits < 2ull * *length ? -1 : 0;
}

static int name_matches(const QelResourceTree *tree, uint32_t field, const QelResourceKey *key)
{
    // An integer field matches only an integer key with the same id. A string field matches only a
    // string key of the same length whose upper-cased units agree.
    if (!(field & kQelRsrcStringName)) return !key->units && field == key->id;
    uint64_t units;
    uint32_t length;
    if (!key->units || string_name(tree, field, &units, &length) != 0 || length != key->length) return 0;
    int same = 1;
    for (uint32_t i = 0; i < length && same; ++i)
        same = qel_rsrc_upcase(qel_rd16(tree->file + units + 2ull * i)) == key->units[i];
    return same;
}

// Finds `key` among the entries of the directory at `offset`; they must lead to subdirectories.
static uint32_t find_subdirectory(const QelResourceTree *tree, uint32_t offset, const QelResourceKey *key,
                                  uint32_t notFound, uint32_t *found)
{
    Directory dir;
    if (read_directory(tree, offset, &dir) != 0) return kQelErrorInvalidData;
    uint32_t result = notFound;
    // The first match decides. A matching entry that leads to a data entry instead of a
    // subdirectory is malformed, not a miss.
    for (uint32_t i = 0; i < dir.count && result == notFound; ++i) {
        if (!name_matches(tree, entry_name(tree, &dir, i), key)) continue;
        const uint32_t target = entry_target(tree, &dir, i);
        result = (target & kQelRsrcSubdirectory) ? 0 : kQelErrorInvalidData;
        *found = target & kQelRsrcOffsetMask;
    }
    return result;
}

uint32_t qel_rsrc_find_language(const QelResourceTree *tree, const QelResourceKey *type, const QelResourceKey *name,
                                uint32_t language, uint64_t *dataEntry)
{
    // Descends type, then name, then language; each step's own not-found code tells the caller
    // which level missed.
    uint32_t names = 0, languages = 0;
    uint32_t result = find_subdirectory(tree, 0, type, kQelErrorTypeNotFound, &names);
    if (result == 0) result = find_subdirectory(tree, names, name, kQelErrorNameNotFound, &languages);
    Directory dir;
    if (result == 0 && read_directory(tree, languages, &dir) != 0) result = kQelErrorInvalidData;
    if (result == 0) {
        // The language asked for; else the neutral one; else the first listed.
        uint32_t chosen = dir.count;
        for (uint32_t i = 0; i < dir.count && chosen == dir.count; ++i)
            if (entry_name(tree, &dir, i) == language) chosen = i;
        // With `language` 0, as qel_rsrc_find passes, both passes look for the neutral entry.
        for (uint32_t i = 0; i < dir.count && chosen == dir.count; ++i)
            if (entry_name(tree, &dir, i) == 0) chosen = i;
        if (chosen == dir.count) chosen = 0;
        if (dir.count == 0) result = kQelErrorLanguageNotFound;
        // An empty language directory has no entry to read, so the target is taken as 0 and the
        // error set above stands.
        const uint32_t target = dir.count > 0 ? entry_target(tree, &dir, chosen) : 0;
        const uint64_t at = tree->root + target;
        // The chosen entry must lead to a data entry (no subdirectory bit) with room for the whole
        // record before the end.
        if (result == 0 && ((target & kQelRsrcSubdirectory) || at > tree->end || tree->end - at < kQelRsrcDataEntrySize))
            result = kQelErrorInvalidData;
        if (result == 0) *dataEntry = at;
    }
    return result;
}

uint32_t qel_rsrc_find(const QelResourceTree *tree, const QelResourceKey *type, const QelResourceKey *name,
                       uint64_t *dataEntry)
{
    return qel_rsrc_find_language(tree, type, name, 0, dataEntry);
}

uint32_t qel_rsrc_data(const QelResourceTree *tree, uint64_t dataEntry, uint64_t *offset, uint32_t *size)
{
    // dataEntry may come from a caller, so it is bounded again against the tree's section.
    if (dataEntry < tree->root || dataEntry > tree->end || tree->end - dataEntry < kQelRsrcDataEntrySize)
        return kQelErrorInvalidData;
    const uint32_t rva = qel_rd32(tree->file + dataEntry + kQelRsrcDataRva);
    *size = qel_rd32(tree->file + dataEntry + kQelRsrcDataSize);
    // The data entry stores an RVA, not a file offset, so it is mapped through the section table
    // together with its size.
    return qel_pe_rva_to_file(tree->file, &tree->pe, rva, *size, offset) == 0 ? 0 : kQelErrorInvalidData;
}

static int name_field_sound(const QelResourceTree *tree, uint32_t field)
{
    uint64_t units;
    uint32_t length;
    // Integer ids must fit 16 bits. Strings must lie inside the tree and be non-empty, the same
    // tests qel_rsrc_key_from_tree applies.
    if (!(field & kQelRsrcStringName)) return field <= 0xFFFF;
    return string_name(tree, field, &units, &length) == 0 && length > 0;
}

uint32_t qel_rsrc_walk(const QelResourceTree *tree, QelResourceVisit visit, void *context)
{
    // Each entry of a well-formed tree takes kQelRsrcEntrySize bytes of its own; more visits than that mean
    // subdirectories are shared or loop.
    uint64_t budget = (tree->end - tree->root) / kQelRsrcEntrySize + 1;
    Directory types, names, languages;
    uint32_t result = read_directory(tree, 0, &types) == 0 ? 0 : kQelErrorInvalidData;
    for (uint32_t t = 0; t < types.count && result == 0; ++t) {
        const uint32_t typeField = entry_name(tree, &types, t);
        const uint32_t typeTarget = entry_target(tree, &types, t);
        if (budget-- == 0 || !name_field_sound(tree, typeField) || !(typeTarget & kQelRsrcSubdirectory) ||
            read_directory(tree, typeTarget & kQelRsrcOffsetMask, &names) != 0) {
            result = kQelErrorInvalidData;
            break;
        }
        for (uint32_t n = 0; n < names.count && result == 0; ++n) {
            const uint32_t nameField = entry_name(tree, &names, n);
            const uint32_t nameTarget = entry_target(tree, &names, n);
            if (budget-- == 0 || !name_field_sound(tree, nameField) || !(nameTarget & kQelRsrcSubdirectory) ||
                read_directory(tree, nameTarget & kQelRsrcOffsetMask, &languages) != 0) {
                result = kQelErrorInvalidData;
                break;
            }
            for (uint32_t l = 0; l < languages.count && result == 0; ++l) {
                const uint32_t language = entry_name(tree, &languages, l);
                const uint32_t dataTarget = entry_target(tree, &languages, l);
                QelResourceLeaf leaf;
                leaf.typeField = typeField;
                leaf.nameField = nameField;
                leaf.language = language;
                // Language entries point at data entries by offsets from the root, like
                // subdirectory offsets.
                const uint64_t dataEntry = tree->root + dataTarget;
                if (budget-- == 0 || language > 0xFFFF || (dataTarget & kQelRsrcSubdirectory) ||
                    qel_rsrc_data(tree, dataEntry, &leaf.dataOffset, &leaf.size) != 0) {
                    result = kQelErrorInvalidData;
                    break;
                }
                // qel_rsrc_data has already checked that the whole data entry lies before the end,
                // so the code page field is in bounds.
                leaf.codePage = qel_rd32(tree->file + dataEntry + kQelRsrcDataCodePage);
                // A non-zero result from `visit` ends all three loops through their conditions and
                // is returned as it is.
                result = visit(context, tree, &leaf);
            }
        }
    }
    return result;
}

uint32_t qel_rsrc_key_from_tree(const QelResourceTree *tree, uint32_t field, QelResourceKey *key)
{
    key->id = 0;
    key->units = nullptr;
    key->length = 0;
    uint64_t units;
    uint32_t length;
    // With bit 31 clear, the field itself is the id and needs no bounds check.
    if (!(field & kQelRsrcStringName)) {
        key->id = field;
        return 0;
    }
    if (string_name(tree, field, &units, &length) != 0 || length == 0) return kQelErrorInvalidData;
    key->units = static_cast<uint16_t *>(malloc(size_t(length) * 2));
    if (!key->units) return kQelErrorNotEnoughMemory;
    // Upper-cased like qel_rsrc_key_from_wide's output, so a key from the tree compares equal to
    // the same name given by a caller.
    for (uint32_t i = 0; i < length; ++i) key->units[i] = uint16_t(qel_rsrc_upcase(qel_rd16(tree->file + units + 2ull * i)));
    key->length = length;
    return 0;
}

uint32_t qel_rsrc_name_text(const QelResourceTree *tree, uint32_t field, wchar_t **text)
{
    *text = nullptr;
    uint64_t units;
    uint32_t length;
    // Integer fields have no text. An in-bounds string of length 0 yields an empty text.
    if (!(field & kQelRsrcStringName) || string_name(tree, field, &units, &length) != 0) return kQelErrorInvalidData;
    // One wide character per unit plus the terminator; joining surrogate pairs only shrinks the
    // count.
    wchar_t *out = static_cast<wchar_t *>(malloc((size_t(length) + 1) * sizeof(wchar_t)));
    if (!out) return kQelErrorNotEnoughMemory;
    size_t n = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t unit = qel_rd16(tree->file + units + 2ull * i);
        // Where wide characters hold whole code points, a surrogate pair becomes one character, as
        // the name arguments of the resource calls split it again.
        if (sizeof(wchar_t) > 2 && unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
            const uint32_t low = qel_rd16(tree->file + units + 2ull * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        out[n++] = wchar_t(unit);
    }
    out[n] = 0;
    *text = out;
    return 0;
}
