#include "app/program_table.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/command_names.h"

namespace quimbly {
namespace {

TEST(ProgramTableTest, EveryRowIsACommandOfTheListAndTheRestAreMissing) {
  auto program = program_table::make();
  ASSERT_TRUE(program) << program.error();
  auto missing = commands::missing_commands(*program);
  EXPECT_EQ(missing.size() + program->size(), commands::all_commands().size());
  EXPECT_EQ(commands::all_commands().size(), 221u);
  for (const auto& name : program->names()) {
    EXPECT_EQ(std::count(missing.begin(), missing.end(), name), 0) << name;
  }
}

}  // namespace
}  // namespace quimbly
