tesmar_library(platform_socketio
  SOURCES engineio.cpp socketio.cpp wire.cpp
  DEPS platform_async platform_web platform_errors platform_logging Boost::headers
       nlohmann_json::nlohmann_json Threads::Threads)
