# The servers under hostile load.  One test body per behaviour over the table
# of programs; the rows of the Windows build (*_exe) run under Wine.

# The reader's longest gap may exceed the relay's one-second send timeout by
# half a second at most; these tests take turns, so that their 200 MB streams
# never compete with each other for the processors.
set(server_stress_timed "*NeverReads*")
chat_test(server_stress_test stress server_stress_test.cpp
  LIBS stress_support FILTER "-*_exe:${server_stress_timed}")
add_dependencies(server_stress_test
  ${CHAT_NATIVE_PROGRAMS} ${CHAT_CONSOLE_PORT_PROGRAMS} ${CHAT_WINDOWS_PROGRAMS})
gtest_discover_tests(server_stress_test DISCOVERY_TIMEOUT 30
  TEST_FILTER "${server_stress_timed}-*_exe"
  PROPERTIES LABELS stress RESOURCE_LOCK server-stress-timing TIMEOUT 300
             SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

if(TARGET chat_windows_build)
  add_dependencies(server_stress_test chat_windows_build)
  # Streams of megabytes through a Wine relay take turns in the bulk prefix,
  # as the process tests' do (tests/CMakeLists.txt says why); the flood
  # moves a few bytes and shares the common prefix.
  wine_tests(server_stress_test "*NeverReads*_exe:*Reset*_exe:*RandomBinary*_exe"
    LABELS stress TIMEOUT 300 BULK_TIMEOUT 600)
endif()
