tesmar_library(platform_xml SOURCES xml.cpp DEPS platform_errors LibXml2::LibXml2)
