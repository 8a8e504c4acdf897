# Project-wide compile settings and the helpers the folders use.

add_compile_options(-Wall -Wextra -Wformat-security)
# Backtraces resolve our own symbols.
add_link_options(-rdynamic)
# lld links the many test programs in a fraction of the default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VELMORA_HAVE_LLD)
if(VELMORA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(VELMORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VELMORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMORA_SANITIZE)
  message(FATAL_ERROR "VELMORA_SANITIZE must be thread or address")
endif()
if(VELMORA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

include_directories(${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

# velmora_library(name dir): a static library of every .cpp below dir except a program's main.cpp.
function(velmora_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# Reads "// labels: a b c" from the first lines of a test or bench file.
function(velmora_file_labels file out)
  file(STRINGS "${file}" lines LIMIT_COUNT 5 REGEX "^// labels:")
  set(labels "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^// labels:[ ]*" "" l "${line}")
    string(REPLACE " " ";" l "${l}")
    list(APPEND labels ${l})
  endforeach()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# Reads "// desktop-env: --switch ..." (the switches of tests/support/desktop_env.sh for a
# test labelled desktop) from the first lines of a test file.
function(velmora_desktop_env_args file out)
  file(STRINGS "${file}" lines LIMIT_COUNT 8 REGEX "^// desktop-env:")
  set(args "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^// desktop-env:[ ]*" "" a "${line}")
    separate_arguments(a UNIX_COMMAND "${a}")
    list(APPEND args ${a})
  endforeach()
  set(${out} ${args} PARENT_SCOPE)
endfunction()
