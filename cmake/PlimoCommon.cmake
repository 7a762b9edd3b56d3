# Flags and helpers shared by every plimo target.

set(PLIMO_WARNINGS -Wall -Wextra -Wformat=2 -Wformat-security)

if(PLIMO_SANITIZE)
  set(PLIMO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${PLIMO_SANITIZE_FLAGS})
  add_link_options(${PLIMO_SANITIZE_FLAGS})
endif()

# Folders that hold a CMakeLists.txt are added; the others are still to be written.
function(plimo_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# plimo_library(name [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library of plimo's own code: warnings on, its folder's parent as the public include root, so that
# headers are included as "runtime/Logger.h", "database/DBManager.h", "zolpex/zolpex.h".
function(plimo_library name)
  cmake_parse_arguments(ARG "SHARED" "INCLUDE_ROOT" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_compile_options(${name} PRIVATE ${PLIMO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# An executable of the installation: built into the stage folder, finding its libraries beside it.
function(plimo_stage_executable name)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PLIMO_STAGE_DIR}
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  target_compile_options(${name} PRIVATE ${PLIMO_WARNINGS})
endfunction()
