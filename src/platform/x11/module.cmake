# The desktop session over X11 (Xlib with XFixes, XTest and the screen-saver extension) and AT-SPI;
# built only where pkg-config finds those libraries (QUIMBLY_DESKTOP_BACKENDS). The libraries stay
# private to this one library, built without the shared precompiled header: AT-SPI's compile flags
# (-pthread among them) would not match it.
quimbly_module(platform/x11 APART USES base platform)
target_link_libraries(quimbly_platform_x11 PRIVATE PkgConfig::platform_x11)
set_target_properties(quimbly_platform_x11 PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
# AT-SPI's objects are GObjects.
pkg_check_modules(platform_x11_gobject REQUIRED IMPORTED_TARGET gobject-2.0)
target_link_libraries(quimbly_platform_x11 PRIVATE PkgConfig::platform_x11_gobject)
