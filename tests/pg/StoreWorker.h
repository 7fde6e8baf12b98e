#ifndef YOLCONFIG_TESTS_PG_STOREWORKER_H_
#define YOLCONFIG_TESTS_PG_STOREWORKER_H_

// The two trees that the concurrent processes test switches between, and
// what the listing and the lookups answer on each. Every group of one is in
// the other, so that one replaceGroups() turns either into the other.

#include <string>

#include "SettingsFixture.h"

namespace storeworker {

testsupport::FixtureTree tree(bool second);
std::string listing(bool second);
// "agentId moduleId" that get_svcinfo_new gives for `service`.
std::string lookup(const std::string& service, bool second);

}  // namespace storeworker

#endif  // YOLCONFIG_TESTS_PG_STOREWORKER_H_
