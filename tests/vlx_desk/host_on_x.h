#pragma once
// The window host with its main window, titled "main", on a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vlx_desk/window_host.h"
#include "x_session.h"

namespace vlx_desk {

class HostOnX : public ::testing::Test {
 protected:
  // A fixture may size main_ in its constructor; the host opens in SetUp.
  explicit HostOnX(int screen_w = 1280, int screen_h = 900) : x_(screen_w, screen_h) { main_.title = "main"; }
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty());
    setenv("DISPLAY", x_.display().c_str(), 1);
    unsetenv("LIBGL_ALWAYS_INDIRECT");
    std::string error;
    host_ = WindowHost::create(main_, &error);
    ASSERT_TRUE(host_) << error;
  }
  void TearDown() override { host_.reset(); }

  vl_test::XServer x_;
  WindowSpec main_;
  std::unique_ptr<WindowHost> host_;
};

}  // namespace vlx_desk
