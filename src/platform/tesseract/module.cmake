# Text recognition by Tesseract; built where pkg-config finds it (QUIMBLY_DESKTOP_BACKENDS).
quimbly_module(platform/tesseract USES platform LIBS PkgConfig::platform_tesseract gomp)

# The program does not link the engine: it opens it as a plugin when it first reads a picture
# (platform/recognition_plugin.h), from this library in its own folder. Built from the engine's own
# sources, position-independent, with only the entry point exported; everything it needs besides is
# resolved when it is linked.
add_library(quimbly-ocr MODULE ${CMAKE_CURRENT_LIST_DIR}/tesseract_recognition.cpp ${CMAKE_CURRENT_LIST_DIR}/plugin/entry.cpp)
target_include_directories(quimbly-ocr PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quimbly-ocr PRIVATE PkgConfig::platform_tesseract gomp fmt::fmt)
set_target_properties(quimbly-ocr PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
if(NOT QUIMBLY_SANITIZE)
  target_link_options(quimbly-ocr PRIVATE -Wl,-z,defs)
endif()
