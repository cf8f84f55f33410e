// A test in English: messages can be compared whole, whatever language another test left behind.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "locale/locale.h"

namespace quimbly::testing {

// Switches to English for the test and back afterwards, so messages can be compared whole.
class EnglishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::string(locale::current());
    locale::set("en");
  }
  void TearDown() override { locale::set(saved_); }

 private:
  std::string saved_;
};

}  // namespace quimbly::testing
