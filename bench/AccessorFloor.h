#ifndef YOLCONFIG_BENCH_ACCESSORFLOOR_H_
#define YOLCONFIG_BENCH_ACCESSORFLOOR_H_

// The least a call into another shared library can cost: a function that
// does what instance() does once the accessor exists (an acquire load of an
// atomic pointer and a null test), built as a shared library of its own.
__attribute__((visibility("default"))) void* benchFloorInstance();

#endif  // YOLCONFIG_BENCH_ACCESSORFLOOR_H_
