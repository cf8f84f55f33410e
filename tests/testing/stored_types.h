// What SQLite actually stored in a database's text columns, for tests that check values are written as
// TEXT (a BLOB of the same bytes equals no text in SQL).
#pragma once

#include <map>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace quimbly::testing {

// "table.column" -> the distinct storage classes of its non-NULL values, comma-separated in SQLite's
// order of first appearance ("" while the column holds none), for every column declared TEXT and every
// column of a virtual table (full-text tables have no declared types). SQLite's own tables and the
// shadow tables of virtual tables are left out.
std::map<std::string, std::string> text_column_types(SQLite::Database& db);

}  // namespace quimbly::testing
