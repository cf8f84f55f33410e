quimbly_module(platform/linux USES base platform)
# thread_name.cpp belongs to the platform library (see platform/module.cmake).
get_target_property(linux_sources quimbly_platform_linux SOURCES)
list(FILTER linux_sources EXCLUDE REGEX "/thread_name\\.cpp$")
set_target_properties(quimbly_platform_linux PROPERTIES SOURCES "${linux_sources}")
