# One name, one definition in core/.  Two of its files that each define an
# inline function or a class member of one name leave two copies of it, and
# the linker keeps whichever it meets first: callers of the other get this
# one.  An optimised build inlines most of them and hides the fault until an
# inlining decision or the order of the files changes.  So core's sources
# are built once more without optimisation, where every such definition
# stays a symbol, and the build stops when one name comes from two places
# (one-definition.sh).
if(WIN32 OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

# Unoptimised objects of lib, named lib_unoptimised.
function(chat_unoptimised_objects lib)
  get_target_property(sources ${lib} SOURCES)
  get_target_property(dir ${lib} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${dir}/)
  add_library(${lib}_unoptimised OBJECT ${sources})
  target_include_directories(${lib}_unoptimised PRIVATE ${PROJECT_SOURCE_DIR}/core)
  target_compile_definitions(${lib}_unoptimised
    PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
  target_compile_options(${lib}_unoptimised PRIVATE -O0 -g)
endfunction()

# chat_one_definition(NAME TARGET...): the objects of the TARGETs, linked
# together, checked at build time.
function(chat_one_definition name)
  set(objects)
  foreach(target ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  set(stamp ${CMAKE_BINARY_DIR}/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/one-definition.sh ${CMAKE_NM} ${objects}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/one-definition.sh
    COMMENT "Checking one name, one definition: ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${stamp})
  add_dependencies(${name} ${ARGN})
endfunction()

# The Windows line's Linux programs link both libraries.
chat_unoptimised_objects(chat_core)
chat_unoptimised_objects(chat_winsock)
chat_one_definition(one_definition_core chat_core_unoptimised chat_winsock_unoptimised)

# The check itself: it names a clash like the one it is there for, two
# records of a build's calls whose send differs, and passes the copies of
# one header's definitions.
if(BUILD_TESTING)
  set(fixtures ${PROJECT_SOURCE_DIR}/tests/one_definition)
  foreach(fixture two_records one_header)
    add_library(one_definition_${fixture} OBJECT ${fixtures}/${fixture}_a.cpp
                                                 ${fixtures}/${fixture}_b.cpp)
    target_compile_options(one_definition_${fixture} PRIVATE -O0 -g)
    add_test(NAME one_definition_${fixture}
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/one-definition.sh ${CMAKE_NM}
              $<TARGET_OBJECTS:one_definition_${fixture}>
      COMMAND_EXPAND_LISTS)
    set_tests_properties(one_definition_${fixture} PROPERTIES LABELS unit)
  endforeach()
  # The record's send named, with both places; the header's copies not.
  set_tests_properties(one_definition_two_records PROPERTIES
    PASS_REGULAR_EXPRESSION
      "two definitions: net::send_some\\(int\\)\n  [^\n]*two_records_a.cpp:[0-9]+[^\n]*\n  [^\n]*two_records_b.cpp:[0-9]+"
    FAIL_REGULAR_EXPRESSION "shared_")
endif()
