#ifndef OXIL_SETTINGSDB_EXPORT_H_
#define OXIL_SETTINGSDB_EXPORT_H_

// OXIL_SETTINGSDB_API marks what the settings database access library
// exports; its own build defines OXIL_SETTINGSDB_COMPILING.
#if defined(_WIN32)
#if defined(OXIL_SETTINGSDB_COMPILING)
#define OXIL_SETTINGSDB_API __declspec(dllexport)
#else
#define OXIL_SETTINGSDB_API __declspec(dllimport)
#endif
#else
#define OXIL_SETTINGSDB_API __attribute__((visibility("default")))
#endif

#endif  // OXIL_SETTINGSDB_EXPORT_H_
