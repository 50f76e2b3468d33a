# One static library per source folder. A folder's CMakeLists.txt says
#   gza_library(NAME DEPS other libs... [PUBLIC_LIBS system libs...])
# and gets:
#   gza_NAME                 every *.cpp / *.c in the folder (not in sub-folders),
#   gza_NAME_tests           every tests/*_test.cpp, one GoogleTest program under CTest,
#   gza_NAME_concurrency_tests  every tests/*_concurrency_test.cpp, labelled "concurrency".
# Test helpers shared by a folder's tests live in tests/support/*.cpp.

function(gza_library name)
  cmake_parse_arguments(GL "" "" "DEPS;PUBLIC_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(target gza_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
  else()
    add_library(${target} INTERFACE)
  endif()
  set(deps)
  foreach(d ${GL_DEPS})
    list(APPEND deps gza_${d})
  endforeach()
  if(srcs)
    target_link_libraries(${target} PUBLIC ${deps} ${GL_PUBLIC_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  else()
    # No code yet: nothing to link, and its dependencies would only tie the group in a cycle.
    target_link_libraries(${target} INTERFACE ${GL_PUBLIC_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY GZA_LIBRARIES ${target})

  if(GZA_TESTS)
    file(GLOB all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB conc_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_concurrency_test.cpp)
    file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(plain_tests ${all_tests})
    if(conc_tests)
      list(REMOVE_ITEM plain_tests ${conc_tests})
    endif()
    if(plain_tests)
      add_executable(${target}_tests ${plain_tests} ${support})
      target_link_libraries(${target}_tests PRIVATE gza_all ${GL_TEST_LIBS} gza_testsupport GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_tests PRIVATE GZA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GZA_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name}" TIMEOUT 300)
    endif()
    if(conc_tests)
      add_executable(${target}_concurrency_tests ${conc_tests} ${support})
      target_link_libraries(${target}_concurrency_tests PRIVATE gza_all ${GL_TEST_LIBS} gza_testsupport GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_concurrency_tests PRIVATE GZA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GZA_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${target}_concurrency_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrency TIMEOUT 300)
    endif()
  endif()
endfunction()

# gza_all: every library of the tree, for benchmarks and fuzz targets.
function(gza_finish_libraries)
  get_property(libs GLOBAL PROPERTY GZA_LIBRARIES)
  # A folder without sources yet is an interface library: it has no code to link, and linking
  # it beside the group would make its dependencies on group members a cycle.
  set(static_libs)
  foreach(lib ${libs})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND static_libs ${lib})
    endif()
  endforeach()
  add_library(gza_all INTERFACE)
  # The support libraries call each other (misc, string, unicode, pendrix): link them as one
  # group so that the order on the command line does not matter.
  # The group carries only the project's libraries; the system libraries that they use follow
  # it, since a group does not bring its members' own link items along.
  target_link_libraries(gza_all INTERFACE "$<LINK_GROUP:RESCAN,${static_libs}>"
    CURL::libcurl OpenSSL::SSL OpenSSL::Crypto LibXml2::LibXml2 ZLIB::ZLIB ICU::uc ICU::data
    Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
