# The Windows build's tests, run under Wine by CTest: the portable unit tests
# of tests/unit, and tests/windows with the Windows layers' own tests (the
# Credential Manager, CNG, the console's rules, WinHTTP's settings). What
# starts peers runs from the end-to-end suite instead, which drives the .exe
# under Wine.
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
target_link_libraries(store_sign_in PRIVATE halvane_platform halvane_windows_system)
