// Named parameters of a statement turned into positional markers.
#pragma once

#include <string>
#include <vector>

namespace tarvo::db {

// A statement with its named parameters (":NAME") replaced by positional
// markers. `positions` holds, for each marker in order, the upper-case
// name (empty for a bare "?" written in the statement, which is always
// bound as NULL); `names` the distinct names in order of first appearance,
// as written. Quoted strings ('...' and "...") and comments (-- and /* */)
// are copied unscanned. Statements beginning with CREATE, ALTER or RECREATE
// have no parameters (their PSQL bodies name variables as :NAME); in an
// EXECUTE BLOCK only the header before the body's AS takes parameters.
struct ParsedStatement {
  std::string positionalSql;
  std::vector<std::string> positions;
  std::vector<std::string> names;
};
ParsedStatement ParseNamedParameters(const std::string& sql);

}  // namespace tarvo::db
