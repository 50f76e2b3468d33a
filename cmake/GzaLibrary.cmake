# One static library per source folder. A folder's CMakeLists.txt says
#   gza_library(NAME DEPS other libs... [PUBLIC_LIBS system libs...] [TEST_LIBS libs...]
#               [TEST_ENVIRONMENT VAR=value...])
# and gets:
#   gza_NAME                 every *.cpp / *.c in the folder (not in sub-folders),
#   gza_NAME_tests           every tests/*_test.cpp, one GoogleTest program under CTest,
#   gza_NAME_concurrency_tests  every tests/*_concurrency_test.cpp, labelled "concurrency".
# Its tests run under CTest with the TEST_ENVIRONMENT settings (a loader search path, say).
# Test helpers shared by a folder's tests live in tests/support/*.cpp.
#
# A library links exactly the libraries named in its DEPS (by NAME, without the gza_ prefix)
# and its PUBLIC_LIBS; a test program links its own library, which brings its declared
# dependencies along, its TEST_LIBS (system libraries, or project libraries as gza_NAME) and
# gza_testsupport. Other programs name the project libraries they use with
# gza_program_libraries(). scripts/checkLayers.py holds the DEPS against the includes, and the
# CTest test link_closure holds every program's code against what it declares.

# Records the declared project dependencies of a library target for the link-closure check.
function(gza_declare_library target)
  set_property(TARGET ${target} PROPERTY GZA_DECLARED_DEPS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY GZA_LIBRARIES ${target})
endfunction()

