# The top: the only module that knows every other one and the backends; nothing uses it.
quimbly_module(app USES base locale platform ${QUIMBLY_BACKENDS} native core clipboard/recording clipboard/commands clipboard/recognition pet_menu idle_release quimbly_window window_material focus_clock shortcuts
               permissions autostart desktop keychain_watch tray_menu app_events companion library inbox skill_paths pet file_transfer
               brain brain/hooks host memory external reminders selection chat screen snip_card ocr usage history/host_methods companion/runtime companion/settings_page
               chat_images/commands chat_window chat_window/commands clipboard/panel external/commands tool_cards tool_cards/host_methods tool_cards/commands memory/commands persona chat/turn bubble_history model_setup companion/save
               documents documents/commands documents/host_methods teaching teaching/archive teaching/drafts teaching/commands
               focus reminders/commands reminders/host_methods reminders/delivery reminders/tasks todo/runtime todo/commands todo/host_methods todo/plan voice translation phone)
add_executable(quimbly ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quimbly PRIVATE quimbly_app)
target_compile_options(quimbly PRIVATE ${QUIMBLY_MODULE_OPTIONS})
target_precompile_headers(quimbly REUSE_FROM quimbly_pch)
# The desktop's keychain, where libsecret is installed.
if("platform/secret" IN_LIST QUIMBLY_BACKENDS)
  target_compile_definitions(quimbly PRIVATE QUIMBLY_SECRET_SERVICE)
endif()
# Text recognition by Tesseract, where it is installed: opened as a plugin at the first picture read
# (platform/recognition_plugin.h), so neither the top nor the program links the engine's library.
if("platform/tesseract" IN_LIST QUIMBLY_BACKENDS)
  target_compile_definitions(quimbly PRIVATE QUIMBLY_TESSERACT)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(app_libraries quimbly_app ${property})
    list(REMOVE_ITEM app_libraries quimbly_platform_tesseract)
    set_target_properties(quimbly_app PROPERTIES ${property} "${app_libraries}")
  endforeach()
  add_dependencies(quimbly quimbly-ocr)
endif()
# The X11 desktop session, where its libraries are installed.
if("platform/x11" IN_LIST QUIMBLY_BACKENDS)
  target_compile_definitions(quimbly PRIVATE QUIMBLY_X11_SESSION)
endif()
