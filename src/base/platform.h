#pragma once

// Which platform-specific facilities this build may use. A build configured with
// VELLIX_PORTABLE (the "posix" preset) turns every Linux- or glibc-only one off, so
// that the paths macOS and other POSIX systems take are compiled and tested on
// Linux as well. Code asks these, never __linux__ or __GLIBC__ directly.
#if defined(__linux__) && !defined(VELLIX_PORTABLE)
#define VELLIX_LINUX 1
#else
#define VELLIX_LINUX 0
#endif

#if defined(__GLIBC__) && !defined(VELLIX_PORTABLE)
#define VELLIX_GLIBC 1
#else
#define VELLIX_GLIBC 0
#endif
