// The live view channel under the name the view server takes it by.
#pragma once

#include "tesmar/log/commands/liveview_core/liveview_core.hpp"

namespace tesmar::log::commands::liveview {

using liveview_core::LiveHost;
using liveview_core::LiveOptions;
using liveview_core::LiveViewSIO;

}  // namespace tesmar::log::commands::liveview
