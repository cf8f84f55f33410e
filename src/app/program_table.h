// The program's command table: the rows of every subsystem, gathered in one place.
#pragma once

#include "app/program.h"
#include "base/result.h"
#include "core/app.h"
#include "core/commands.h"

namespace quimbly::program_table {

// The one path of a change of the interface language: the tray menu and the window titles relabelled
// on the main thread, then every page gets the library anew ("library-changed"), its texts in the new
// language.
void relabel(app::App& app, const app::Program& program);

// Every row of the program; the rows that reach past their own subsystem (a change of the interface
// language, what the features offer one another) do it through `app` and `program`, which must outlive
// the table. An error (a name added twice, as `Table::add` words it) is a programming error found by
// the tests.
Result<commands::Table> make(app::App& app, const app::Program& program);

}  // namespace quimbly::program_table
