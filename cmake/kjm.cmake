# Compiler settings shared by every target of the project.

set(KJM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(KJM_WERROR)
  list(APPEND KJM_WARNINGS -Werror)
endif()
add_compile_options(${KJM_WARNINGS})
if(KJM_CRASH_POINTS)
  add_compile_definitions(KJM_CRASH_POINTS=1)
endif()

if(KJM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Symbols stay hidden unless a header marks them KJM_EXPORT; the libraries keep
# default visibility for what they export and never bind it locally
# (no -Bsymbolic), so a process that loads two of them has one copy.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# kjm_library(<target> SHARED|OBJECT|MODULE DIRS <dir>...): sources are every
# .cpp and .c under the given directories, so adding a file needs no edit here.
function(kjm_glob_sources out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# kjm_component(<name> <dir>...): an object library of one component's modules,
# compiled once and linked into every deliverable that shares them. Nothing is
# created while the directories hold no source yet. Sets <name>_EXISTS.
function(kjm_component name)
  kjm_glob_sources(files ${ARGN})
  if(files)
    add_library(${name} OBJECT ${files})
    add_dependencies(${name} kjm_names)
    target_include_directories(${name} PUBLIC ${ARGN} ${PROJECT_SOURCE_DIR}/source/lib/cs
                                              ${KJM_GENERATED_DIR} ${PROJECT_SOURCE_DIR}/include)
    set(${name}_EXISTS TRUE CACHE INTERNAL "")
  else()
    set(${name}_EXISTS FALSE CACHE INTERNAL "")
  endif()
endfunction()

# kjm_deliverable(<target> <output name> COMPONENTS <object libraries>...
# [LINKS <libraries>...]): a shared library of the system built from
# components. It resolves every symbol it calls when it is linked
# (--no-undefined), so that no path a caller can reach ends the process on a
# missing symbol: what it calls of the system's other libraries it names as
# needed (LINKS). Its own symbols keep default visibility and are never bound
# locally, so a process that loads two deliverables sharing a component has one copy.
function(kjm_deliverable target output)
  cmake_parse_arguments(ARG "" "" "COMPONENTS;LINKS" ${ARGN})
  set(objects)
  foreach(c ${ARG_COMPONENTS})
    if(${c}_EXISTS)
      list(APPEND objects $<TARGET_OBJECTS:${c}>)
    endif()
  endforeach()
  if(objects)
    add_library(${target} SHARED ${objects})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    if(ARG_LINKS)
      target_link_libraries(${target} PRIVATE ${ARG_LINKS})
    endif()
    foreach(c ${ARG_COMPONENTS})
      if(${c}_EXISTS)
        target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:${c},INTERFACE_INCLUDE_DIRECTORIES>)
      endif()
    endforeach()
  endif()
endfunction()
