// Codestream information: the main header's parameters, copied into the
// public records of torvix.h for callers that show or inspect them.
#ifndef TVX_CSTR_INFO_H
#define TVX_CSTR_INFO_H

#include "j2k.h"

// A new record of the header `p_j2k` has read, or null (header not read,
// allocation failure). Freed with tvx_cstr_info_destroy.
tvx_codestream_info_t *tvx_j2k_get_cstr_info(const tvx_j2k_t *p_j2k);
void tvx_cstr_info_destroy(tvx_codestream_info_t *p_info);

#endif