# Records a program and the project library targets it declares for the link-closure check.
function(gza_declare_program target)
  set_property(TARGET ${target} PROPERTY GZA_DECLARED_DEPS ${ARGN})
  set_property(TARGET ${target} PROPERTY GZA_OBJECT_DIR
    ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
  set_property(GLOBAL APPEND PROPERTY GZA_PROGRAMS ${target})
endfunction()

# gza_program_libraries(TARGET lib... [SYSTEM_LIBS system libs...]): a program outside the
# library folders (a benchmark, a fuzz target, a probe) links the project libraries it names,
# by NAME as in DEPS, with what they declare, and the system libraries it calls itself.
function(gza_program_libraries target)
  cmake_parse_arguments(GP "" "" "SYSTEM_LIBS" ${ARGN})
  set(libs)
  foreach(lib ${GP_UNPARSED_ARGUMENTS})
    list(APPEND libs gza_${lib})
  endforeach()
  target_link_libraries(${target} PRIVATE ${libs} ${GP_SYSTEM_LIBS})
  gza_declare_program(${target} ${libs})
endfunction()

# For folders of one program per source file: gza_declared_source(FILE) notes a file that has
# its program, and gza_every_source_declared(HELPER) stops the configuration on a *.cpp of the
# folder that has none, which would otherwise silently not be built.
function(gza_declared_source file)
  set_property(DIRECTORY APPEND PROPERTY GZA_DECLARED_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${file})
endfunction()

function(gza_every_source_declared helper)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_property(declared DIRECTORY PROPERTY GZA_DECLARED_SOURCES)
  if(declared)
    list(REMOVE_ITEM srcs ${declared})
  endif()
  if(srcs)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt: no ${helper}() line for ${srcs}")
  endif()
endfunction()

function(gza_library name)
  cmake_parse_arguments(GL "" "" "DEPS;PUBLIC_LIBS;TEST_LIBS;TEST_ENVIRONMENT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(target gza_${name})
  set(deps)
  foreach(d ${GL_DEPS})
    list(APPEND deps gza_${d})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${deps} ${GL_PUBLIC_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  else()
    # No code yet: the library passes its declarations on to whoever links it.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${deps} ${GL_PUBLIC_LIBS})
  endif()
  gza_declare_library(${target} ${deps})

  if(GZA_TESTS)
    file(GLOB all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB conc_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_concurrency_test.cpp)
    file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(plain_tests ${all_tests})
    if(conc_tests)
      list(REMOVE_ITEM plain_tests ${conc_tests})
    endif()
    # Project libraries among the TEST_LIBS count as declared for the link-closure check.
    set(test_project_libs)
    foreach(lib ${GL_TEST_LIBS})
      if(lib MATCHES "^gza_")
        list(APPEND test_project_libs ${lib})
      endif()
    endforeach()
    foreach(kind plain conc)
      if(kind STREQUAL "plain")
        set(program ${target}_tests)
        set(sources ${plain_tests})
        set(labels "${name}")
      else()
        set(program ${target}_concurrency_tests)
        set(sources ${conc_tests})
        set(labels concurrency)
      endif()
      if(NOT sources)
        continue()
      endif()
      add_executable(${program} ${sources} ${support})
      target_link_libraries(${program} PRIVATE ${target} ${GL_TEST_LIBS} gza_testsupport
        GTest::gmock GTest::gtest_main)
      target_compile_definitions(${program} PRIVATE GZA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GZA_BINARY_DIR="${CMAKE_BINARY_DIR}")
      set(test_properties LABELS "${labels}" TIMEOUT 300)
      if(GL_TEST_ENVIRONMENT)
        list(APPEND test_properties ENVIRONMENT "${GL_TEST_ENVIRONMENT}")
      endif()
      gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES ${test_properties})
      gza_declare_program(${program} ${target} ${test_project_libs} gza_testsupport)
    endforeach()
  endif()
endfunction()

# The declared project libraries of a target as the inside of a JSON list.
function(_gza_declared_json target out)
  get_target_property(declared ${target} GZA_DECLARED_DEPS)
  set(json "")
  if(declared)
    list(JOIN declared "\", \"" json)
    set(json "\"${json}\"")
  endif()
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

# Writes what every program declares, for the link-closure check, and registers the checks of
# the library graph with CTest. Called once, after every library folder.
function(gza_finish_libraries)
  if(NOT GZA_TESTS)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY GZA_LIBRARIES)
  get_property(programs GLOBAL PROPERTY GZA_PROGRAMS)
  set(lib_entries)
  foreach(lib ${libs})
    get_target_property(type ${lib} TYPE)
    _gza_declared_json(${lib} deps_json)
    if(type STREQUAL "STATIC_LIBRARY")
      set(archive "\"$<TARGET_FILE:${lib}>\"")
    else()
      set(archive "null")
    endif()
    list(APPEND lib_entries "    \"${lib}\": {\"archive\": ${archive}, \"deps\": [${deps_json}]}")
  endforeach()
  set(program_entries)
  foreach(program ${programs})
    _gza_declared_json(${program} roots_json)
    get_target_property(object_dir ${program} GZA_OBJECT_DIR)
    list(APPEND program_entries
      "    \"${program}\": {\"file\": \"$<TARGET_FILE:${program}>\", \"objects\": \"${object_dir}\", \"declares\": [${roots_json}]}")
  endforeach()
  list(JOIN lib_entries ",\n" lib_json)
  list(JOIN program_entries ",\n" program_json)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/gzaLinkClosure.json
    CONTENT "{\n  \"libraries\": {\n${lib_json}\n  },\n  \"programs\": {\n${program_json}\n  }\n}\n")

  add_test(NAME link_closure
    COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/checkLinkClosure.py ${CMAKE_BINARY_DIR}/gzaLinkClosure.json)
  set_tests_properties(link_closure PROPERTIES LABELS layers TIMEOUT 120)
  add_test(NAME layer_checks_py
    COMMAND python3 -m unittest discover -s ${CMAKE_SOURCE_DIR}/scripts/tests -t ${CMAKE_SOURCE_DIR}/scripts)
  set_tests_properties(layer_checks_py PROPERTIES LABELS layers TIMEOUT 120)
endfunction()
