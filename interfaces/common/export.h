#ifndef OXIL_COMMON_EXPORT_H_
#define OXIL_COMMON_EXPORT_H_

// OXIL_COMMON_API marks what the common types library exports; its own build
// defines OXIL_COMMON_COMPILING.
#if defined(_WIN32)
#if defined(OXIL_COMMON_COMPILING)
#define OXIL_COMMON_API __declspec(dllexport)
#else
#define OXIL_COMMON_API __declspec(dllimport)
#endif
#else
#define OXIL_COMMON_API __attribute__((visibility("default")))
#endif

#endif  // OXIL_COMMON_EXPORT_H_
