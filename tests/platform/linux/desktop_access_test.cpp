// The Linux desktop's access answers: the settings program for each kind where it and its page are
// installed (folders made in a temp dir), and the accessibility bus asked through a real child (a
// stand-in dbus-send script in the program folder).
#include "platform/linux/desktop_access.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::platform::linux_ {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets a fresh temp dir in which bin stands for the program folder and share for the
// data folder, so the settings programs and pages installed on the machine cannot change an
// answer.
class DesktopAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share" / "applications");
  }

  // Writing a name again replaces its script, which is how dbus-send goes from yes to no within
  // one test. Mode 0755 is what lets the script run as a child.
  void install_program(std::string_view name, std::string_view script = "#!/bin/sh\nexit 0\n") {
    write_file(dir / "bin" / name, script);
    ::chmod((dir / "bin" / name).c_str(), 0755);
  }
  void install_page(std::string_view entry) { write_file(dir / "share" / "applications" / entry, "[Desktop Entry]\n"); }

  // The first folder of each list, nothing and home, is not made by these tests, so a lookup must
  // pass over a missing folder and go on to bin or share.
  DesktopAccess access(std::vector<std::string> desktops = {}, bool x11 = true) {
    return DesktopAccess({x11, std::move(desktops), {dir / "nothing", dir / "bin"}, {dir / "home", dir / "share"}});
  }

  testing::TempDir dir;
};

TEST_F(DesktopAccessTest, NothingInstalledMeansNoSettingsProgram) {
  auto bare = access({"GNOME"});
  for (auto kind : {AccessKind::accessibility, AccessKind::screen, AccessKind::app_data, AccessKind::local_network}) {
    EXPECT_EQ(bare.settings_program(kind), std::nullopt);
  }
  // The program without its page, or the page without its program, is not enough.
  install_page("gnome-network-panel.desktop");
  EXPECT_EQ(bare.settings_program(AccessKind::local_network), std::nullopt);
  // With the page left in place, installing the program next would complete the pair, and the last
  // check would get a settings program.
  fs::remove(dir / "share" / "applications" / "gnome-network-panel.desktop");
  install_program("gnome-control-center");
  EXPECT_EQ(bare.settings_program(AccessKind::local_network), std::nullopt);
}

TEST_F(DesktopAccessTest, EachKindOpensItsPageOfTheCurrentDesktopsSettings) {
  install_program("gnome-control-center");
  install_program("systemsettings");
  for (auto entry : {"gnome-universal-access-panel.desktop", "gnome-privacy-panel.desktop",
                     "gnome-applications-panel.desktop", "gnome-network-panel.desktop", "kcm_access.desktop",
                     "kcm_networkmanagement.desktop"}) {
    install_page(entry);
  }
  auto gnome = access({"ubuntu", "GNOME"});
  // The page is the entry's name without "gnome-" and "-panel.desktop", so
  // gnome-universal-access-panel.desktop gives universal-access. The KDE entries keep their whole
  // stem: kcm_access.desktop gives kcm_access.
  EXPECT_EQ(gnome.settings_program(AccessKind::accessibility), (SettingsProgram{"gnome-control-center", "universal-access"}));
  EXPECT_EQ(gnome.settings_program(AccessKind::screen), (SettingsProgram{"gnome-control-center", "privacy"}));
  EXPECT_EQ(gnome.settings_program(AccessKind::app_data), (SettingsProgram{"gnome-control-center", "applications"}));
  EXPECT_EQ(gnome.settings_program(AccessKind::local_network), (SettingsProgram{"gnome-control-center", "network"}));

  auto kde = access({"KDE"});
  EXPECT_EQ(kde.settings_program(AccessKind::accessibility), (SettingsProgram{"systemsettings", "kcm_access"}));
  EXPECT_EQ(kde.settings_program(AccessKind::local_network), (SettingsProgram{"systemsettings", "kcm_networkmanagement"}));
  // KDE has no page for the screen; GNOME's settings are installed too and serve.
  EXPECT_EQ(kde.settings_program(AccessKind::screen), (SettingsProgram{"gnome-control-center", "privacy"}));

  // Newer GNOME names its accessibility page differently; that name wins where it is installed.
  install_page("gnome-accessibility-panel.desktop");
  // The same object answers differently after the install, so the folders must be looked at on
  // each call and not once in the constructor. Both accessibility pages are installed at this
  // point.
  EXPECT_EQ(gnome.settings_program(AccessKind::accessibility), (SettingsProgram{"gnome-control-center", "accessibility"}));
}

TEST_F(DesktopAccessTest, ScreenCaptureNeedsAnXDisplay) {
  EXPECT_TRUE(access({}, true).can_capture_screen());
  EXPECT_FALSE(access({}, false).can_capture_screen());
}

TEST_F(DesktopAccessTest, TheAccessibilityBusIsAskedForItsAddress) {
  EXPECT_FALSE(access().has_accessibility());  // no dbus-send

  install_program("dbus-send", "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit 0\n");
  EXPECT_TRUE(access().has_accessibility());
  EXPECT_EQ(read_file(dir / "bin" / "dbus-send.args"),
            "--session --print-reply --reply-timeout=1000 --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress\n");

  install_program("dbus-send", "#!/bin/sh\nexit 1\n");  // no such service on the bus
  EXPECT_FALSE(access().has_accessibility());
}

TEST(DesktopAccessSetupTest, ReadsTheEnvironmentTheFreedesktopWay) {
  const char* names[] = {"DISPLAY", "XDG_CURRENT_DESKTOP", "PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"};
  std::vector<std::optional<std::string>> saved;
  for (auto name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  setenv("DISPLAY", ":0", 1);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  // Only the absolute entries count: relative/bin and the empty entry between the two colons are
  // dropped, leaving /usr/bin and /bin.
  setenv("PATH", "/usr/bin:relative/bin::/bin", 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  setenv("HOME", "/home/u", 1);
  auto setup = DesktopAccess::from_environment();
  EXPECT_TRUE(setup.has_x_display);
  EXPECT_EQ(setup.current_desktops, (std::vector<std::string>{"ubuntu", "GNOME"}));
  EXPECT_EQ(setup.program_folders, (std::vector<fs::path>{"/usr/bin", "/bin"}));
  EXPECT_EQ(setup.data_folders, (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));

  unsetenv("DISPLAY");
  setenv("XDG_DATA_HOME", "/d", 1);
  setenv("XDG_DATA_DIRS", "/opt/share", 1);
  setup = DesktopAccess::from_environment();
  EXPECT_FALSE(setup.has_x_display);
  EXPECT_EQ(setup.data_folders, (std::vector<fs::path>{"/d", "/opt/share"}));

  // The checks above are EXPECT and not ASSERT, so a failed one still reaches this loop and the
  // changed variables do not leak into later tests.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace quimbly::platform::linux_
