// How the resource engine reaches the file it rewrites: one implementation per host.
#pragma once

#include <stdint.h>

// The platform's error code for the system error `e` (errno) met while reading or writing the file.
uint32_t qel_pe_error_of_errno(int e);
