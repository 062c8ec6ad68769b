// Every plug-in module of the build has its entry points as its only dynamic symbols, and
// none of them is a "unique" symbol (nm type 'u'), which would keep the module loaded
// after dlclose.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// Name and nm type of each defined dynamic symbol.
std::map<std::string, char> DefinedDynamicSymbols(const std::string& File) {
  std::map<std::string, char> symbols;
  FILE* pipe = popen(("nm -D --defined-only '" + File + "'").c_str(), "r");
  if (!pipe) return symbols;
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), pipe)) {
    std::istringstream words(line.data());
    std::string address, type, name;
    if (words >> address >> type >> name) symbols[name] = type[0];
  }
  EXPECT_EQ(pclose(pipe), 0) << "nm failed on " << File;
  return symbols;
}

TEST(PluginModuleExportsTest, OnlyEntryPointsAreExported) {
  const std::set<std::string> entryPoints{"RegisterPlugin", "ReleaseLoggerManager", "ReleaseThreadPool",
                                          "ModuleThreadsRunning"};
  std::ifstream list(KORVA_PLUGIN_MODULE_LIST);
  int modules = 0;
  for (std::string file; std::getline(list, file);) {
    if (file.empty()) continue;
    ++modules;
    const auto symbols = DefinedDynamicSymbols(file);
    EXPECT_TRUE(symbols.count("ReleaseLoggerManager")) << file;
    EXPECT_TRUE(symbols.count("ModuleThreadsRunning")) << file;
    if (file.find("noregister") == std::string::npos) {
      EXPECT_TRUE(symbols.count("RegisterPlugin")) << file;
    }
    for (const auto& [symbol, type] : symbols) {
      EXPECT_TRUE(entryPoints.count(symbol)) << file << " exports " << symbol;
      EXPECT_NE(type, 'u') << file << " binds " << symbol << " as a unique symbol";
    }
  }
  EXPECT_GE(modules, 3);
}

}  // namespace
