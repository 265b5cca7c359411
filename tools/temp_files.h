// Temporary files that must not outlive an interrupted run. A writer
// registers each temporary it creates; a SIGINT, SIGTERM or SIGHUP then
// removes every registered file before the process dies of the signal.
#ifndef TVX_TOOLS_TEMP_FILES_H
#define TVX_TOOLS_TEMP_FILES_H

namespace tvxtool {

// Installs the signal handlers, and ignores SIGXFSZ so that a write beyond
// the file-size limit fails (and is cleaned up) instead of killing the tool.
// Call once, early in main, before any thread is started.
void install_temp_file_cleanup();

// `path` must stay valid until unregistered. Returns a slot, or -1 when the
// table is full (the file is then only removed on ordinary errors).
int register_temp_file(const char *path);
void unregister_temp_file(int slot);

// Holds SIGINT, SIGTERM and SIGHUP back from threads started while it lives
// (they inherit the mask), so that the handler runs on the main thread.
class SignalsHeldFromNewThreads {
public:
    SignalsHeldFromNewThreads();
    ~SignalsHeldFromNewThreads();
    SignalsHeldFromNewThreads(const SignalsHeldFromNewThreads &) = delete;
    SignalsHeldFromNewThreads &operator=(const SignalsHeldFromNewThreads &) = delete;

private:
    unsigned char saved_[128];  // the caller's sigset_t
};

}  // namespace tvxtool

#endif
