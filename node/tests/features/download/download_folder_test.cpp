// The folder a download goes to without one named, read from real XDG settings files in a test
// folder, and the names a download takes in a folder that already holds its file's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "features/download/download_folder.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::download {
namespace {

TEST(DownloadFolder, TheUserDirsFileNamesIt) {
  const std::filesystem::path home = "/home/ada";
  struct Case {
    const char* text;
    // Without a value, the text names no usable folder.
    std::optional<std::filesystem::path> folder;
  };
  // Spaces before the name are allowed, the last assignment wins and escaped quotes are unescaped.
  // The value must be in closed quotes and be absolute or start with $HOME, which has to end there
  // or be followed by a slash: $HOMEWARD is refused.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"# xdg-user-dirs\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home / "Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/saved\"", "/srv/saved"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", home / "with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"relative/path\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWARD\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xdg_download_dir(c.text, home), c.folder);
  }
}

TEST(DownloadFolder, FromTheEnvironmentAndItsFiles) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home" / ".config");
  std::filesystem::create_directories(dir / "xdg");
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is read. The .config folder stays empty for the cases without settings.
  std::ofstream(dir / "xdg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved\"\n";
  const auto home = (dir / "home").string();
  const auto xdg = (dir / "xdg").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::filesystem::path folder;
  };
  // The order of precedence is the variable, the settings file, Downloads in the home folder, then
  // the fallback. A relative path is passed over at each step, and an absolute variable needs no
  // home.
  const Case cases[] = {
      {"the XDG settings", {{"HOME", home}, {"XDG_CONFIG_HOME", xdg}}, dir / "home" / "Saved"},
      {"no settings file", {{"HOME", home}}, dir / "home" / "Downloads"},
      {"a relative config home is not used", {{"HOME", home}, {"XDG_CONFIG_HOME", "xdg"}}, dir / "home" / "Downloads"},
      {"the variable, before the settings file",
       {{"HOME", home}, {"XDG_CONFIG_HOME", xdg}, {"XDG_DOWNLOAD_DIR", "/srv/saved"}},
       "/srv/saved"},
      {"the variable alone", {{"XDG_DOWNLOAD_DIR", "/srv/saved"}}, "/srv/saved"},
      {"a relative variable is not used", {{"HOME", home}, {"XDG_DOWNLOAD_DIR", "saved"}}, dir / "home" / "Downloads"},
      {"no home", {}, "/fallback"},
      {"a relative home", {{"HOME", "home"}}, "/fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lookups go to the case's own map, so the variables of the process running the test cannot
    // change the result.
    const Environment environment = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(user_download_folder(environment, "/fallback"), c.folder);
  }
}

TEST(DownloadFolder, NumberedNames) {
  struct Case {
    const char* name;
    unsigned n;
    const char* numbered;
  };
  // Number 0 keeps the name as it is. Others go before the last dot, but a dot that starts the
  // name does not begin an extension.
  const Case cases[] = {
      {"notes.txt", 0, "notes.txt"},  {"notes.txt", 1, "notes (1).txt"},    {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"photos", 3, "photos (3)"},    {".profile", 1, ".profile (1)"},      {"vortan-7.bin", 12, "vortan-7 (12).bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.numbered) << c.name << " " << c.n;

  // Names as long as a folder takes keep their number and extension within it, and whole letters.
  const std::string longest = std::string(251, 'a') + ".bin";
  // A name may take 255 bytes. " (12)" needs 5 and ".bin" 4, which leaves 246 of the 251 letters.
  EXPECT_EQ(numbered_name(longest, 12), std::string(246, 'a') + " (12).bin");
  std::string cjk;
  for (int i = 0; i < 83; ++i) cjk += "\xe6\x96\x87";  // 文
  // Each letter is 3 bytes. " (1)" and ".pdf" leave 247 bytes, which would cut the 83rd letter, so
  // 82 letters (246 bytes) stay and the name is 254 bytes long.
  EXPECT_EQ(numbered_name(cjk + ".pdf", 1), cjk.substr(0, 82 * 3) + " (1).pdf");
}

}  // namespace
}  // namespace vortan::features::download
