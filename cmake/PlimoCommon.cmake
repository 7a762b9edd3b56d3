# Flags and helpers shared by every plimo target.

set(PLIMO_WARNINGS -Wall -Wextra -Wformat=2 -Wformat-security)
if(PLIMO_UNITY_BUILD)
  # A batch includes its files, so GCC takes a test fixture in a file's anonymous namespace for one
  # of a header's and warns of every test derived from it.
  list(APPEND PLIMO_WARNINGS -Wno-subobject-linkage)
endif()

if(PLIMO_SANITIZE AND PLIMO_TSAN)
  message(FATAL_ERROR "PLIMO_SANITIZE and PLIMO_TSAN exclude each other: use two build folders")
endif()
if(PLIMO_SANITIZE)
  set(PLIMO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${PLIMO_SANITIZE_FLAGS})
  add_link_options(${PLIMO_SANITIZE_FLAGS})
endif()
if(PLIMO_TSAN)
  set(PLIMO_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${PLIMO_TSAN_FLAGS})
  add_link_options(${PLIMO_TSAN_FLAGS})
endif()

include(PlimoLayers)

# plimo_add_subdirectories(folder... [PLANNED folder...])
# Every folder named must hold a CMakeLists.txt: a folder the build would silently skip is an error.
# PLANNED folders are being written on other branches: skipped while they hold no file of their own,
# an error once they hold files but no CMakeLists.txt. Whoever creates one moves it before PLANNED.
function(plimo_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "PLANNED" ${ARGN})
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS ARG_PLANNED)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    if(EXISTS ${path}/CMakeLists.txt)
      add_subdirectory(${dir})
      continue()
    endif()
    file(GLOB ownFiles LIST_DIRECTORIES false ${path}/*)
    if(dir IN_LIST ARG_PLANNED AND NOT ownFiles)
      continue()
    endif()
    message(FATAL_ERROR "${path} has no CMakeLists.txt: its files would not be built")
  endforeach()
endfunction()

# The folders added under `dir`, itself included, at any depth.
function(plimo_added_directories dir out)
  set(all ${dir})
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    plimo_added_directories(${child} below)
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Called at the end of a source root's CMakeLists.txt: every source file under it must belong to a
# folder the build added (its own or the nearest one above it with a CMakeLists.txt), so that no
# folder is left out because nobody listed it.
function(plimo_check_every_folder_built)
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  plimo_added_directories(${root} added)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${root}/*.c ${root}/*.cpp ${root}/*.h)
  set(missing)
  foreach(source IN LISTS sources)
    get_filename_component(dir ${source} DIRECTORY)
    set(owner ${dir})
    while(NOT EXISTS ${owner}/CMakeLists.txt)
      get_filename_component(owner ${owner} DIRECTORY)
    endwhile()
    if(owner STREQUAL root AND NOT dir STREQUAL root)
      list(APPEND missing "${dir} has no CMakeLists.txt")
    elseif(NOT owner IN_LIST added)
      list(APPEND missing "${owner} is not added by the folder above it")
    endif()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Sources the build would leave out:\n  ${text}")
  endif()
endfunction()

# plimo_library(name [SHARED] [LAYER layer] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library of plimo's own code: warnings on, its folder's parent as the public include root, so that
# headers are included as "runtime/Logger.h", "database/DBManager.h", "zolpex/zolpex.h". Its layer
# (cmake/PlimoLayers.cmake) is that of its folder unless LAYER names another; the build then refuses
# includes and links of the layers it may not use.
function(plimo_library name)
  cmake_parse_arguments(ARG "SHARED" "INCLUDE_ROOT;LAYER" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
    # Linked with its installed RUNPATH only: the build folder's absolute path must not travel with
    # the staged library (a folder of that name elsewhere would be searched first).
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_compile_options(${name} PRIVATE ${PLIMO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  plimo_assign_layer(${name} "${ARG_LAYER}")
endfunction()

# An executable of the installation: built into the stage folder, finding its libraries beside it
# ($ORIGIN only, as for the shared libraries).
# plimo_stage_executable(name [LAYER layer]): the layer as for plimo_library.
function(plimo_stage_executable name)
  cmake_parse_arguments(ARG "" "LAYER" "" ${ARGN})
  plimo_assign_layer(${name} "${ARG_LAYER}")
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PLIMO_STAGE_DIR}
    INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  target_compile_options(${name} PRIVATE ${PLIMO_WARNINGS})
endfunction()

# plimo_reverse_unity_sources(dir): lists the sources of every target made in dir and the folders
# below it in reverse order, so each batch holds its files the other way round.
function(plimo_reverse_unity_sources dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(sources)
      list(REVERSE sources)
      set_property(TARGET ${target} PROPERTY SOURCES ${sources})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    plimo_reverse_unity_sources(${child})
  endforeach()
endfunction()
