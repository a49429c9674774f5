// The resource engine's own API: replaces, adds and deletes resources of a program file in place.
// The same code writes on every host; the file is reached through pe_file.
//
// begin reads the program's resource tree (types, names, languages; the bytes stay in the file),
// put and remove change the list in memory, and end either writes the new resource section or
// throws the list away. The file stays open from begin to end, kept from other writers.
//
// Types and names are the platform's resource names: an integer (a pointer value up to 0xFFFF),
// "#digits", or a string, compared without regard to case. Every call returns 0 or the platform's
// error code.
#ifndef QEL_PE_UPDATE_H
#define QEL_PE_UPDATE_H

#include <stdint.h>

struct QelPeUpdate;

// Starts an update of the program at `path` (a wide path), with its existing resources unless
// `deleteExisting`. On success `*update` is set and must be ended.
uint32_t qel_pe_update_begin(const wchar_t *path, int deleteExisting, QelPeUpdate **update);

// Adds the resource, or replaces the one with the same type, name and language; the `size` bytes at
// `data` are copied.
uint32_t qel_pe_update_put(QelPeUpdate *update, const wchar_t *type, const wchar_t *name, uint16_t language,
                           const void *data, uint32_t size);

// Deletes the resource with this type, name and language, if there is one.
uint32_t qel_pe_update_remove(QelPeUpdate *update, const wchar_t *type, const wchar_t *name, uint16_t language);

// Asks end to leave the CheckSum field as it is rather than read the whole file again to recompute
// it, for a caller that reads the file whole anyway and writes the checksum itself (the stamping
// tool, in its proof of the copy). Every other caller gets the checksum recomputed.
uint32_t qel_pe_update_leave_checksum(QelPeUpdate *update);

// Writes the new resource section unless `discard`, then releases the update (on every path).
// A refusal or a full disk leaves the file as it was.
uint32_t qel_pe_update_end(QelPeUpdate *update, int discard);

#endif  // QEL_PE_UPDATE_H
