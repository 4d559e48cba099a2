tesmar_library(platform_xml SOURCES xml.cpp DEPS platform_errors fmt::fmt LibXml2::LibXml2)
