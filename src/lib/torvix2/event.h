// Message routing: the library never prints; every diagnostic goes to one of
// the caller's three callbacks.
#ifndef TVX_EVENT_H
#define TVX_EVENT_H

#include "tvx_includes.h"

typedef struct tvx_event_mgr {
    void *m_error_data;
    void *m_warning_data;
    void *m_info_data;
    tvx_msg_callback error_handler;
    tvx_msg_callback warning_handler;
    tvx_msg_callback info_handler;
} tvx_event_mgr_t;

// printf-style; returns whether a handler was called.
TVX_BOOL tvx_event_msg(tvx_event_mgr_t *event_mgr, TVX_INT32 event_type, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Reports the message (printf-style) at the level and makes the caller
// return false when the condition holds.
#define TVX_FAIL_IF(p_cond, p_manager, p_level, ...)            \
    do {                                                        \
        if (p_cond) {                                           \
            tvx_event_msg((p_manager), (p_level), __VA_ARGS__); \
            return TVX_FALSE;                                   \
        }                                                       \
    } while (0)

void tvx_set_default_event_handler(tvx_event_mgr_t *p_manager);
void tvx_default_callback(const char *msg, void *client_data);

#endif
