// The entry points of Plugins/TillGate.so.
#include "common/PluginModule.h"
#include "plugins/tillgate/RestPOSPlugin.h"

KORVA_PLUGIN_MODULE(korva::TRestPOSPlugin)
