#include "testing/stored_types.h"

namespace quimbly::testing {

std::map<std::string, std::string> text_column_types(SQLite::Database& db) {
  std::map<std::string, std::string> types;
  SQLite::Statement columns(db,
                            "SELECT t.name,c.name FROM pragma_table_list t JOIN pragma_table_info(t.name) c "
                            "WHERE t.schema='main' AND t.name NOT LIKE 'sqlite_%' AND "
                            "((t.type='table' AND upper(c.type)='TEXT') OR t.type='virtual')");
  while (columns.executeStep()) {
    const std::string table = columns.getColumn(0).getString();
    const std::string column = columns.getColumn(1).getString();
    // Identifiers cannot be bound as parameters, so they are spliced in. A column holding a text
    // and then a blob gives "text,blob".
    SQLite::Statement stored(db, "SELECT coalesce(group_concat(DISTINCT typeof(\"" + column + "\")),'') FROM \"" +
                                     table + "\" WHERE \"" + column + "\" IS NOT NULL");
    stored.executeStep();
    types[table + "." + column] = stored.getColumn(0).getString();
  }
  return types;
}

}  // namespace quimbly::testing
