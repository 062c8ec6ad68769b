// Every plug-in module of the build has its entry points as its only dynamic symbols.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& File) {
  std::set<std::string> symbols;
  FILE* pipe = popen(("nm -D --defined-only '" + File + "'").c_str(), "r");
  if (!pipe) return symbols;
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), pipe)) {
    std::istringstream words(line.data());
    std::string address, type, name;
    if (words >> address >> type >> name) symbols.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << "nm failed on " << File;
  return symbols;
}

TEST(PluginModuleExportsTest, OnlyEntryPointsAreExported) {
  const std::set<std::string> entryPoints{"RegisterPlugin", "ReleaseLoggerManager", "ReleaseThreadPool"};
  std::ifstream list(KORVA_PLUGIN_MODULE_LIST);
  int modules = 0;
  for (std::string file; std::getline(list, file);) {
    if (file.empty()) continue;
    ++modules;
    const auto symbols = DefinedDynamicSymbols(file);
    EXPECT_TRUE(symbols.count("ReleaseLoggerManager")) << file;
    if (file.find("noregister") == std::string::npos) {
      EXPECT_TRUE(symbols.count("RegisterPlugin")) << file;
    }
    for (const auto& symbol : symbols) EXPECT_TRUE(entryPoints.count(symbol)) << file << " exports " << symbol;
  }
  EXPECT_GE(modules, 3);
}

}  // namespace
