#ifndef OXIL_TAO_EXPORT_H_
#define OXIL_TAO_EXPORT_H_

// OXIL_TAO_API marks what our CDR layer exports; its own build defines
// OXIL_TAO_COMPILING.
#if defined(_WIN32)
#if defined(OXIL_TAO_COMPILING)
#define OXIL_TAO_API __declspec(dllexport)
#else
#define OXIL_TAO_API __declspec(dllimport)
#endif
#else
#define OXIL_TAO_API __attribute__((visibility("default")))
#endif

#endif  // OXIL_TAO_EXPORT_H_
