# The clients under hostile load.
chat_test(client_stress_test stress client_stress_test.cpp LIBS stress_support FILTER "-*_exe")
add_dependencies(client_stress_test
  ${CHAT_NATIVE_PROGRAMS} ${CHAT_CONSOLE_PORT_PROGRAMS} ${CHAT_WINDOWS_PROGRAMS})

# The rows of the Windows build run under Wine.  The megabytes of the bad
# bytes go through the prefix of the bulk streams, one test at a time.
if(TARGET chat_windows_build)
  add_dependencies(client_stress_test chat_windows_build)
  wine_tests(client_stress_test "*BadBytesTest*_exe" LABELS stress TIMEOUT 300 BULK_TIMEOUT 300)
endif()
