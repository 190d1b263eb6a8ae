# Strict warnings for our own targets; third-party headers come in as SYSTEM.
function(quillor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  if(QUILLOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A static library for one subsystem folder: quillor_library(name SOURCES ... DEPS ...)
function(quillor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quillor_warnings(${name})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, in name order, so a new
# subsystem, service, test server or benchmark joins the build without editing its parent.
# quillor_add_subdirectories(FIRST name...) adds the named folders before the others: Ninja starts
# ready compiles in the order of the build file, so the slowest ones listed first leave the
# critical path of a fresh build instead of ending it. EXCEPT names folders added elsewhere.
function(quillor_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "FIRST;EXCEPT" ${ARGN})
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dirs)
  set(first "")
  foreach(name IN LISTS ARG_FIRST)
    list(APPEND first ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endforeach()
  foreach(name IN LISTS ARG_EXCEPT)
    list(REMOVE_ITEM dirs ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endforeach()
  list(REMOVE_ITEM dirs ${first})
  list(PREPEND dirs ${first})
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# quillor_embed_text(FILE path TEMPLATE header.in OUTPUT relative/header.hpp VARIABLE name)
# Reads a configuration text at configure time into VARIABLE and writes the header from the
# template into the target folder's generated/ directory; a change of the text reconfigures.
# Sets quillor_generated_dir in the caller's scope for target_include_directories.
function(quillor_embed_text)
  cmake_parse_arguments(ARG "" "FILE;TEMPLATE;OUTPUT;VARIABLE" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_FILE})
  file(READ ${ARG_FILE} ${ARG_VARIABLE})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  configure_file(${ARG_TEMPLATE} ${generated}/${ARG_OUTPUT} @ONLY)
  set(quillor_generated_dir ${generated} PARENT_SCOPE)
endfunction()
