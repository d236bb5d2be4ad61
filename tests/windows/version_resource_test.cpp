// What Windows reads from halvane-mcp.exe (built beside this test) without
// running it: the version resource that Explorer's properties, Get-Command
// and the package managers show, and the manifest the loader applies.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane {
namespace {

std::wstring program_path() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"halvane-mcp.exe";
}

std::string narrow(std::wstring_view wide) {
  std::string out;
  for (const wchar_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::optional<std::string> version_string(const std::vector<std::byte>& block,
                                          const wchar_t* name) {
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) {
    return std::nullopt;
  }
  return narrow(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
}

TEST(VersionResourceTest, NamesTheProgramAndItsVersion) {
  const std::wstring path = program_path();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_NE(size, 0U) << "no version resource in " << narrow(path);
  std::vector<std::byte> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &fixed, &length));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  const std::string numeric = std::to_string(HIWORD(info->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(info->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(info->dwProductVersionLS));
  EXPECT_EQ(numeric, HALVANE_VERSION);
  EXPECT_EQ(info->dwFileVersionMS, info->dwProductVersionMS);
  EXPECT_EQ(info->dwFileVersionLS, info->dwProductVersionLS);
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_APP));

  const struct {
    const wchar_t* name;
    std::string want;
  } rows[] = {
      {L"ProductName", "halvane-mcp"},
      {L"ProductVersion", HALVANE_VERSION},
      {L"FileVersion", HALVANE_VERSION},
      {L"OriginalFilename", "halvane-mcp.exe"},
      {L"CompanyName", "halvane developers"},
      {L"FileDescription", "halvane-mcp: MCP stdio bridge to a remote seat"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(narrow(row.name));
    EXPECT_EQ(version_string(block, row.name), row.want);
  }
}

struct ModuleDeleter {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};

TEST(VersionResourceTest, ManifestAsksForUtf8LongPathsAndNoElevation) {
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter> module(
      ::LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_NE(module, nullptr);
  // The loader reads the process's manifest from resource 1 of RT_MANIFEST.
  HRSRC found = ::FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(module.get(), found));
  for (const char* want : {
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
           R"(WindowsSettings">UTF-8</activeCodePage>)",
           R"(WindowsSettings">true</longPathAware>)",
       }) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  EXPECT_NE(manifest.find(std::string("version=\"") + HALVANE_VERSION + ".0\""), std::string::npos);
}

}  // namespace
}  // namespace halvane
