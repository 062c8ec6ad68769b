// The entry points of Plugins/ScreenFeed.so.
#include "common/PluginModule.h"
#include "plugins/screenfeed/CODPlugin.h"

KORVA_PLUGIN_MODULE(korva::TCODPlugin)
