quimbly_module(platform USES base)
# Naming threads is the one system call every layer makes: its Linux code is built in here, and left
# out of platform/linux's own library.
target_sources(quimbly_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/thread_name.cpp)
