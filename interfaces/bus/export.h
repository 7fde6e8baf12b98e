#ifndef OXIL_BUS_EXPORT_H_
#define OXIL_BUS_EXPORT_H_

// OXIL_BUS_API marks what the bus invocation library exports; its own build
// defines OXIL_BUS_COMPILING.
#if defined(_WIN32)
#if defined(OXIL_BUS_COMPILING)
#define OXIL_BUS_API __declspec(dllexport)
#else
#define OXIL_BUS_API __declspec(dllimport)
#endif
#else
#define OXIL_BUS_API __attribute__((visibility("default")))
#endif

#endif  // OXIL_BUS_EXPORT_H_
