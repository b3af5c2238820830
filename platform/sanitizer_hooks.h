// Links the process-wide sanitizer hooks of sanitizer_hooks.cpp into every
// program that uses a library they are about. A file of the static platform
// library goes into a program only when something refers to it, and the
// sanitizer runtime brings a weak default hook of its own, so without a
// reference the hooks would be left out without a word. Each platform file
// that uses such a library (GLib, GIO) includes this header.
#pragma once

namespace platform {

#if defined(__SANITIZE_THREAD__)
// Defined beside the hooks: referring to it links them.
extern const bool kSanitizerHooksLinked;
[[gnu::used]] static const bool* const kLinkSanitizerHooks = &kSanitizerHooksLinked;
#endif

}  // namespace platform
