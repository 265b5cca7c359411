/*
 * Formats a diagnostic and hands it to the handler registered for its level, along with that
 * handler's own data pointer. Installing the defaults fills all three slots with a do-nothing
 * callback, so messages are dropped silently yet still count as delivered.
 */
#include "event.h"

#include <cstdarg>

void tvx_default_callback(const char *msg, void *client_data) {
    TVX_ARG_NOT_USED(msg);
    TVX_ARG_NOT_USED(client_data);
}

TVX_BOOL tvx_event_msg(tvx_event_mgr_t *p_event_mgr, TVX_INT32 event_type, const char *fmt, ...) {
    enum { MSG_SIZE = 512 };
    if (p_event_mgr == nullptr) return TVX_FALSE;

    tvx_msg_callback handler;
    void *data;
    switch (event_type) {
        case TVX_MSG_ERROR:
            handler = p_event_mgr->error_handler;
            data = p_event_mgr->m_error_data;
            break;
        case TVX_MSG_WARNING:
            handler = p_event_mgr->warning_handler;
            data = p_event_mgr->m_warning_data;
            break;
        case TVX_MSG_INFO:
            handler = p_event_mgr->info_handler;
            data = p_event_mgr->m_info_data;
            break;
        default:
            return TVX_FALSE;
    }
    if (handler == nullptr) return TVX_FALSE;
    if (fmt == nullptr) return TVX_TRUE;

    // Lives on the stack, so a handler that wants to keep the text must copy it before returning.
    char message[MSG_SIZE];
    memset(message, 0, MSG_SIZE);
    va_list arg;
    va_start(arg, fmt);
    // Longer text is cut, not refused: a 600-character message arrives as its first 511 characters
    // plus the terminator.
    vsnprintf(message, MSG_SIZE, fmt, arg);
    va_end(arg);
    message[MSG_SIZE - 1] = '\0';
    handler(message, data);
    return TVX_TRUE;
}

void tvx_set_default_event_handler(tvx_event_mgr_t *p_manager) {
    p_manager->m_error_data = nullptr;
    p_manager->m_warning_data = nullptr;
    p_manager->m_info_data = nullptr;
    p_manager->error_handler = tvx_default_callback;
    p_manager->warning_handler = tvx_default_callback;
    p_manager->info_handler = tvx_default_callback;
}
