// The fixture of the X11 session's tests against a real X server: each test starts its own Xvfb (on a
// free display it picks itself, -displayfd) and the helper client (helper/helper.cpp), another program
// with a window that has the keyboard focus, which also plays the window manager, then opens the
// session on that display.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/processes.h"
#include "platform/x11/session.h"

namespace quimbly::platform::x11 {

class X11SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_.emplace(std::vector<std::string>{X11_HELPER}, std::vector<std::string>{"DISPLAY=" + server_.display()});
    ASSERT_EQ(helper_->line(), "ready");
    auto opened = X11Session::open(server_.display());
    ASSERT_TRUE(opened) << opened.error();
    session_ = std::move(*opened);
  }
  void TearDown() override {
    session_.reset();
    helper_.reset();
  }

  x11_testing::Server server_;
  std::optional<x11_testing::Child> helper_;
  std::unique_ptr<X11Session> session_;
};

}  // namespace quimbly::platform::x11
