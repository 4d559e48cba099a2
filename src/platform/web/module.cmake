tesmar_library(platform_web
  SOURCES web.cpp server.cpp
  DEPS platform_async platform_errors platform_fs platform_logging Boost::headers Boost::url
       nlohmann_json::nlohmann_json Threads::Threads)
