if(NOT TARGET LibXml2::LibXml2)
  find_package(LibXml2 REQUIRED)
endif()
tesmar_library(platform_xml SOURCES xml.cpp DEPS platform_errors LibXml2::LibXml2)
