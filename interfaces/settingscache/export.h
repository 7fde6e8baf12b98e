#ifndef OXIL_SETTINGSCACHE_EXPORT_H_
#define OXIL_SETTINGSCACHE_EXPORT_H_

// OXIL_SETTINGSCACHE_API marks what the settings cache library exports; its
// own build defines OXIL_SETTINGSCACHE_COMPILING.
#if defined(_WIN32)
#if defined(OXIL_SETTINGSCACHE_COMPILING)
#define OXIL_SETTINGSCACHE_API __declspec(dllexport)
#else
#define OXIL_SETTINGSCACHE_API __declspec(dllimport)
#endif
#else
#define OXIL_SETTINGSCACHE_API __attribute__((visibility("default")))
#endif

#endif  // OXIL_SETTINGSCACHE_EXPORT_H_
