# The Windows build's libraries, included by CMakeLists.txt when cross-building
# with cmake/mingw-w64.cmake. Asio and nlohmann::json are header-only: Debian's
# copies are used as they are, through a folder that holds only them, so that
# no Linux header of /usr/include reaches the Windows compiler. GoogleTest is
# built for the target from Debian's sources.

set(HALVANE_PLATFORM windows)

set(HALVANE_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${HALVANE_HOST_HEADERS}")
foreach(entry asio asio.hpp nlohmann)
  file(CREATE_LINK "/usr/include/${entry}" "${HALVANE_HOST_HEADERS}/${entry}" SYMBOLIC)
endforeach()
add_library(halvane_host_headers INTERFACE)
target_include_directories(halvane_host_headers SYSTEM INTERFACE "${HALVANE_HOST_HEADERS}")
# Asio's own threads (the pools', the timer and completion-port threads) are
# POSIX threads when a file included a header of the thread library before
# Asio's config, and Windows' threads otherwise; with the posix-thread g++
# <memory>, <mutex> or <chrono> is enough. Files that disagree break the one
# definition rule: a thread started as one kind was joined as the other, and
# a Runtime's destruction hung or its threads outlived it. Pinned to POSIX
# threads, as on Linux, whatever a file includes first.
target_compile_definitions(halvane_host_headers INTERFACE ASIO_HAS_PTHREADS)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Windows 10 and later; wide-character Win32 calls; no min/max macros. Every
# layer compiles with these (Asio reads them); only the platform's backend
# links the system's libraries beyond Asio's own sockets.
add_library(halvane_windows_target INTERFACE)
target_compile_definitions(halvane_windows_target INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
  UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(halvane_windows_target INTERFACE ws2_32 mswsock)
add_library(halvane_windows_system INTERFACE)
target_link_libraries(halvane_windows_system INTERFACE halvane_windows_target winhttp bcrypt
  crypt32 advapi32)

set(HALVANE_PLATFORM_LIBRARIES halvane_host_headers halvane_windows_target Threads::Threads)
set(HALVANE_PLATFORM_PRIVATE_LIBRARIES halvane_windows_system)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Tests run under Wine, in a Wine prefix of the build's own so that no test
# touches the user's ~/.wine or another build's credentials.
set(HALVANE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${CMAKE_COMMAND};-E;env;WINEPREFIX=${HALVANE_WINEPREFIX};WINEDEBUG=-all;wine")

include(cmake/windows_resources.cmake)
