/*
 * Reads the JSON that EXPLAIN returns and walks its tree of plan nodes, parents before children.
 * One entry point gathers the (schema, relation) pairs it meets; the other stops at the first node
 * whose type is not listed or whose relation is not allowed. PgStore uses the first on its own
 * statement without criteria to learn the allowed pairs, then the second on the statement with
 * criteria, before running it. Text of another shape makes both return false.
 */
#include "PgPlanCheck.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "WordTable.h"

namespace oxilsettingsdb::pg {
namespace {

using nlohmann::json;

// A list of what may appear, so a node type that is missing here is refused, including one that a
// later server introduces. Function calls inside a node's filter are not looked at here; the
// lexical check covers those.
constexpr std::string_view kPlainNodes[] = {
    "Aggregate",
    "Append",
    "Bitmap Heap Scan",
    "Bitmap Index Scan",
    "BitmapAnd",
    "BitmapOr",
    "CTE Scan",
    "Gather",
    "Gather Merge",
    "Group",
    "Hash",
    "Hash Join",
    "Incremental Sort",
    "Index Only Scan",
    "Index Scan",
    "Limit",
    "Materialize",
    "Memoize",
    "Merge Append",
    "Merge Join",
    "Nested Loop",
    "Result",
    "SetOp",
    "Sort",
    "Subquery Scan",
    "Tid Range Scan",
    "Tid Scan",
    "Unique",
    "Values Scan",
    "WindowAgg",
    "Seq Scan",
};

// A missing key and a value that is no string both give "". For a node type that means refusal,
// for a relation name that the node scans no table itself.
std::string text(const json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Calls `visit` on every plan node under `node`; stops at the first false.
template <typename Visit>
bool walk(const json& node, Visit& visit) {
  if (!node.is_object() || !visit(node)) return false;
  const auto children = node.find("Plans");
  if (children == node.end()) return true;
  // A range-for over a JSON object would visit its values, so the list has to be checked for
  // first.
  if (!children->is_array()) return false;
  for (const json& child : *children) {
    if (!walk(child, visit)) return false;
  }
  return true;
}

// The top plan of EXPLAIN's JSON: [{"Plan": {...}}].
const json* topPlan(const json& document) {
  // A failed parse yields a discarded value, which is no array, so it ends here as well.
  if (!document.is_array() || document.size() != 1 || !document[0].is_object()) return nullptr;
  const auto plan = document[0].find("Plan");
  // The pointer leads into `document`, which must outlive its use.
  return plan != document[0].end() && plan->is_object() ? &*plan : nullptr;
}

}  // namespace

bool planRelations(const std::string& explainJson, RelationSet& out) {
  const json document = json::parse(explainJson, nullptr, /*allow_exceptions=*/false);
  const json* plan = topPlan(document);
  if (plan == nullptr) return false;
  auto collect = [&out](const json& node) {
    const std::string relation = text(node, "Relation Name");
    // Adds to `out` without clearing it, and pairs found before a malformed node stay there when
    // the walk fails.
    if (!relation.empty()) out.emplace(text(node, "Schema"), relation);
    return true;
  };
  return walk(*plan, collect);
}

bool planIsConfined(const std::string& explainJson, const RelationSet& allowed, std::string& why) {
  const json document = json::parse(explainJson, nullptr, /*allow_exceptions=*/false);
  const json* plan = topPlan(document);
  if (plan == nullptr) {
    why = "the server's plan could not be read";
    return false;
  }
  auto check = [&](const json& node) {
    const std::string type = text(node, "Node Type");
    if (!listed(kPlainNodes, type)) {
      why = "the criteria need a " + (type.empty() ? std::string("unknown") : type) + " step";
      return false;
    }
    const std::string relation = text(node, "Relation Name");
    // The schema is part of the match: a table of the same name in another schema is refused.
    if (!relation.empty() && allowed.count({text(node, "Schema"), relation}) == 0) {
      why = "the criteria read " + text(node, "Schema") + "." + relation;
      return false;
    }
    return true;
  };
  if (walk(*plan, check)) return true;
  // The walk can also fail on the tree's shape, where `check` gives no reason. This relies on
  // `why` coming in empty, as an older text would be kept.
  if (why.empty()) why = "the server's plan could not be read";
  return false;
}

}  // namespace oxilsettingsdb::pg
