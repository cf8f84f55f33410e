# The desktop on X11: GTK 3 windows with WebKitGTK pages, the AppIndicator tray, global shortcuts grabbed
# on the X server. Built only where pkg-config finds its libraries (see the top CMakeLists.txt).
# pkg-config hands GTK's users "-pthread" as a compile option; it only defines _REENTRANT, which glibc no
# longer reads, and it would keep every user of this module from the shared precompiled header.
get_target_property(gtk_options PkgConfig::platform_gtk INTERFACE_COMPILE_OPTIONS)
if(gtk_options)
  list(REMOVE_ITEM gtk_options -pthread)
  set_target_properties(PkgConfig::platform_gtk PROPERTIES INTERFACE_COMPILE_OPTIONS "${gtk_options}")
endif()
# The indicator library and the libraries it brings are not linked: the tray opens it when its icon is
# installed, after the pet's first frame (tray.cpp). Its headers stay.
get_target_property(gtk_libraries PkgConfig::platform_gtk INTERFACE_LINK_LIBRARIES)
list(FILTER gtk_libraries EXCLUDE REGEX "/lib(ayatana-[^/]*|dbusmenu-[^/]*)\\.so$")
set_target_properties(PkgConfig::platform_gtk PROPERTIES INTERFACE_LINK_LIBRARIES "${gtk_libraries}")
pkg_check_modules(QUIMBLY_XCB REQUIRED IMPORTED_TARGET xcb)
quimbly_module(platform/gtk APART USES base platform LIBS PkgConfig::platform_gtk PkgConfig::QUIMBLY_XCB)
target_compile_definitions(quimbly_platform_gtk PUBLIC QUIMBLY_DESKTOP_GTK=1)
