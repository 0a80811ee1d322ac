# The clients under hostile load.
chat_test(client_stress_test stress client_stress_test.cpp LIBS stress_support FILTER "-*_exe")
add_dependencies(client_stress_test
  ${CHAT_NATIVE_PROGRAMS} ${CHAT_CONSOLE_PORT_PROGRAMS} ${CHAT_WINDOWS_PROGRAMS})

# The rows of the Windows build run under Wine.  The megabytes of the bad
# bytes go through the prefix of the bulk streams, one test at a time.
if(TARGET chat_windows_build)
  add_dependencies(client_stress_test chat_windows_build)
  set(client_bulk "*BadBytesTest*_exe")
  gtest_discover_tests(client_stress_test DISCOVERY_TIMEOUT 30
    TEST_FILTER "*_exe-${client_bulk}" TEST_LIST client_stress_wine
    PROPERTIES FIXTURES_REQUIRED wine-prefix TIMEOUT 300
               ENVIRONMENT CHAT_WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  gtest_discover_tests(client_stress_test DISCOVERY_TIMEOUT 30
    TEST_FILTER "${client_bulk}" TEST_LIST client_stress_wine_bulk
    PROPERTIES FIXTURES_REQUIRED wine-prefix-bulk TIMEOUT 300
               RESOURCE_LOCK wine-prefix-bulk
               ENVIRONMENT CHAT_WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix-bulk
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  discovered_properties(client_stress_wine LABELS wine stress)
  discovered_properties(client_stress_wine_bulk LABELS wine stress)
endif()
