tesmar_library(platform_async
  SOURCES async.cpp
  DEPS Boost::headers Threads::Threads fmt::fmt platform_logging)
