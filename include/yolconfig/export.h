#ifndef YOLCONFIG_EXPORT_H_
#define YOLCONFIG_EXPORT_H_

// YOLCONFIG_API marks what libyolconfig exports. The library's own build
// defines YOLCONFIG_COMPILING; hosts see the import side.
#if defined(_WIN32)
#if defined(YOLCONFIG_COMPILING)
#define YOLCONFIG_API __declspec(dllexport)
#else
#define YOLCONFIG_API __declspec(dllimport)
#endif
#else
#if defined(YOLCONFIG_COMPILING)
#define YOLCONFIG_API __attribute__((visibility("default")))
#else
#define YOLCONFIG_API
#endif
#endif

#endif  // YOLCONFIG_EXPORT_H_
