/*
 * Keeps a growable array of function pointers and runs it as one batch for the codec. Steps are
 * added, tvx_j2k_exec calls them in order, and the list is then emptied but keeps its array, so it
 * can be filled again for the next batch. A failure to grow while adding discards everything
 * queued so far.
 */
#include "function_list.h"

#include "tvx_malloc.h"

#define TVX_VALIDATION_SIZE 10

tvx_procedure_list_t *tvx_procedure_list_create(void) {
    tvx_procedure_list_t *validation = static_cast<tvx_procedure_list_t *>(tvx_calloc(1, sizeof(tvx_procedure_list_t)));
    if (!validation) return nullptr;
    validation->m_nb_max_procedures = TVX_VALIDATION_SIZE;
    validation->m_procedures = static_cast<tvx_procedure *>(tvx_calloc(TVX_VALIDATION_SIZE, sizeof(tvx_procedure)));
    if (!validation->m_procedures) {
        tvx_free(validation);
        return nullptr;
    }
    return validation;
}

void tvx_procedure_list_destroy(tvx_procedure_list_t *p_list) {
    if (!p_list) return;
    tvx_free(p_list->m_procedures);
    tvx_free(p_list);
}

TVX_BOOL tvx_procedure_list_add_procedure(tvx_procedure_list_t *p_validation_list, tvx_procedure p_procedure,
                                          tvx_event_mgr_t *p_manager) {
    // Grows only when count equals capacity: the eleventh add finds 10 and 10 and asks for 20. The
    // sum is made in 64 bits so that it cannot wrap.
    if (p_validation_list->m_nb_max_procedures == p_validation_list->m_nb_procedures &&
        !tvx_grow_array(&p_validation_list->m_procedures, &p_validation_list->m_nb_max_procedures,
                        static_cast<TVX_UINT64>(p_validation_list->m_nb_max_procedures) + TVX_VALIDATION_SIZE)) {
        // The list ends up empty, not as it was. Running it then would do nothing and return true,
        // so callers must heed the false returned here.
        tvx_free(p_validation_list->m_procedures);
        p_validation_list->m_nb_max_procedures = 0;
        p_validation_list->m_nb_procedures = 0;
        p_validation_list->m_procedures = nullptr;
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory to add a new validation procedure\n");
        return TVX_FALSE;
    }
    p_validation_list->m_procedures[p_validation_list->m_nb_procedures] = p_procedure;
    ++p_validation_list->m_nb_procedures;
    return TVX_TRUE;
}

TVX_UINT32 tvx_procedure_list_get_nb_procedures(tvx_procedure_list_t *p_validation_list) {
    return p_validation_list->m_nb_procedures;
}

tvx_procedure *tvx_procedure_list_get_first_procedure(tvx_procedure_list_t *p_validation_list) {
    return p_validation_list->m_procedures;
}

void tvx_procedure_list_clear(tvx_procedure_list_t *p_validation_list) { p_validation_list->m_nb_procedures = 0; }

TVX_BOOL tvx_j2k_exec(struct tvx_j2k *p_j2k, tvx_procedure_list_t *p_procedure_list,
                      struct tvx_stream_private *p_stream, tvx_event_mgr_t *p_manager) {
    // Count and array are read once up front, so a step added by a running procedure would not run
    // and is dropped by the clear below.
    TVX_UINT32 nb_proc = tvx_procedure_list_get_nb_procedures(p_procedure_list);
    tvx_procedure *procedure = tvx_procedure_list_get_first_procedure(p_procedure_list);
    TVX_BOOL result = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < nb_proc && result; ++i)
        result = (reinterpret_cast<tvx_j2k_procedure>(procedure[i]))(p_j2k, p_stream, p_manager);
    tvx_procedure_list_clear(p_procedure_list);
    return result;
}
