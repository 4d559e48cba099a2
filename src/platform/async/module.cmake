if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system)
endif()
if(NOT TARGET fmt::fmt)
  find_package(fmt REQUIRED)
endif()

tesmar_library(platform_async
  SOURCES async.cpp
  DEPS Boost::headers Threads::Threads fmt::fmt platform_logging)
