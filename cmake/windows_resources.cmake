# The .exe's version resource and application manifest, from the project's
# version. Included by cmake/windows.cmake, before the program's target
# exists, so the resource is attached once the top folder has been read.
enable_language(RC)

set(HALVANE_PUBLISHER "halvane developers")
set(HALVANE_DESCRIPTION "halvane-mcp: MCP stdio bridge to a remote seat")
set(HALVANE_COPYRIGHT "Copyright 2026 halvane developers. All rights reserved.")
# Windows versions have four numbers; the project's three, and a 0.
set(HALVANE_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," HALVANE_VERSION_COMMAS "${HALVANE_VERSION_DOTS}")

set(HALVANE_MANIFEST "${CMAKE_BINARY_DIR}/halvane-mcp.exe.manifest")
configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/halvane-mcp.exe.manifest.in"
  "${HALVANE_MANIFEST}" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/halvane-mcp.rc.in"
  "${CMAKE_BINARY_DIR}/halvane-mcp.rc" @ONLY)

function(halvane_attach_windows_resources)
  target_sources(halvane-mcp PRIVATE "${CMAKE_BINARY_DIR}/halvane-mcp.rc")
  # windres does not see the manifest as a dependency of the .rc.
  set_source_files_properties("${CMAKE_BINARY_DIR}/halvane-mcp.rc" PROPERTIES
    OBJECT_DEPENDS "${HALVANE_MANIFEST}")
  # tests/windows/version_resource_test.cpp reads the .exe beside it.
  if(TARGET windows_tests)
    target_link_libraries(windows_tests PRIVATE version)
    add_dependencies(windows_tests halvane-mcp)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL halvane_attach_windows_resources)
