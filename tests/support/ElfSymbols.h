#ifndef YOLCONFIG_TESTS_SUPPORT_ELFSYMBOLS_H_
#define YOLCONFIG_TESTS_SUPPORT_ELFSYMBOLS_H_

#include <set>
#include <string>

namespace testsupport {

// The dynamic symbols a 64-bit ELF shared object defines and exports (global
// or weak binding, default or protected visibility), mangled. Throws
// std::runtime_error when the file is not such an object.
std::set<std::string> exportedDynamicSymbols(const std::string& file);

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_ELFSYMBOLS_H_
