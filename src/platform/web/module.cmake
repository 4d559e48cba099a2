if(NOT TARGET Boost::headers OR NOT TARGET Boost::url)
  find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system json url)
endif()
find_package(nlohmann_json REQUIRED)

tesmar_library(platform_web
  SOURCES web.cpp server.cpp
  DEPS platform_errors platform_fs platform_logging Boost::headers Boost::url
       nlohmann_json::nlohmann_json Threads::Threads)
