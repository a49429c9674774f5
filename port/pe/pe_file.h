// How the resource engine reaches the file it rewrites: one implementation per host (pe_file_posix,
// pe_file_win32). Every call returns 0 or the platform's error code, and nothing else of the host
// reaches the engine.
#ifndef QEL_PE_FILE_H
#define QEL_PE_FILE_H

#include <stdint.h>

// An open file: a descriptor on POSIX hosts, a file HANDLE on Windows.
typedef intptr_t QelPeFile;

// Opens an existing regular file for reading and writing, kept from other writers where the host
// can. `path` is the platform's wide path.
uint32_t qel_pe_file_open(const wchar_t *path, QelPeFile *file);
uint32_t qel_pe_file_close(QelPeFile file);

uint32_t qel_pe_file_size(QelPeFile file, uint64_t *size);

// Exactly `size` bytes at `offset`: a read that meets the end of the file is a read fault, a write
// that makes no progress a write fault.
uint32_t qel_pe_file_read(QelPeFile file, uint8_t *to, uint64_t size, uint64_t offset);
uint32_t qel_pe_file_write(QelPeFile file, const uint8_t *from, uint64_t size, uint64_t offset);

// Makes the file `newSize` bytes long (from `oldSize`) with the disk room claimed, before anything
// is written: on failure (a full disk) the file keeps its old length and bytes. Nothing is done when
// the file does not grow.
uint32_t qel_pe_file_reserve(QelPeFile file, uint64_t oldSize, uint64_t newSize);

// Cuts the file to `size` bytes.
uint32_t qel_pe_file_truncate(QelPeFile file, uint64_t size);

// A read-only view of the first `size` bytes (not 0) of the file, released with qel_pe_file_unmap.
uint32_t qel_pe_file_map(QelPeFile file, uint64_t size, const uint8_t **view);
void qel_pe_file_unmap(const uint8_t *view, uint64_t size);

#endif  // QEL_PE_FILE_H
