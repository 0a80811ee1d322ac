# The Linux programs built once more with the sanitizers (CHAT_SANITIZE), in
# build/asan, for the test lane "asan": the process tests run against them
# there.  The sub-build has no tests of its own.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=address,undefined)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address,undefined -static-libasan -static-libubsan)
check_cxx_source_compiles("int main() { return 0; }" CHAT_HAVE_SANITIZERS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

if(CHAT_HAVE_SANITIZERS)
  include(ExternalProject)
  set(CHAT_ASAN_BINARY_DIR ${CMAKE_BINARY_DIR}/asan)
  ExternalProject_Add(chat_asan_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CHAT_ASAN_BINARY_DIR}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCHAT_WERROR=${CHAT_WERROR}
               -DCHAT_SANITIZE=ON -DBUILD_TESTING=OFF
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
else()
  message(STATUS "The compiler cannot build with the sanitizers: the test lane asan is left out")
endif()
