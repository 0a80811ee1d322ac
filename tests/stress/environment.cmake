# The programs in a hostile environment: a failing name server, closed
# standard streams, piped uploads, a descriptor limit, a broken standard
# output, a server that is down, a client handed its own port.  The Linux
# builds only: under Wine the keyboard, the descriptor limit and the network
# namespace are those of Wine's own server, not the program's.
chat_test(environment_test stress environment_test.cpp LIBS stress_support FILTER "-*_exe")
add_dependencies(environment_test
  ${CHAT_NATIVE_PROGRAMS} ${CHAT_CONSOLE_PORT_PROGRAMS} ${CHAT_WINDOWS_PROGRAMS})
