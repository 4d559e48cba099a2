tesmar_test(platform_xml_test SOURCES xml_test.cpp DEPS platform_xml)
