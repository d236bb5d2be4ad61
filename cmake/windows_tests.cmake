# The Windows build's tests, run under Wine by CTest. The unit tests that use
# no process, pipe or terminal of Linux are built as they are; tests/windows
# holds the Windows layers' own tests (the Credential Manager, CNG, the
# console's rules, WinHTTP's settings). What starts peers runs from the
# end-to-end suite instead, which drives the .exe under Wine.
set(HALVANE_LINUX_ONLY_TESTS
  child_process command_line device_key diagnostics dpop_proof fd_io fd_output_sink https_client
  mcp_server pem_bundle pkcs8_writer process_hardening seat_client seat_token_source
  seat_token_source_errors secret_answers_memory secret_service_store sign_in_lock signin_client
  stdin_line_reader terminal trust_file)
file(GLOB HALVANE_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*_test.cpp)
foreach(name ${HALVANE_LINUX_ONLY_TESTS})
  list(REMOVE_ITEM HALVANE_UNIT_TESTS "${CMAKE_SOURCE_DIR}/tests/unit/${name}_test.cpp")
endforeach()

add_executable(unit_tests ${HALVANE_UNIT_TESTS})
target_compile_options(unit_tests PRIVATE ${HALVANE_WARNINGS})
target_link_libraries(unit_tests PRIVATE halvane_test_fakes GTest::gmock GTest::gtest
  GTest::gtest_main)
# All cases in one process: Wine takes seconds to start each process, so one
# per case (listed at test time) took about 7 minutes where one process
# takes seconds.
add_test(NAME unit_tests COMMAND unit_tests --gtest_brief=1)
set_tests_properties(unit_tests PROPERTIES LABELS unit)

file(GLOB HALVANE_WINDOWS_TESTS CONFIGURE_DEPENDS tests/windows/*_test.cpp)
add_executable(windows_tests ${HALVANE_WINDOWS_TESTS})
target_compile_options(windows_tests PRIVATE ${HALVANE_WARNINGS})
target_link_libraries(windows_tests PRIVATE halvane_test_fakes halvane_windows_system
  GTest::gmock GTest::gtest GTest::gtest_main)
# A few cases that share the prefix's one credential: one process.
add_test(NAME windows_tests COMMAND windows_tests --gtest_brief=1)
set_tests_properties(windows_tests PROPERTIES LABELS windows)

# For the end-to-end suite: saves standard input as the sign-in.
add_executable(store_sign_in tests/windows/tools/store_sign_in.cpp)
target_compile_options(store_sign_in PRIVATE ${HALVANE_WARNINGS})
target_link_libraries(store_sign_in PRIVATE halvane_platform)
