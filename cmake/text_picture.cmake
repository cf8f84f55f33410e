# Pictures with drawn text (tests/testing/text_picture.h) for the text-recognition tests and benchmark,
# made once for both. Pango and cairo come with the desktop packages of scripts/bootstrap; their flags
# (-pthread among them) stay inside this library, so its users keep the shared precompiled header.
if(NOT TARGET quimbly_text_picture)
  pkg_check_modules(PANGOCAIRO IMPORTED_TARGET GLOBAL pangocairo)
  if(PANGOCAIRO_FOUND)
    add_library(quimbly_text_picture STATIC ${CMAKE_SOURCE_DIR}/tests/testing/text_picture.cpp)
    target_include_directories(quimbly_text_picture PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(quimbly_text_picture PUBLIC quimbly_base PRIVATE PkgConfig::PANGOCAIRO)
  endif()
endif()
