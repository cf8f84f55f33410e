// The program's command table: the rows of every subsystem, gathered in one place.
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::program_table {

// Every row of the program. An error (a name added twice, as `Table::add` words it) is a programming
// error found by the tests.
Result<commands::Table> make();

}  // namespace quimbly::program_table
