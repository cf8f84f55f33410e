# The Secret Service keychain (GNOME Keyring, KeePassXC and others on the session bus) through
# libsecret; built only where pkg-config finds libsecret-1. libsecret stays private to this library:
# its compile flags (-pthread among them) would not match the shared precompiled header, so this one
# library is built without it and passes on only the link.
quimbly_module(platform/secret USES platform)
target_link_libraries(quimbly_platform_secret PRIVATE PkgConfig::platform_secret)
set_target_properties(quimbly_platform_secret PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
