# The layers of plimo and the rule that keeps them apart: a target may include headers of, and link
# against, its own layer and the layers of a lower rank only. Where two subsystems call each other,
# the lower one defines the interface and the higher one implements it and registers it at start-up.
#
# A layer has a rank and the folders (under src/ or lib/) whose headers belong to it; a target takes
# the layer of the folder its CMakeLists.txt is in, unless plimo_library(... LAYER <name>) names
# another. Layers of equal rank stay apart from each other. A layer without a rank stands apart: it
# uses only what its USES names (layers, or single headers), and no other layer may use it.

set(PLIMO_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PlimoLayerCheck.cmake)
set_property(GLOBAL PROPERTY PLIMO_LAYERS "")
set_property(GLOBAL PROPERTY PLIMO_LAYER_FOLDERS "")

# plimo_define_layer(name [RANK n] FOLDERS folder... [USES layer-or-header...])
function(plimo_define_layer name)
  cmake_parse_arguments(ARG "" "RANK" "FOLDERS;USES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY PLIMO_LAYERS ${name})
  set_property(GLOBAL PROPERTY PLIMO_LAYER_RANK_${name} "${ARG_RANK}")
  set_property(GLOBAL PROPERTY PLIMO_LAYER_USES_${name} "${ARG_USES}")
  foreach(folder IN LISTS ARG_FOLDERS)
    set_property(GLOBAL APPEND PROPERTY PLIMO_LAYER_FOLDERS ${folder})
    set_property(GLOBAL PROPERTY PLIMO_FOLDER_LAYER_${folder} ${name})
  endforeach()
endfunction()

# Bottom: the platform stand-ins and the three libraries.
plimo_define_layer(platform      RANK 0  FOLDERS platform)
plimo_define_layer(zolpex        RANK 0  FOLDERS zolpex)
plimo_define_layer(mailcore      RANK 0  FOLDERS mailcore)
# The simulated USB keys as the machine sees them (the platform's device watcher and the engine both
# look at them).
plimo_define_layer(devices       RANK -1 FOLDERS ferrix/devices)
plimo_define_layer(ferrix        RANK 1  FOLDERS ferrix)
plimo_define_layer(runtime       RANK 2  FOLDERS runtime)
plimo_define_layer(database      RANK 3  FOLDERS database)
plimo_define_layer(security      RANK 4  FOLDERS security)
# The spam filter works on database records only; "protocol" itself holds only the interfaces that
# the store calls and the protocol sessions implement.
plimo_define_layer(spamfilter    RANK 5  FOLDERS spamfilter)
plimo_define_layer(protocol_iface RANK 5 FOLDERS protocol)
plimo_define_layer(store         RANK 6  FOLDERS store)
plimo_define_layer(riskscanner   RANK 7  FOLDERS riskscanner)
plimo_define_layer(calendar      RANK 8  FOLDERS calendar contacts)
plimo_define_layer(protocol_auth RANK 9  FOLDERS protocol/auth)
plimo_define_layer(imap          RANK 10 FOLDERS protocol/imap)
plimo_define_layer(pop3          RANK 10 FOLDERS protocol/pop3)
plimo_define_layer(smtp          RANK 10 FOLDERS protocol/smtp)
plimo_define_layer(rpc           RANK 11 FOLDERS rpc)
plimo_define_layer(service       RANK 12 FOLDERS runtime/service)
# The launcher runs before the service and beside it: the platform layer and the two small runtime
# utilities it compiles in (with its own definition of the user path they ask for).
plimo_define_layer(launcher FOLDERS launcher
  USES platform runtime/FileUtil.h runtime/StrUtil.h runtime/UserPath.h)

# The layer whose folder holds `dir` (the longest listed folder that is a prefix of it), or "".
function(plimo_layer_of_dir dir out)
  get_property(folders GLOBAL PROPERTY PLIMO_LAYER_FOLDERS)
  set(best "")
  set(bestLength 0)
  foreach(root ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/lib)
    foreach(folder IN LISTS folders)
      set(full ${root}/${folder})
      string(LENGTH "${full}" length)
      string(FIND "${dir}/" "${full}/" position)
      if(position EQUAL 0 AND length GREATER bestLength)
        get_property(best GLOBAL PROPERTY PLIMO_FOLDER_LAYER_${folder})
        set(bestLength ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Whether a target of layer `user` may use layer `used` (TRUE/FALSE into `out`).
function(plimo_layer_may_use user used out)
  get_property(userRank GLOBAL PROPERTY PLIMO_LAYER_RANK_${user})
  get_property(usedRank GLOBAL PROPERTY PLIMO_LAYER_RANK_${used})
  get_property(uses GLOBAL PROPERTY PLIMO_LAYER_USES_${user})
  if(user STREQUAL used)
    set(allowed TRUE)
  elseif(userRank STREQUAL "")
    if(used IN_LIST uses)
      set(allowed TRUE)
    else()
      set(allowed FALSE)
    endif()
  elseif(usedRank STREQUAL "")
    set(allowed FALSE)
  elseif(usedRank LESS userRank)
    set(allowed TRUE)
  else()
    set(allowed FALSE)
  endif()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# Gives `target` its layer and makes the target's build check every "folder/header" include of its
# sources and of the headers beside them; the deferred check at the end of the configure looks at
# what it links.
function(plimo_assign_layer target layer)
  if(layer STREQUAL "")
    plimo_layer_of_dir(${CMAKE_CURRENT_SOURCE_DIR} layer)
  endif()
  get_property(known GLOBAL PROPERTY PLIMO_LAYERS)
  if(layer STREQUAL "" OR NOT layer IN_LIST known)
    message(FATAL_ERROR "${target}: no layer \"${layer}\"; name one of ${known} (cmake/PlimoLayers.cmake)")
  endif()
  set_target_properties(${target} PROPERTIES PLIMO_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY PLIMO_LAYERED_TARGETS ${target})

  # Only the target's own folders: sources it compiles in from another layer's folder are checked
  # under that layer's rule.
  get_target_property(sources ${target} SOURCES)
  set(files)
  set(dirs)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${source} DIRECTORY)
    plimo_layer_of_dir(${dir} sourceLayer)
    if(sourceLayer STREQUAL layer)
      list(APPEND files ${source})
      list(APPEND dirs ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND files ${headers})
  endforeach()
  list(REMOVE_DUPLICATES files)

  # The verdict for every layer folder, longest folder first so that "runtime/service" is decided
  # before "runtime".
  get_property(folders GLOBAL PROPERTY PLIMO_LAYER_FOLDERS)
  set(rules)
  foreach(folder IN LISTS folders)
    get_property(used GLOBAL PROPERTY PLIMO_FOLDER_LAYER_${folder})
    plimo_layer_may_use(${layer} ${used} allowed)
    string(LENGTH ${folder} length)
    math(EXPR order "1000 - ${length}")
    list(APPEND rules "${order}|${folder}|${used}|${allowed}")
  endforeach()
  list(SORT rules)
  get_property(uses GLOBAL PROPERTY PLIMO_LAYER_USES_${layer})
  set(headers)
  foreach(use IN LISTS uses)
    if(use MATCHES "/")
      list(APPEND headers ${use})
    endif()
  endforeach()

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layers)
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${target}.layers.cmake)
  file(CONFIGURE OUTPUT ${settings} CONTENT
    "set(TARGET \"${target}\")\nset(LAYER \"${layer}\")\nset(RULES \"${rules}\")\nset(HEADERS \"${headers}\")\nset(FILES \"${files}\")\n")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${settings} -DSTAMP=${stamp} -P ${PLIMO_LAYER_CHECK_SCRIPT}
    DEPENDS ${files} ${settings} ${PLIMO_LAYER_CHECK_SCRIPT}
    COMMENT "Checking the includes of ${target} (layer ${layer})"
    VERBATIM)
  add_custom_target(${target}_layers DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layers)
endfunction()

# Every layered target's links, once all targets exist.
function(plimo_check_layer_links)
  get_property(targets GLOBAL PROPERTY PLIMO_LAYERED_TARGETS)
  set(errors)
  foreach(target IN LISTS targets)
    get_target_property(layer ${target} PLIMO_LAYER)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interfaceLinks ${target} INTERFACE_LINK_LIBRARIES)
    set(allLinks ${links} ${interfaceLinks})
    list(REMOVE_DUPLICATES allLinks)
    foreach(linked IN LISTS allLinks)
      if(NOT TARGET "${linked}")
        continue()
      endif()
      get_target_property(linkedLayer ${linked} PLIMO_LAYER)
      if(NOT linkedLayer)
        continue()
      endif()
      plimo_layer_may_use(${layer} ${linkedLayer} allowed)
      if(NOT allowed)
        list(APPEND errors "${target} (layer ${layer}) links ${linked} (layer ${linkedLayer})")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "A lower layer links a higher one:\n  ${text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL plimo_check_layer_links)
