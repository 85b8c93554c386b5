# Compiler settings shared by every target of the project.

set(KJM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(KJM_WERROR)
  list(APPEND KJM_WARNINGS -Werror)
endif()
add_compile_options(${KJM_WARNINGS})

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
