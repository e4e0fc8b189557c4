# GoogleTest is built per target from the sources Debian ships.
set(VELMORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${VELMORA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -w)
  endif()
endforeach()

# Each test program is one ctest test and one fresh process: the API state
# and the logger are process-wide, so cases that need a fresh process get
# their own program.
#
#   velmora_add_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [ENV K=V ...] [NO_GTEST_MAIN]
#                    [OUTPUT_DIRECTORY dir])
# ENV entries win over the defaults below (LD_LIBRARY_PATH included).
# OUTPUT_DIRECTORY puts the program into a folder of its own, for tests that
# must not find the libraries beside the others (Windows searches the
# program's folder first).
function(velmora_add_test)
  cmake_parse_arguments(T "NO_GTEST_MAIN" "NAME;TIMEOUT;OUTPUT_DIRECTORY" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_OUTPUT_DIRECTORY)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${T_OUTPUT_DIRECTORY})
  endif()
  if(T_NO_GTEST_MAIN)
    target_link_libraries(${T_NAME} PRIVATE gtest gmock ${T_LIBS})
  else()
    target_link_libraries(${T_NAME} PRIVATE gtest_main gmock ${T_LIBS})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(home ${CMAKE_BINARY_DIR}/testhome/${T_NAME})
  file(MAKE_DIRECTORY ${home})
  set(env WINEDEBUG=-all)
  if(NOT WIN32)
    # Never let a test touch the real home folder; the library's driver is
    # found beside the test programs.
    # USERPROFILE and LOCALAPPDATA are removed rather than emptied: an empty
    # value is still a (relative) folder to the library.
    list(APPEND env HOME=${home} LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT_MODIFICATION "USERPROFILE=unset:;LOCALAPPDATA=unset:")
  endif()
  list(APPEND env ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()
