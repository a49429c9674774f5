// Resource names and the resource tree of a PE image held in memory: looking one resource up and
// walking all of them. The tree is exactly three levels deep (type, name, language); every offset
// is checked against the end of the section that holds the tree before it is followed, and a walk
// can visit no more entries than the section has room for, so shared or looping subdirectories
// cannot make it run away.
#ifndef QEL_PE_RESOURCE_TREE_H
#define QEL_PE_RESOURCE_TREE_H

#include <stddef.h>
#include <stdint.h>

#include "resource_pe.h"

// Error codes the resource calls report (the platform's numbers).
static constexpr uint32_t kQelErrorNotEnoughMemory = 8;        // ERROR_NOT_ENOUGH_MEMORY
static constexpr uint32_t kQelErrorInvalidData = 13;           // ERROR_INVALID_DATA: the resource tree is malformed
static constexpr uint32_t kQelErrorWriteFault = 29;            // ERROR_WRITE_FAULT
static constexpr uint32_t kQelErrorReadFault = 30;             // ERROR_READ_FAULT
static constexpr uint32_t kQelErrorNotSupported = 50;          // ERROR_NOT_SUPPORTED: no safe layout for the new section
static constexpr uint32_t kQelErrorInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
static constexpr uint32_t kQelErrorDiskFull = 112;             // ERROR_DISK_FULL
static constexpr uint32_t kQelErrorBadExeFormat = 193;         // ERROR_BAD_EXE_FORMAT: not a PE image, or an unsound one
static constexpr uint32_t kQelErrorFileTooLarge = 223;         // ERROR_FILE_TOO_LARGE: the result would pass 32-bit offsets
static constexpr uint32_t kQelErrorInvalidHandle = 6;          // ERROR_INVALID_HANDLE
static constexpr uint32_t kQelErrorNoResources = 1812;         // ERROR_RESOURCE_DATA_NOT_FOUND
static constexpr uint32_t kQelErrorTypeNotFound = 1813;        // ERROR_RESOURCE_TYPE_NOT_FOUND
static constexpr uint32_t kQelErrorNameNotFound = 1814;        // ERROR_RESOURCE_NAME_NOT_FOUND
static constexpr uint32_t kQelErrorLanguageNotFound = 1815;    // ERROR_RESOURCE_LANG_NOT_FOUND

// A type or resource name: an integer id, or a string kept upper-cased in UTF-16, since the
// platform compares resource names without regard to case and its loader expects upper-cased,
// sorted names.
struct QelResourceKey {
    uint32_t id;       // the integer name, when `units` is null
    uint16_t *units;   // the string name (heap block owned by the key), or null
    uint32_t length;   // number of UTF-16 units of the string name
};

uint32_t qel_rsrc_upcase(uint32_t unit);

// Turns a name argument of the resource calls into a key: an integer resource (a pointer value up
// to 0xFFFF), "#digits" (an integer written out), or a string. Returns 0, or an error code.
uint32_t qel_rsrc_key_from_wide(const wchar_t *name, QelResourceKey *key);
uint32_t qel_rsrc_key_copy(const QelResourceKey *from, QelResourceKey *to);
void qel_rsrc_key_free(QelResourceKey *key);
int qel_rsrc_key_equal(const QelResourceKey *a, const QelResourceKey *b);
// The loader's order: string names first, by their upper-cased units; then integer ids ascending.
int qel_rsrc_key_compare(const QelResourceKey *a, const QelResourceKey *b);

struct QelResourceTree {
    const uint8_t *file;
    QelPeHeaders pe;
    uint64_t root;   // file offset of the root directory
    uint64_t end;    // end of the raw data of the section that holds the root, inside the file
};

// Finds the resource tree of the `size` bytes at `file`. Returns 0, kQelErrorBadExeFormat when the
// bytes are not a PE image, kQelErrorNoResources when the image has no resource directory, or
// kQelErrorInvalidData when the directory lies outside the sections' raw data.
uint32_t qel_rsrc_open_tree(const uint8_t *file, uint64_t size, QelResourceTree *tree);

// Looks up type and name; the language is 0 (neutral) when present, else the first one listed.
// Gives the file offset of the data entry. Returns 0 or an error code.
uint32_t qel_rsrc_find(const QelResourceTree *tree, const QelResourceKey *type, const QelResourceKey *name,
                       uint64_t *dataEntry);
// The same, with `language` taken first where the name has it.
uint32_t qel_rsrc_find_language(const QelResourceTree *tree, const QelResourceKey *type, const QelResourceKey *name,
                                uint32_t language, uint64_t *dataEntry);

// The bytes a data entry describes: their file offset and length. Returns 0, or kQelErrorInvalidData
// when the entry or its bytes lie outside the tree's section or outside every section's raw data.
uint32_t qel_rsrc_data(const QelResourceTree *tree, uint64_t dataEntry, uint64_t *offset, uint32_t *size);

// One resource met by the walk. The name fields are as the tree stores them (bit 31: a string at
// that offset from the root, already checked to lie inside the tree).
struct QelResourceLeaf {
    uint32_t typeField;
    uint32_t nameField;
    uint32_t language;
    uint64_t dataOffset;
    uint32_t size;
    uint32_t codePage;
};

// Calls `visit` for every resource in tree order; stops at the first non-zero result of `visit`
// and returns it. Returns 0, an error code of the tree, or `visit`'s result.
typedef uint32_t (*QelResourceVisit)(void *context, const QelResourceTree *tree, const QelResourceLeaf *leaf);
uint32_t qel_rsrc_walk(const QelResourceTree *tree, QelResourceVisit visit, void *context);

// A key for a name field of the tree (a string is copied and upper-cased). Returns 0 or an error code.
uint32_t qel_rsrc_key_from_tree(const QelResourceTree *tree, uint32_t field, QelResourceKey *key);

// The string name of a name field as the tree stores it (case kept), zero-terminated, in a heap block
// the caller frees. Returns 0 or an error code.
uint32_t qel_rsrc_name_text(const QelResourceTree *tree, uint32_t field, wchar_t **text);

#endif  // QEL_PE_RESOURCE_TREE_H
