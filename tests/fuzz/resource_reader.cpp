// The resource reader over arbitrary bytes: the tree is opened, walked whole and searched for the
// tool's resources, and every resource's bytes are touched. The input is an exact heap block, so a
// read outside the file is reported; the walk's budget keeps looping or shared tables finite.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resource_tree.h"

static uint32_t touch(void *context, const QelResourceTree *tree, const QelResourceLeaf *leaf)
{
    uint32_t *sum = static_cast<uint32_t *>(context);
    for (uint32_t i = 0; i < leaf->size; ++i) *sum += tree->file[leaf->dataOffset + i];
    QelResourceKey key;
    if (qel_rsrc_key_from_tree(tree, leaf->nameField, &key) == 0) *sum += key.length;
    qel_rsrc_key_free(&key);
    return 0;
}

static void look_up(const QelResourceTree *tree, const wchar_t *type, const wchar_t *name, uint32_t *sum)
{
    QelResourceKey t, n;
    uint64_t entry = 0, offset = 0;
    uint32_t size = 0;
    if (qel_rsrc_key_from_wide(type, &t) == 0 && qel_rsrc_key_from_wide(name, &n) == 0 &&
        qel_rsrc_find(tree, &t, &n, &entry) == 0 && qel_rsrc_data(tree, entry, &offset, &size) == 0) {
        for (uint32_t i = 0; i < size; ++i) *sum += tree->file[offset + i];
    }
    qel_rsrc_key_free(&t);
    qel_rsrc_key_free(&n);
}

static const wchar_t *id(uintptr_t value) { return reinterpret_cast<const wchar_t *>(value); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *file = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size) memcpy(file, data, size);
    QelResourceTree tree;
    uint32_t sum = 0;
    if (qel_rsrc_open_tree(file, size, &tree) == 0) {
        qel_rsrc_walk(&tree, touch, &sum);
        look_up(&tree, id(10), L"QEL_ICON_STAMP", &sum);
        look_up(&tree, id(14), id(1), &sum);
        look_up(&tree, id(3), L"#7", &sum);
        look_up(&tree, L"MyType", L"name", &sum);
    }
    free(file);
    return int(sum & 0);
}
