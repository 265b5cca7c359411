// An ordered list of codec steps, run in order until the first one fails.
#ifndef TVX_FUNCTION_LIST_H
#define TVX_FUNCTION_LIST_H

#include "event.h"
#include "tvx_includes.h"

typedef void (*tvx_procedure)(void);

struct tvx_j2k;
struct tvx_stream_private;
// Every procedure the codec queues has this shape; the list stores them as
// tvx_procedure and calls them back through this exact type.
typedef TVX_BOOL (*tvx_j2k_procedure)(struct tvx_j2k *p_j2k, struct tvx_stream_private *p_stream,
                                      tvx_event_mgr_t *p_manager);

typedef struct tvx_procedure_list {
    TVX_UINT32 m_nb_procedures;
    TVX_UINT32 m_nb_max_procedures;
    tvx_procedure *m_procedures;
} tvx_procedure_list_t;

tvx_procedure_list_t *tvx_procedure_list_create(void);
void tvx_procedure_list_destroy(tvx_procedure_list_t *p_list);
TVX_BOOL tvx_procedure_list_add_procedure(tvx_procedure_list_t *p_validation_list, tvx_procedure p_procedure,
                                          tvx_event_mgr_t *p_manager);
TVX_UINT32 tvx_procedure_list_get_nb_procedures(tvx_procedure_list_t *p_validation_list);
tvx_procedure *tvx_procedure_list_get_first_procedure(tvx_procedure_list_t *p_validation_list);
void tvx_procedure_list_clear(tvx_procedure_list_t *p_validation_list);

// Runs the procedures in insertion order while they succeed, then empties
// the list whatever the outcome. An empty list succeeds.
TVX_BOOL tvx_j2k_exec(struct tvx_j2k *p_j2k, tvx_procedure_list_t *p_procedure_list,
                      struct tvx_stream_private *p_stream, tvx_event_mgr_t *p_manager);

#endif
