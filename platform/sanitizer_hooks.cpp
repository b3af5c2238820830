// The hooks a sanitizer runtime asks the program for. Each is one function
// for the whole process: the runtime calls it once, as the process starts,
// and what it returns holds for every thread and every library in it. So they
// live in a file of their own, not beside one of the files that use the
// libraries they name.
#include "platform/sanitizer_hooks.h"

#if defined(__SANITIZE_THREAD__)
// GLib, GIO and dconf's GSettings module are not built with ThreadSanitizer,
// and their locks (futexes of their own, recursive locks it sees only half
// of) are invisible to it: their worker threads (the file monitor of the
// key-file store, the D-Bus worker) look like races with the thread that
// handed them the data, and their type lock like a double lock. Nothing of
// ours is touched there.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "mutex:libglib-2.0.so.0\n"
         "mutex:libgobject-2.0.so.0\n"
         "mutex:libgio-2.0.so.0\n"
         "deadlock:libglib-2.0.so.0\n"
         "deadlock:libgobject-2.0.so.0\n"
         "deadlock:libgio-2.0.so.0\n"
         "called_from_lib:libdconfsettings.so\n"
         "race:libdconfsettings.so\n"
         "mutex:libdconfsettings.so\n";
}

namespace platform {
const bool kSanitizerHooksLinked = true;
}  // namespace platform
#endif
